"""The stream route against the real binary: the Range table for a 1,000-byte file, media
types, the 100 MB limit, special files, the safety headers; over HTTP/1.1 and HTTP/2."""

import os
import time
import unittest

from files_tools import h2, peak_kib, q
from harness import Server

SAFETY = {
    "content-security-policy": "sandbox",
    "x-content-type-options": "nosniff",
    "cross-origin-resource-policy": "same-origin",
}
LIMIT = 104_857_600
TOO_LARGE = {"error": "file too large to stream (100 MB max)"}

# (Range value or None, status, Content-Range or None, first byte, length)
RANGE_TABLE = [
    (None, 200, None, 0, 1000),
    ("bytes=0-", 206, "bytes 0-999/1000", 0, 1000),
    ("bytes=0-0", 206, "bytes 0-0/1000", 0, 1),
    ("bytes=500-", 206, "bytes 500-999/1000", 500, 500),
    ("bytes=-200", 206, "bytes 800-999/1000", 800, 200),
    ("bytes=-5000", 206, "bytes 0-999/1000", 0, 1000),
    ("bytes=900-5000", 206, "bytes 900-999/1000", 900, 100),
    ("bytes=0-1,5-9", 206, "bytes 0-1/1000", 0, 2),
    # " bytes=0-9" (a blank before the unit) cannot be sent: HTTP parsers drop the blanks
    # around a field value, so the value arrives as "bytes=0-9"; the unit tests cover it.
    ("bytes= 0-9 ", 206, "bytes 0-9/1000", 0, 10),
    ("bytes=0 - 9", 416, "bytes */1000", 0, 0),
    ("bytes=+1-+2", 206, "bytes 1-2/1000", 1, 2),
    ("bytes=-0", 416, "bytes */1000", 0, 0),
    ("bytes=-", 416, "bytes */1000", 0, 0),
    ("bytes=1000-", 416, "bytes */1000", 0, 0),
    ("bytes=5-3", 416, "bytes */1000", 0, 0),
    ("bytes=0-18446744073709551615", 206, "bytes 0-999/1000", 0, 1000),
    ("bytes=0-" + "9" * 20, 416, "bytes */1000", 0, 0),
    ("bytes=007-010", 206, "bytes 7-10/1000", 7, 4),
    ("bytes=-+5", 206, "bytes 995-999/1000", 995, 5),
    ("bytes=+-5", 416, "bytes */1000", 0, 0),
    ("bytes=0-9,", 206, "bytes 0-9/1000", 0, 10),
    ("bytes=,0-9", 416, "bytes */1000", 0, 0),
    ("Bytes=0-9", 416, "bytes */1000", 0, 0),
    ("items=0-9", 416, "bytes */1000", 0, 0),
    ("bytes=0-9\x80", 200, None, 0, 1000),
]


class StreamRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start().wait_ready()
        cls.dir = os.path.join(cls.server.home, "media")
        os.mkdir(cls.dir)
        cls.data = bytes((i * 37 + 11) % 256 for i in range(1000))
        cls.thousand = cls.put("thousand.bin", cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    @classmethod
    def put(cls, name, data=b""):
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def stream(self, path, rng=None, side="left"):
        headers = {} if rng is None else {"Range": rng}
        return self.server.request("GET", f"/api/panel/{side}/file/stream?path={q(path)}",
                                   headers=headers)

    def check_answer(self, status, hdrs, body, want):
        rng, want_status, content_range, start, length = want
        self.assertEqual(status, want_status)
        for k, v in SAFETY.items():
            self.assertEqual(hdrs.get(k), v, k)
        if want_status == 416:
            self.assertEqual(hdrs.get("content-range"), content_range)
            self.assertNotIn("content-type", hdrs)
            self.assertNotIn("accept-ranges", hdrs)
            self.assertEqual(body, b"")
            return
        self.assertEqual(hdrs.get("content-type"), "application/octet-stream")
        self.assertEqual(hdrs.get("accept-ranges"), "bytes")
        self.assertEqual(hdrs.get("content-range"), content_range)
        self.assertEqual(hdrs.get("content-length"), str(length))
        self.assertEqual(body, self.data[start:start + length])

    def test_range_table_over_http1(self):
        for case in RANGE_TABLE:
            with self.subTest(range=case[0]):
                self.check_answer(*self.stream(self.thousand, case[0]), case)

    def test_range_table_over_http2(self):
        for case in RANGE_TABLE:
            if case[0] is not None and ("\x80" in case[0] or case[0] != case[0].strip()):
                continue  # HTTP/2 clients refuse such values; covered over HTTP/1.1
            with self.subTest(range=case[0]):
                headers = {} if case[0] is None else {"Range": case[0]}
                version, status, hdrs, body = h2(
                    self.server.port, "GET", f"/api/panel/right/file/stream?path={q(self.thousand)}",
                    headers=headers)
                self.assertEqual(version, "2")
                self.check_answer(status, hdrs, body, case)

    def test_empty_file(self):
        path = self.put("empty.bin")
        status, hdrs, body = self.stream(path)
        self.assertEqual((status, body, hdrs.get("content-length")), (200, b"", "0"))
        status, hdrs, body = self.stream(path, "bytes=0-")
        self.assertEqual((status, hdrs.get("content-range"), body), (416, "bytes */0", b""))

    def test_media_types_follow_the_requested_path(self):
        cases = [
            ("Photo.JPG", "image/jpeg"),
            ("clip.webm", "video/webm"),
            ("song.flac", "audio/flac"),
            ("picture.svg", "image/svg+xml"),
            ("archive.tar.gz", "application/octet-stream"),
            ("ends.", "application/octet-stream"),
            ("page.html", "application/octet-stream"),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                status, hdrs, _ = self.stream(self.put(name, b"x"))
                self.assertEqual((status, hdrs.get("content-type")), (200, want))
        os.mkdir(os.path.join(self.dir, "data.d"))
        status, hdrs, _ = self.stream(self.put("data.d/README", b"x"))
        self.assertEqual(hdrs.get("content-type"), "application/octet-stream")

    def test_plus_in_the_query_is_a_space(self):
        self.put("a b.bin", b"spaced")
        self.put("a+b.bin", b"plus")
        path = os.path.join(self.dir, "a+b.bin")
        raw = "/api/panel/left/file/stream?path=" + q(os.path.dirname(path)) + "%2Fa+b.bin"
        self.assertEqual(self.server.request("GET", raw)[2], b"spaced")
        self.assertEqual(self.stream(path)[2], b"plus")

    def test_size_limit_at_and_over_100_mb(self):
        at = self.put("at.bin")
        os.truncate(at, LIMIT)
        over = self.put("over.bin")
        os.truncate(over, LIMIT + 1)
        status, hdrs, body = self.stream(at, "bytes=-3")
        self.assertEqual((status, hdrs.get("content-range"), body),
                         (206, f"bytes {LIMIT - 3}-{LIMIT - 1}/{LIMIT}", b"\0\0\0"))
        status, hdrs, body = self.stream(at)
        self.assertEqual((status, len(body)), (200, LIMIT))
        for rng in (None, "bytes=0-0", "bytes=-5", "items=1"):
            with self.subTest(range=rng):
                status, hdrs, body = self.stream(over, rng)
                self.assertEqual(status, 500)
                self.assertEqual(hdrs.get("content-type"), "application/json")
                self.assertEqual(body, b'{"error":"file too large to stream (100 MB max)"}')

    def test_memory_does_not_grow_with_the_answer(self):
        with Server() as s:
            path = os.path.join(s.home, "video.mkv")
            with open(path, "wb") as f:
                f.truncate(LIMIT)
            s.request("GET", f"/api/panel/left/file/stream?path={q(path)}",
                      headers={"Range": "bytes=0-9"})
            before = peak_kib(s.proc.pid)
            for rng in (None, "bytes=0-", "bytes=1000-"):
                status, _, body = s.request("GET", f"/api/panel/left/file/stream?path={q(path)}",
                                            headers={} if rng is None else {"Range": rng})
                self.assertIn(status, (200, 206))
                self.assertGreater(len(body), LIMIT - 2000)
            # A whole-file read would add at least the file's 100 MB.
            growth = peak_kib(s.proc.pid) - before
            self.assertLess(growth, 32 * 1024)

    def test_special_files_answer_at_once(self):
        fifo = os.path.join(self.dir, "pipe")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/zero", "/dev/urandom"):
            with self.subTest(path=path):
                started = time.monotonic()
                status, _, body = self.stream(path, "bytes=0-")
                self.assertEqual(status, 500, body)
                self.assertLess(time.monotonic() - started, 10)
        # The server still serves afterwards.
        self.assertEqual(self.stream(self.thousand, "bytes=0-0")[0], 206)

    def test_missing_file_and_bad_input(self):
        status, hdrs, body = self.stream(os.path.join(self.dir, "nope.bin"))
        self.assertEqual(status, 500)
        self.assertIn(b"No such file or directory (os error 2)", body)
        self.assertEqual(hdrs.get("x-content-type-options"), "nosniff")
        status, hdrs, body = self.server.request("GET", "/api/panel/left/file/stream")
        self.assertEqual((status, body), (400, b"Query deserialize error: missing field `path`"))
        status, _, body = self.server.request("GET", "/api/panel/middle/file/stream?path=/x")
        self.assertEqual(status, 404)
        self.assertEqual(body, b"unknown variant `middle`, expected `left` or `right`")


if __name__ == "__main__":
    unittest.main()
