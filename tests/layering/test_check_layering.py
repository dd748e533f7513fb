"""tools/check-layering.sh on the real tree and on copies of it with one fault planted."""

import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "check-layering.sh"


def check(src):
    done = subprocess.run(["bash", str(SCRIPT), str(src)], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr


def append(rel, text):
    """Adds a line at the end of a file (made when missing); gives the line's number."""
    def plant(src):
        path = src / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        old = path.read_text() if path.exists() else ""
        if old and not old.endswith("\n"):
            old += "\n"
        path.write_text(old + text + "\n")
        return old.count("\n") + 1
    return plant


def replace(rel, old, new):
    def plant(src):
        path = src / rel
        text = path.read_text()
        assert old in text, (rel, old)
        path.write_text(text.replace(old, new, 1))
        return None
    return plant


class CheckLayering(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def copy_of_src(self):
        src = pathlib.Path(self.tmp.name) / "src"
        if src.exists():
            shutil.rmtree(src)
        shutil.copytree(ROOT / "src", src, ignore=shutil.ignore_patterns("node_modules", "dist"))
        return src

    def test_the_tree_passes(self):
        status, out, err = check(ROOT / "src")
        self.assertEqual((status, out), (0, []), err)

    def test_each_planted_fault_is_the_one_reported(self):
        # name, plant, the report ("{line}" is the planted line's number)
        cases = [
            ("a quoted include of a module above",
             append("common/text.cpp", '#include "virtualfs/local/local_provider.hpp"'),
             'src/common/text.cpp:{line}: #include "virtualfs/local/local_provider.hpp": '
             "common must not depend on virtualfs"),
            ("an angle include of our own module",
             append("panel-server/router.cpp", "#include <panel-core/nav_path.hpp>"),
             "src/panel-server/router.cpp:{line}: #include <panel-core/nav_path.hpp>: "
             "panel_server must not depend on panel_core"),
            ("an indented include",
             append("panel-server/guard.cpp", '    #  include "virtualfs/utils/drives.hpp"'),
             'src/panel-server/guard.cpp:{line}: #include "virtualfs/utils/drives.hpp": '
             "panel_server must not depend on virtualfs"),
            ("the platform layer beside common",
             append("common/paths.cpp", '#include "om-platform/process.hpp"'),
             'src/common/paths.cpp:{line}: #include "om-platform/process.hpp": '
             "common must not depend on om_platform"),
            ("a testing folder",
             append("provider/testing/memory_provider.hpp",
                    '#include "settings/app_config.hpp"'),
             "src/provider/testing/memory_provider.hpp:{line}: "
             '#include "settings/app_config.hpp": provider must not depend on settings'),
            ("a folder inside testing",
             append("virtualfs/testing/peers/peer.hpp",
                    '#include "webserver-app/console_backend.hpp"'),
             "src/virtualfs/testing/peers/peer.hpp:{line}: "
             '#include "webserver-app/console_backend.hpp": '
             "virtualfs must not depend on webserver_app"),
            ("a test source",
             append("archives/client_archives_test.cpp", '#include "virtualfs/archive/archive_provider.hpp"'),
             "src/archives/client_archives_test.cpp:{line}: "
             '#include "virtualfs/archive/archive_provider.hpp": archives must not depend on virtualfs'),
            ("the client's embedding",
             append("webui/page.cpp", '#include "panel-server/router.hpp"'),
             'src/webui/page.cpp:{line}: #include "panel-server/router.hpp": '
             "webui_assets must not depend on panel_server"),
            ("the program's folder, included as if it were beside the file",
             append("webserver-app/main.cpp", '#include "console_backend.hpp"'),
             'src/webserver-app/main.cpp:{line}: #include "console_backend.hpp" '
             "names no module (write includes from src/)"),
            ("a link that runs up",
             replace("panel-server/CMakeLists.txt", "DEPS om::common",
                     "DEPS om::common om::virtualfs"),
             "src/panel-server/CMakeLists.txt: panel_server links om::virtualfs: "
             "panel_server must not depend on virtualfs"),
            ("a module the table does not place",
             append("plugins/CMakeLists.txt", "om_add_module(NAME plugins DEPS om::common)"),
             "src/plugins: module plugins has no row in tools/check-layering.sh"),
        ]
        for name, plant, want in cases:
            with self.subTest(name):
                src = self.copy_of_src()
                line = plant(src)
                status, out, err = check(src)
                self.assertEqual((status, out), (1, [want.format(line=line)]), err)

    def test_what_the_rule_allows_passes(self):
        src = self.copy_of_src()
        for plant in [
            # a module two steps down, indented, in angle brackets
            append("virtualfs/utils/drives.cpp", "  # include <om-platform/process.hpp>"),
            # not an include
            append("common/text.cpp", '// #include "virtualfs/local/local_provider.hpp"'),
            # another library's header whose name starts like a module's folder
            append("common/text.cpp", "#include <archives.h>"),
        ]:
            plant(src)
        status, out, err = check(src)
        self.assertEqual((status, out), (0, []), err)


if __name__ == "__main__":
    unittest.main()
