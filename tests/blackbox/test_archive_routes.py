"""Archives through the real binary: a self-extracting zip (a stub in front of the archive) is
entered, its members viewed and streamed; a FIFO and a device named like archives are refused
without holding the server up."""
import os
import subprocess
import unittest
import urllib.parse

from harness import Server


def q(path):
    return urllib.parse.quote(path, safe="")


class ArchiveRoutesTest(unittest.TestCase):
    def test_self_extracting_zip_is_entered_viewed_and_streamed(self):
        with Server() as s:
            src = os.path.join(s.home, "src")
            os.makedirs(os.path.join(src, "d"))
            with open(os.path.join(src, "d", "a.txt"), "w") as f:
                f.write("alpha text")
            blob = os.urandom(300000)
            with open(os.path.join(src, "d", "r.bin"), "wb") as f:
                f.write(blob)
            subprocess.run(["zip", "-qr", "../plain.zip", "d"], cwd=src, check=True)
            with open(os.path.join(s.home, "plain.zip"), "rb") as f:
                plain = f.read()
            with open(os.path.join(s.home, "sfx.zip"), "wb") as f:
                f.write(os.urandom(5000) + plain)

            self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": "home"}),
                             (200, {"ok": True}))
            self.assertEqual(s.json("POST", "/api/panel/left/enter", {"name": "sfx.zip"}),
                             (200, {"ok": True}))
            status, state = s.json("GET", "/api/panel/left/state")
            self.assertEqual(status, 200)
            self.assertEqual([e["name"] for e in state["entries"] if e["name"] != ".."], ["d"])
            inside = os.path.join(s.home, "sfx.zip", "d")
            status, content = s.json("GET", f"/api/panel/left/file?path={q(inside + '/a.txt')}")
            self.assertEqual(status, 200)
            self.assertEqual(content["content"], "alpha text")
            status, _, body = s.request(
                "GET", f"/api/panel/left/file/stream?path={q(inside + '/r.bin')}")
            self.assertEqual(status, 200)
            self.assertEqual(body, blob)

    def test_streams_follow_the_panel_into_and_out_of_an_archive(self):
        # Each stream is sent right after the answer that moved the panel: a member while the
        # panel is inside the archive, a file of the disk once it has left, the other panel's
        # disk files throughout.
        with Server() as s:
            src = os.path.join(s.home, "src")
            os.makedirs(os.path.join(src, "d"))
            member = os.urandom(70000)
            with open(os.path.join(src, "d", "m.bin"), "wb") as f:
                f.write(member)
            subprocess.run(["zip", "-qr", "../a.zip", "d"], cwd=src, check=True)
            disk = os.urandom(5000)
            with open(os.path.join(s.home, "disk.bin"), "wb") as f:
                f.write(disk)
            inside = os.path.join(s.home, "a.zip", "d", "m.bin")
            on_disk = os.path.join(s.home, "disk.bin")

            def stream(side, path):
                status, _, body = s.request(
                    "GET", f"/api/panel/{side}/file/stream?path={q(path)}",
                    headers={"Range": "bytes=1-"})
                return status, body

            for side in ("left", "right"):
                self.assertEqual(s.json("POST", f"/api/panel/{side}/activate", {"key": "home"}),
                                 (200, {"ok": True}))
            for round_ in range(10):
                with self.subTest(round=round_):
                    self.assertEqual(s.json("POST", "/api/panel/left/enter", {"name": "a.zip"}),
                                     (200, {"ok": True}))
                    self.assertEqual(stream("left", inside), (206, member[1:]))
                    self.assertEqual(stream("right", on_disk), (206, disk[1:]))
                    self.assertEqual(s.json("POST", "/api/panel/left/up"), (200, {"ok": True}))
                    self.assertEqual(stream("left", on_disk), (206, disk[1:]))
                    status, body = stream("left", inside)
                    self.assertEqual(status, 500)
                    self.assertIn(b"Not a directory", body)

    def test_fifo_and_device_named_as_archives_are_refused_at_once(self):
        with Server() as s:
            os.mkfifo(os.path.join(s.home, "pipe.zip"))
            os.symlink("/dev/zero", os.path.join(s.home, "zero.tar.gz"))
            self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": "home"}),
                             (200, {"ok": True}))
            for name in ("pipe.zip", "zero.tar.gz"):
                with self.subTest(name=name):
                    status, answer = s.json("POST", "/api/panel/left/enter", {"name": name})
                    self.assertEqual((status, answer), (500, {"error": "not a regular file"}))
            # The panel is still at home and answers.
            status, state = s.json("GET", "/api/panel/left/state")
            self.assertEqual(status, 200)
            self.assertEqual(state["path"], s.home)


if __name__ == "__main__":
    unittest.main()
