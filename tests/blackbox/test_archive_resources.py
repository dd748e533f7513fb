"""What a panel holds after many visits, through the real binary: archives entered and left
again and again keep no descriptors, nested archives leave no spool files behind once the
history has moved past them, a big folder visited many times does not pile up its listings;
archives packed from inside a folder list at their root, and a plain tar over 1 GiB opens."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from files_tools import q, rss_kib, wait_until
from harness import Server
from test_transfer import QuarantineFreeServer

MIB = 1024 * 1024


def ok(answer):
    return answer == (200, {"ok": True})


def descriptors(pid, prefix=None):
    """The targets of the process's open descriptors, only those under `prefix` when given."""
    out = []
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue  # closed meanwhile
        if prefix is None or target.startswith(prefix):
            out.append(target)
    return out


def names(state):
    return [e["name"] for e in state["entries"]]


class SpoolServer(QuarantineFreeServer):
    """Spools into a folder of its own, so that what the server keeps there can be seen."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.tmpdir = tempfile.mkdtemp(prefix="ombrel-spool-")

    def env(self):
        env = super().env()
        env["TMPDIR"] = self.tmpdir
        return env

    def __exit__(self, *exc):
        super().__exit__(*exc)
        shutil.rmtree(self.tmpdir, ignore_errors=True)


class ArchiveResourcesTest(unittest.TestCase):
    def test_many_visits_of_a_zip_under_a_small_descriptor_limit(self):
        with Server(prefix=["prlimit", "--nofile=256", "--"]) as s:
            src = os.path.join(s.home, "src")
            os.makedirs(os.path.join(src, "d"))
            with open(os.path.join(src, "d", "m.txt"), "w") as f:
                f.write("member text")
            subprocess.run(["zip", "-qr", "../a.zip", "d"], cwd=src, check=True)
            zip_path = os.path.join(s.home, "a.zip")
            self.assertTrue(ok(s.json("POST", "/api/panel/left/activate", {"key": "home"})))
            counts = []
            for cycle in range(300):
                self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": "a.zip"})),
                                cycle)
                self.assertTrue(ok(s.json("POST", "/api/panel/left/up")), cycle)
                if cycle in (20, 299):
                    counts.append(len(descriptors(s.proc.pid)))
            # Only the archives near the current place in the history stay open.
            self.assertLessEqual(counts[1], counts[0] + 2, counts)
            self.assertLessEqual(len(descriptors(s.proc.pid, zip_path)), 3)

            self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": "a.zip"})))
            status, state = s.json("GET", "/api/panel/left/state")
            self.assertEqual((status, names(state)), (200, ["d"]))
            member = os.path.join(zip_path, "d", "m.txt")
            status, _, body = s.request("GET", f"/api/panel/left/file/stream?path={q(member)}")
            self.assertEqual((status, body), (200, b"member text"))

    def test_nested_archives_leave_no_spool_file_once_the_history_moved_on(self):
        with SpoolServer() as s:
            inner_data = os.urandom(3 * MIB)
            inner = os.path.join(s.home, "inner.zip")
            with zipfile.ZipFile(inner, "w") as z:
                z.writestr("docs/r.bin", inner_data)
            with zipfile.ZipFile(os.path.join(s.home, "outer.zip"), "w") as z:
                z.write(inner, "inner.zip")
            os.remove(inner)
            for name in ("d1", "d2", "d3"):
                os.mkdir(os.path.join(s.home, name))
            self.assertTrue(ok(s.json("POST", "/api/panel/left/activate", {"key": "home"})))
            for _ in range(5):
                for name in ("outer.zip", "inner.zip", "docs"):
                    self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": name})))
                status, state = s.json("GET", "/api/panel/left/state")
                self.assertEqual((status, names(state)), (200, ["r.bin"]))
                # The inner archive is read from a spool copy in TMPDIR.
                self.assertEqual(len(descriptors(s.proc.pid, s.tmpdir + "/")), 1)
                for _ in range(3):
                    self.assertTrue(ok(s.json("POST", "/api/panel/left/up")))
            for name in ("d1", "d2", "d3"):
                self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": name})))
                self.assertTrue(ok(s.json("POST", "/api/panel/left/up")))
            self.assertTrue(wait_until(lambda: not descriptors(s.proc.pid, s.tmpdir + "/")),
                            descriptors(s.proc.pid))
            self.assertEqual(os.listdir(s.tmpdir), [])

            # Going back there opens both archives again and lists the folder anew.
            path = None
            for _ in range(12):
                self.assertTrue(ok(s.json("POST", "/api/panel/left/back")))
                path = s.json("GET", "/api/panel/left/state")[1]["path"]
                if path == "/docs":
                    break
            self.assertEqual(path, "/docs")
            status, state = s.json("GET", "/api/panel/left/state")
            self.assertEqual(names(state), ["r.bin"])
            member = os.path.join(s.home, "outer.zip", "inner.zip", "docs", "r.bin")
            status, _, body = s.request("GET", f"/api/panel/left/file/stream?path={q(member)}")
            self.assertEqual(status, 200)
            self.assertTrue(body == inner_data)

    def test_visits_of_a_big_folder_do_not_pile_up(self):
        with QuarantineFreeServer() as s:
            big = os.path.join(s.home, "big")
            os.mkdir(big)
            for i in range(100_000):
                open(os.path.join(big, f"file-{i:06d}.txt"), "w").close()
            self.assertTrue(ok(s.json("POST", "/api/panel/left/activate", {"key": "home"})))

            def visit():
                self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": "big"})))
                self.assertTrue(ok(s.json("POST", "/api/panel/left/up")))

            visit()
            time.sleep(1)
            first = rss_kib(s.proc.pid)
            for _ in range(29):
                visit()
            time.sleep(1)
            # Each listing held by the history took megabytes; only a few are held now.
            growth = rss_kib(s.proc.pid) - first
            self.assertLess(growth, 64 * 1024, f"{growth} KiB more after 30 visits")


class PackedArchivesTest(unittest.TestCase):
    def test_archives_packed_from_inside_a_folder_list_at_their_root(self):
        with Server() as s:
            d = os.path.join(s.home, "d")
            os.makedirs(os.path.join(d, "sub"))
            with open(os.path.join(d, "top.txt"), "w") as f:
                f.write("top text")
            with open(os.path.join(d, "sub", "f.txt"), "w") as f:
                f.write("deep text")
            made = {
                "dot.tgz": ["tar", "-C", d, "-czf", "dot.tgz", "."],
                "dot.tar.bz2": ["tar", "-C", d, "-cjf", "dot.tar.bz2", "."],
                "dot.tar": ["tar", "-C", d, "-cf", "dot.tar", "."],
                "dot.zip": ["bsdtar", "-C", d, "--format", "zip", "-cf", "dot.zip", "."],
            }
            for command in made.values():
                subprocess.run(command, cwd=s.home, check=True)
            self.assertTrue(ok(s.json("POST", "/api/panel/left/activate", {"key": "home"})))
            for name in made:
                with self.subTest(name=name):
                    self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": name})))
                    status, state = s.json("GET", "/api/panel/left/state")
                    self.assertEqual((status, state["path"]), (200, "/"))
                    self.assertEqual(names(state), ["sub", "top.txt"])
                    self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": "sub"})))
                    deep = os.path.join(s.home, name, "sub", "f.txt")
                    status, content = s.json("GET", f"/api/panel/left/file?path={q(deep)}")
                    self.assertEqual((status, content["content"]), (200, "deep text"))
                    self.assertTrue(ok(s.json("POST", "/api/panel/left/up")))
                    self.assertTrue(ok(s.json("POST", "/api/panel/left/up")))

    def test_a_plain_tar_over_one_gib_is_entered_and_streamed(self):
        with Server() as s:
            big = os.path.join(s.home, "big.bin")
            with open(big, "wb") as f:
                f.truncate(1100 * MIB)
            tail = os.urandom(70000)
            with open(os.path.join(s.home, "after.bin"), "wb") as f:
                f.write(tail)
            # The zeros of big.bin become a hole of the archive file, so it takes no disk.
            subprocess.run("tar -cf - big.bin after.bin | cp --sparse=always /dev/stdin big.tar",
                           shell=True, cwd=s.home, check=True)
            os.remove(big)
            self.assertTrue(ok(s.json("POST", "/api/panel/left/activate", {"key": "home"})))
            self.assertTrue(ok(s.json("POST", "/api/panel/left/enter", {"name": "big.tar"})))
            status, state = s.json("GET", "/api/panel/left/state")
            self.assertEqual(status, 200)
            sizes = {e["name"]: e["size"] for e in state["entries"]}
            self.assertEqual(sizes, {"after.bin": len(tail), "big.bin": 1100 * MIB})
            member = os.path.join(s.home, "big.tar", "after.bin")
            status, _, body = s.request("GET", f"/api/panel/left/file/stream?path={q(member)}",
                                        headers={"Range": "bytes=100-"})
            self.assertEqual((status, body), (206, tail[100:]))


if __name__ == "__main__":
    unittest.main()
