"""File commands against the real binary: a command that fails after its ok answer says so on
/api/ws, copies never widen rights, and a move within one file system renames the file."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from files_tools import EventSocket, q, wait_until
from harness import NobodyServer, Server

OK = (200, {"ok": True})


def read(path):
    with open(path) as f:
        return f.read()


def compact(value):
    """The event's text as the server writes it: compact, keys in ascending order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


class Panels:
    """Commands and events of one running server."""

    def __init__(self, test, server):
        self.test = test
        self.server = server
        self.events = EventSocket(server.port)

    def post(self, route, body=None):
        return self.server.json("POST", route, {} if body is None else body)

    def show(self, side, folder, archive=None):
        self.test.assertEqual(self.post(f"/api/panel/{side}/activate", {"key": folder}), OK)
        if archive:
            self.test.assertEqual(self.post(f"/api/panel/{side}/enter", {"name": archive}), OK)

    def next_failure(self):
        """The text of the next operation_failed event, other events passed over."""
        for _ in range(200):
            raw = self.events.next_message()
            if json.loads(raw).get("event") == "operation_failed":
                return raw
        raise AssertionError("no operation_failed event")

    def until_listed(self, side, check):
        """Reads events up to a listing of `side` whose entry names satisfy `check`."""
        def listed(ev):
            return (ev.get("event") == "panel_updated" and ev["side"] == side
                    and check({e["name"] for e in ev["state"]["entries"]}))
        self.events.events_until(listed, limit=200)

    def close(self):
        self.events.close()


