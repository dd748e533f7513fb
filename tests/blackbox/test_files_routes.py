"""File routes and uploads against the real binary: read and write, the answer-first commands
and their effects, the upload limit counted after decoding, encoded bodies."""

import gzip
import json
import os
import shutil
import socket
import stat
import subprocess
import unittest
import zlib

from files_tools import h2, q, wait_until
from harness import Server

RAW_LIMIT = 536_870_912
JSON_LIMIT = 2_097_152


def gzip_of_zeros(n):
    """gzip of n zero bytes, made in pieces so the zeros never sit in memory whole."""
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = []
    piece = b"\0" * (1 << 20)
    left = n
    while left:
        take = min(left, len(piece))
        out.append(comp.compress(piece[:take]))
        left -= take
    out.append(comp.flush())
    return b"".join(out)


class FilesRoutesTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start().wait_ready()
        self.work = os.path.join(self.server.home, "work")
        os.mkdir(self.work)

    def tearDown(self):
        self.server.__exit__(None, None, None)

    def post(self, path, body):
        return self.server.json("POST", path, body)

    def goto(self, side, folder):
        """Moves a panel to `folder` under HOME through the home source and enter."""
        self.assertEqual(self.post(f"/api/panel/{side}/activate", {"key": "home"}),
                         (200, {"ok": True}))
        rel = os.path.relpath(folder, self.server.home)
        for name in rel.split(os.sep):
            self.assertEqual(self.post(f"/api/panel/{side}/enter", {"name": name})[0], 200)
        status, state = self.server.json("GET", f"/api/panel/{side}/state")
        self.assertEqual(state["path"], folder)

    def upload(self, path, body, headers=None):
        return self.server.request("POST", f"/api/panel/left/upload?path={q(path)}", body=body,
                                   headers=headers or {})

    def test_write_then_read_with_safety_headers(self):
        path = os.path.join(self.work, "note.txt")
        status, hdrs, body = self.server.request(
            "PUT", "/api/panel/left/file", body={"path": path, "content": "h\u00e9llo\n"})
        self.assertEqual((status, json.loads(body)), (200, {"ok": True}))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), "h\u00e9llo\n".encode())
        status, hdrs, body = self.server.request("GET", f"/api/panel/left/file?path={q(path)}")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["content-type"], "application/json")
        self.assertEqual(hdrs["content-security-policy"], "sandbox")
        self.assertEqual(hdrs["x-content-type-options"], "nosniff")
        self.assertEqual(hdrs["cross-origin-resource-policy"], "same-origin")
        self.assertEqual(body, json.dumps({"path": path, "content": "h\u00e9llo\n",
                                           "is_binary": False}, ensure_ascii=False,
                                          separators=(",", ":")).encode())

    def test_encoded_json_bodies(self):
        path = os.path.join(self.work, "enc.txt")
        body = gzip.compress(json.dumps({"path": path, "content": "zipped"}).encode())
        status, _, data = self.server.request(
            "PUT", "/api/panel/left/file", body=body,
            headers={"Content-Type": "application/json", "Content-Encoding": "gzip"})
        self.assertEqual((status, data), (200, b'{"ok":true}'))
        with open(path) as f:
            self.assertEqual(f.read(), "zipped")
        # Counted after decoding: a small body that inflates past the JSON limit is refused.
        big = json.dumps({"path": path, "content": "x" * JSON_LIMIT}).encode()
        status, _, data = self.server.request(
            "PUT", "/api/panel/left/file", body=gzip.compress(big),
            headers={"Content-Type": "application/json", "Content-Encoding": "gzip"})
        self.assertEqual(status, 413)
        with open(path) as f:
            self.assertEqual(f.read(), "zipped")

    def test_binary_file_reads_as_binary(self):
        path = os.path.join(self.work, "latin1.txt")
        with open(path, "wb") as f:
            f.write(b"caf\xe9")
        status, content = self.server.json("GET", f"/api/panel/left/file?path={q(path)}")
        self.assertEqual((status, content), (200, {"path": path, "content": "", "is_binary": True}))

    def test_write_keeps_the_mode_and_replaces_the_content(self):
        path = os.path.join(self.work, "keep.txt")
        with open(path, "w") as f:
            f.write("old old old")
        os.chmod(path, 0o640)
        status, _ = self.server.json("PUT", "/api/panel/left/file",
                                     {"path": path, "content": "new"})
        self.assertEqual(status, 200)
        with open(path) as f:
            self.assertEqual(f.read(), "new")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

    def test_read_errors_and_refusals(self):
        big = os.path.join(self.work, "big.txt")
        with open(big, "wb") as f:
            f.write(b"a" * (JSON_LIMIT + 1))
        status, content = self.server.json("GET", f"/api/panel/left/file?path={q(big)}")
        self.assertEqual((status, content["is_binary"], content["content"]), (200, True, ""))
        status, content = self.server.json(
            "GET", f"/api/panel/left/file?path={q(self.work + '/missing')}")
        self.assertEqual(status, 500)
        self.assertIn("(os error 2)", content["error"])
        cases = [
            ("GET", "/api/panel/left/file", 400, b"Query deserialize error: missing field `path`"),
            ("GET", "/api/panel/left/file?path=/a&path=/b", 400,
             b"Query deserialize error: duplicate field `path`"),
            ("GET", "/api/panel/middle/file?path=/x", 404,
             b"unknown variant `middle`, expected `left` or `right`"),
        ]
        for method, path, want_status, want_body in cases:
            with self.subTest(path=path):
                status, _, body = self.server.request(method, path)
                self.assertEqual((status, body), (want_status, want_body))
        status, _, body = self.server.request(
            "PUT", "/api/panel/right/file",
            body=json.dumps({"path": big, "content": "x" * JSON_LIMIT}).encode(),
            headers={"Content-Type": "application/json"})
        self.assertEqual(status, 413)
        with open(big, "rb") as f:
            self.assertEqual(len(f.read()), JSON_LIMIT + 1)
        status, _, body = self.server.request(
            "PUT", "/api/panel/left/file", body=json.dumps({"path": big, "content": ""}).encode())
        self.assertEqual((status, body), (400, b"Content type error"))

    def test_answer_first_commands_and_their_effects(self):
        src = os.path.join(self.work, "src")
        dst = os.path.join(self.work, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        for name in ("a.txt", "b.txt", "c.txt"):
            with open(os.path.join(src, name), "w") as f:
                f.write(name)
        self.goto("left", src)
        self.goto("right", dst)
        ok = (200, {"ok": True})
        self.assertEqual(self.post("/api/panel/left/mkdir", {"name": "made"}), ok)
        self.assertTrue(wait_until(lambda: os.path.isdir(os.path.join(src, "made"))))
        self.assertEqual(self.post("/api/panel/left/rename",
                                   {"old_path": os.path.join(src, "a.txt"), "new_name": "z.txt"}),
                         ok)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(src, "z.txt"))))
        self.assertEqual(self.post("/api/panel/right/copy",
                                   {"src_side": "left", "paths": [os.path.join(src, "b.txt")]}), ok)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(dst, "b.txt"))))
        self.assertTrue(os.path.exists(os.path.join(src, "b.txt")))
        self.assertEqual(self.post("/api/panel/right/move",
                                   {"src_side": "left", "paths": [os.path.join(src, "c.txt")]}), ok)
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(src, "c.txt"))))
        self.assertTrue(os.path.exists(os.path.join(dst, "c.txt")))
        self.assertEqual(self.post("/api/panel/left/delete",
                                   {"paths": [os.path.join(src, "z.txt")]}), ok)
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(src, "z.txt"))))
        # Answered ok whatever happens afterwards; nothing checked by the route.
        for path, body in [("/api/panel/left/delete", {"paths": [src + "/never-there"]}),
                           ("/api/panel/left/mkdir", {"name": ""}),
                           ("/api/panel/right/move", {"src_side": "left", "paths": []}),
                           ("/api/panel/left/copy", {"src_side": "left", "paths": []})]:
            with self.subTest(path=path):
                self.assertEqual(self.post(path, body), ok)
        status, _, body = self.server.request("POST", "/api/panel/left/rename", body={"old_path": "x"})
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith(b"Json deserialize error: missing field `new_name`"), body)

    def test_upload_writes_the_raw_body(self):
        path = os.path.join(self.work, "up.bin")
        data = bytes(range(256)) * 1000
        status, _, body = self.upload(path, data, {"Content-Type": "multipart/form-data; b=x"})
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        status, _, _ = self.upload(path, b"")
        self.assertEqual(status, 200)
        self.assertEqual(os.path.getsize(path), 0)
        for target, want in [("/api/panel/left/upload", b"missing field `path`"),
                             ("/api/panel/left/upload?path=/a&path=/b", b"duplicate field `path`")]:
            status, _, body = self.server.request("POST", target, body=b"x")
            self.assertEqual((status, body), (400, b"Query deserialize error: " + want))

    def test_encoded_uploads_are_decoded(self):
        data = b"encoded upload " * 5000
        encoders = {
            "gzip": gzip.compress,
            "deflate": zlib.compress,
            "br": lambda d: subprocess.run(["brotli", "-c"], input=d, capture_output=True,
                                           check=True).stdout,
            "zstd": lambda d: subprocess.run(["zstd", "-c", "-q"], input=d, capture_output=True,
                                             check=True).stdout,
        }
        for name, encode in encoders.items():
            with self.subTest(encoding=name):
                path = os.path.join(self.work, f"enc.{name}")
                status, _, body = self.upload(path, encode(data), {"Content-Encoding": name})
                self.assertEqual(status, 200, body)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        path = os.path.join(self.work, "broken")
        status, _, _ = self.upload(path, b"not gzip at all", {"Content-Encoding": "gzip"})
        self.assertEqual(status, 400)
        self.assertFalse(os.path.exists(path))

    def test_upload_limit_counts_decoded_bytes(self):
        path = os.path.join(self.work, "limit.bin")
        status, _, body = self.upload(path, gzip_of_zeros(RAW_LIMIT + 1),
                                      {"Content-Encoding": "gzip"})
        self.assertEqual((status, body), (413, b"payload reached size limit"))
        self.assertFalse(os.path.exists(path))
        status, _, body = self.upload(path, gzip_of_zeros(RAW_LIMIT), {"Content-Encoding": "gzip"})
        self.assertEqual(status, 200, body)
        self.assertEqual(os.path.getsize(path), RAW_LIMIT)

    def test_upload_over_the_declared_limit_is_refused_before_the_body(self):
        path = os.path.join(self.work, "declared.bin")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall((f"POST /api/panel/left/upload?path={q(path)} HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{self.server.port}\r\n"
                       f"Content-Length: {RAW_LIMIT + 1}\r\n\r\n").encode() + b"x" * 1000)
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.endswith(b"limit"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer)
        self.assertTrue(answer.endswith(b"payload reached size limit"), answer)
        self.assertFalse(os.path.exists(path))

    def test_raw_upload_at_the_limit_over_http2(self):
        path = os.path.join(self.work, "h2.bin")
        version, status, _, body = h2(self.server.port, "POST",
                                      f"/api/panel/left/upload?path={q(path)}",
                                      body=b"\x5a" * RAW_LIMIT, timeout=240)
        self.assertEqual((version, status, body), ("2", 200, b'{"ok":true}'))
        self.assertEqual(os.path.getsize(path), RAW_LIMIT)
        os.remove(path)
        version, status, _, body = h2(self.server.port, "POST",
                                      f"/api/panel/left/upload?path={q(path)}",
                                      body=b"\x5a" * (RAW_LIMIT + 1), timeout=240)
        self.assertEqual((status, body), (413, b"payload reached size limit"))
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