class FailureEventsTest(unittest.TestCase):
    """The server runs as nobody in a HOME of its own; the fixture belongs to root."""

    def setUp(self):
        self.server = NobodyServer().start().wait_ready()
        self.addCleanup(self.server.__exit__, None, None, None)
        home = self.server.home
        self.fx = os.path.join(home, "fixture")
        self.out = os.path.join(home, "out")
        os.mkdir(self.fx, 0o755)
        os.mkdir(self.out)
        os.chown(self.out, 65534, 65534)
        self.locked = os.path.join(self.fx, "locked")
        os.mkdir(self.locked, 0o755)
        with open(os.path.join(self.locked, "roots.txt"), "w") as f:
            f.write("root's")
        for name in ("secret.txt", "secret2.txt"):
            with open(os.path.join(self.fx, name), "w") as f:
                f.write("secret")
            os.chmod(os.path.join(self.fx, name), 0o600)
        with open(os.path.join(self.fx, "open.txt"), "w") as f:
            f.write("open")
        os.mkdir(os.path.join(self.fx, "sub"))
        os.mkfifo(os.path.join(self.fx, "pipe"))
        src = tempfile.mkdtemp(prefix="ombrel-pack-")
        self.addCleanup(shutil.rmtree, src, True)
        os.mkdir(os.path.join(src, "d"))
        with open(os.path.join(src, "d", "x.txt"), "w") as f:
            f.write("in the tar")
        with open(os.path.join(src, "m.txt"), "w") as f:
            f.write("in the zip")
        subprocess.run(["tar", "-C", src, "-czf", os.path.join(self.fx, "a.tar.gz"), "d"],
                       check=True)
        subprocess.run(["zip", "-q", os.path.join(self.fx, "a.zip"), "m.txt"], cwd=src,
                       check=True)
        self.panels = Panels(self, self.server)
        self.addCleanup(self.panels.close)

    def test_each_failed_command_sends_one_event_with_the_providers_text(self):
        fx, locked, out = self.fx, self.locked, self.out
        roots = os.path.join(locked, "roots.txt")
        gone = os.path.join(fx, "gone.txt")
        denied = "Permission denied (os error 13)"
        missing = "No such file or directory (os error 2)"
        read_only = "Archive filesystem is read-only"
        copy = "/api/panel/right/copy"
        move = "/api/panel/right/move"

        def from_left(*paths):
            return {"src_side": "left", "paths": [os.path.join(fx, p) for p in paths]}

        # (what, left panel, route, body, message, side)
        cases = [
            ("create a folder where the server may not write", (locked,),
             "/api/panel/left/mkdir", {"name": "new"}, denied, "left"),
            ("delete a file the server may not remove", (locked,),
             "/api/panel/left/delete", {"paths": [roots]}, f"{roots}: {denied}", "left"),
            ("rename a file the server may not rename", (locked,),
             "/api/panel/left/rename", {"old_path": roots, "new_name": "r.txt"}, denied, "left"),
            ("copy an unreadable file beside a folder and a FIFO", (fx,), copy,
             from_left("sub", "pipe", "secret.txt"), denied, "right"),
            ("copy three files, two of them unreadable", (fx,), copy,
             from_left("secret.txt", "open.txt", "secret2.txt"), f"{denied} (and 1 more)",
             "right"),
            ("move a file out of a folder the server may not change", (locked,), move,
             {"src_side": "left", "paths": [roots]}, denied, "right"),
            ("copy a file deleted behind the page", (fx,), copy, from_left("gone.txt"),
             missing, "right"),
            ("move a file deleted behind the page", (fx,), move, from_left("gone.txt"),
             missing, "right"),
            ("rename a file deleted behind the page", (fx,), "/api/panel/left/rename",
             {"old_path": gone, "new_name": "back.txt"}, missing, "left"),
            ("delete a file deleted behind the page", (fx,), "/api/panel/left/delete",
             {"paths": [gone]}, f"{gone}: {missing}", "left"),
            ("create a folder inside a tar.gz", (fx, "a.tar.gz"), "/api/panel/left/mkdir",
             {"name": "new"}, read_only, "left"),
            ("delete a member of a tar.gz", (fx, "a.tar.gz"), "/api/panel/left/delete",
             {"paths": [os.path.join(fx, "a.tar.gz", "d")]}, read_only, "left"),
            ("move a member out of a zip", (fx, "a.zip"), move,
             from_left("a.zip/m.txt"), read_only, "right"),
        ]
        self.panels.show("right", out)
        for what, left, route, body, message, side in cases:
            with self.subTest(what):
                self.panels.show("left", *left)
                self.assertEqual(self.panels.post(route, body), OK)
                want = {"event": "operation_failed", "message": message, "side": side}
                self.assertEqual(self.panels.next_failure(), compact(want))

        # What went through went through; what failed left everything as it was.
        self.assertEqual(sorted(os.listdir(out)), ["m.txt", "open.txt"])
        with open(os.path.join(out, "m.txt")) as f:
            self.assertEqual(f.read(), "in the zip")
        self.assertEqual(os.listdir(locked), ["roots.txt"])
        listed = self.server.json("GET", "/api/panel/left/state")[1]
        self.assertEqual([e["name"] for e in listed["entries"]], ["m.txt"])

    def test_folders_special_files_and_commands_that_work_say_nothing(self):
        mine = os.path.join(self.out, "mine.txt")
        with open(mine, "w") as f:
            f.write("mine")
        os.chown(mine, 65534, 65534)
        dst = os.path.join(self.server.home, "dst")
        os.mkdir(dst)
        os.chown(dst, 65534, 65534)
        self.panels.show("left", self.fx)
        self.panels.show("right", dst)
        body = {"src_side": "left",
                "paths": [os.path.join(self.fx, "sub"), os.path.join(self.fx, "pipe")]}
        self.assertEqual(self.panels.post("/api/panel/right/copy", body), OK)
        self.assertEqual(self.panels.post("/api/panel/right/move", body), OK)
        self.panels.show("left", self.out)
        self.assertEqual(self.panels.post("/api/panel/right/move",
                                          {"src_side": "left", "paths": [mine]}), OK)
        self.panels.until_listed("left", lambda names: "mine.txt" not in names)
        self.assertEqual(self.panels.post("/api/panel/left/mkdir", {"name": "made"}), OK)
        self.panels.until_listed("left", lambda names: "made" in names)
        # The next event of this kind is the one of a command that does fail.
        self.panels.show("left", self.locked)
        self.assertEqual(self.panels.post("/api/panel/left/mkdir", {"name": "marker"}), OK)
        self.assertEqual(json.loads(self.panels.next_failure())["message"],
                         "Permission denied (os error 13)")
        self.assertEqual(sorted(os.listdir(dst)), ["mine.txt"])


class ModesTest(unittest.TestCase):
    """The server as root, as the one who copies other users' files."""

    def setUp(self):
        self.server = Server().start().wait_ready()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.src = os.path.join(self.server.home, "src")
        self.dst = os.path.join(self.server.home, "dst")
        os.mkdir(self.src)
        os.mkdir(self.dst)
        self.panels = Panels(self, self.server)
        self.addCleanup(self.panels.close)
        self.panels.show("left", self.src)
        self.panels.show("right", self.dst)

    def file(self, folder, name, content, mode, owner=None):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(content)
        if owner is not None:
            os.chown(path, *owner)
        os.chmod(path, mode)
        return path

    def transfer(self, kind, *paths):
        self.assertEqual(self.panels.post(f"/api/panel/right/{kind}",
                                          {"src_side": "left", "paths": list(paths)}), OK)

    def test_a_copy_has_set_id_bits_only_where_it_keeps_the_owner(self):
        if os.geteuid() != 0:
            self.skipTest("giving files away needs root")
        cases = [
            ("another user's set-uid program", (1234, 1234), 0o4755, 0o755),
            ("another group's set-gid program", (0, 1234), 0o2755, 0o755),
            ("the server's own set-uid program", (0, 0), 0o4755, 0o4755),
            ("a plain file of another user", (1234, 1234), 0o640, 0o640),
        ]
        for i, (what, owner, mode, want) in enumerate(cases):
            with self.subTest(what):
                path = self.file(self.src, f"p{i}", "#!/bin/sh\n", mode, owner)
                self.transfer("copy", path)
                self.panels.until_listed("right", lambda names, n=f"p{i}": n in names)
                st = os.stat(os.path.join(self.dst, f"p{i}"))
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (want, 0))
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)

    def test_a_copy_or_an_upload_over_a_file_keeps_its_mode(self):
        src = self.file(self.src, "doc.txt", "new", 0o644)
        target = self.file(self.dst, "doc.txt", "old", 0o600)
        self.transfer("copy", src)
        self.assertTrue(wait_until(lambda: read(target) == "new"))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)

        up = self.file(self.dst, "up.txt", "old", 0o640)
        status, _, body = self.server.request("POST", f"/api/panel/right/upload?path={q(up)}",
                                              body=b"uploaded")
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        with open(up) as f:
            self.assertEqual(f.read(), "uploaded")
        self.assertEqual(stat.S_IMODE(os.stat(up).st_mode), 0o640)

    def test_a_move_on_one_file_system_is_a_rename(self):
        moved = self.file(self.src, "big.bin", "the file itself", 0o640)
        second = os.path.join(self.src, "second-name")
        os.link(moved, second)
        inode = os.stat(moved).st_ino
        over = self.file(self.src, "over.txt", "new", 0o644)
        old = self.file(self.dst, "over.txt", "old", 0o600)
        self.transfer("move", moved, over)
        # The first listing of the source panel that shows the files is the move's own.
        self.panels.until_listed("left", lambda names: names == {"second-name"})
        arrived = os.path.join(self.dst, "big.bin")
        self.assertEqual(os.stat(arrived).st_ino, inode)
        # The other name still names the moved file: no second copy was made.
        self.assertTrue(os.path.samefile(arrived, second))
        self.assertEqual(os.stat(second).st_nlink, 2)
        self.assertEqual(stat.S_IMODE(os.stat(arrived).st_mode), 0o640)
        # An existing target is replaced as a copy would replace it: its mode stays.
        with open(old) as f:
            self.assertEqual(f.read(), "new")
        self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.src)), ["second-name"])

    def test_a_folder_in_the_way_fails_and_another_file_system_copies(self):
        blocked = self.file(self.src, "blocked", "stays", 0o644)
        os.mkdir(os.path.join(self.dst, "blocked"))
        self.transfer("move", blocked)
        self.assertEqual(json.loads(self.panels.next_failure())["message"],
                         "Is a directory (os error 21)")
        with open(blocked) as f:
            self.assertEqual(f.read(), "stays")

        if not os.access("/dev/shm", os.W_OK) or \
                os.stat("/dev/shm").st_dev == os.stat(self.src).st_dev:
            self.skipTest("no second file system here")
        elsewhere = tempfile.mkdtemp(dir="/dev/shm", prefix="ombrel-move-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        far = self.file(elsewhere, "far.txt", "from afar", 0o640)
        self.panels.show("left", elsewhere)
        self.transfer("move", far)
        self.panels.until_listed("left", lambda names: "far.txt" not in names)
        arrived = os.path.join(self.dst, "far.txt")
        with open(arrived) as f:
            self.assertEqual(f.read(), "from afar")
        self.assertNotEqual(os.stat(arrived).st_dev, os.stat(elsewhere).st_dev)
        self.assertFalse(os.path.exists(far))
        self.assertEqual(stat.S_IMODE(os.stat(arrived).st_mode), 0o640)


if __name__ == "__main__":
    unittest.main()
