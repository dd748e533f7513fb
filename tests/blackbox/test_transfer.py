"""Bounded reads, copies, moves and uploads against the real binary: devices, FIFOs and sockets
are refused or skipped without blocking, big files move with identical bytes, a cut-off upload
keeps the old file, and a stop signal ends the process while views of FIFOs are asked."""

import concurrent.futures
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from files_tools import peak_kib, q, wait_until
from harness import NobodyServer, Server, free_port, start_pyftpd, wait_for_port

MIB = 1024 * 1024


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(MIB)
            if not piece:
                return h.hexdigest()
            h.update(piece)


def write_pattern(path, size):
    """A file of `size` bytes that is not all one byte (so a wrong offset shows)."""
    block = hashlib.sha256(path.encode()).digest() * (MIB // 32)
    with open(path, "wb") as f:
        left = size
        n = 0
        while left:
            piece = block[: min(left, len(block))]
            f.write(piece[n % 7:] + piece[: n % 7])
            left -= len(piece)
            n += 1


class TransferTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start().wait_ready()
        self.work = os.path.join(self.server.home, "work")
        os.mkdir(self.work)
        self.fifo = os.path.join(self.work, "pipe")
        os.mkfifo(self.fifo)
        self.sock_path = os.path.join(self.work, "sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.sock_path)

    def tearDown(self):
        self.sock.close()
        self.server.__exit__(None, None, None)

    def post(self, path, body):
        return self.server.json("POST", path, body)

    def goto(self, side, folder):
        self.assertEqual(self.post(f"/api/panel/{side}/activate", {"key": folder}),
                         (200, {"ok": True}))

    def view(self, path):
        status, _, body = self.server.request("GET", f"/api/panel/left/file?path={q(path)}")
        return status, json.loads(body) if body else None

    def test_special_files_are_refused_by_view_and_stream_and_skipped_by_copy(self):
        dst = os.path.join(self.work, "dst")
        os.mkdir(dst)
        self.goto("right", dst)
        for path in (self.fifo, self.sock_path, "/dev/zero"):
            with self.subTest(path=path):
                self.assertEqual(self.view(path), (500, {"error": "not a regular file"}))
                status, _, body = self.server.request(
                    "GET", f"/api/panel/left/file/stream?path={q(path)}")
                self.assertEqual((status, body), (500, b'{"error":"not a regular file"}'))
        with open(os.path.join(self.work, "plain.txt"), "w") as f:
            f.write("plain")
        paths = [self.fifo, self.sock_path, "/dev/zero", os.path.join(self.work, "plain.txt")]
        self.assertEqual(self.post("/api/panel/right/copy", {"src_side": "left", "paths": paths}),
                         (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(dst, "plain.txt"))))
        # The special entries came first and were skipped; nothing else was made.
        self.assertEqual(sorted(os.listdir(dst)), ["plain.txt"])
        self.assertEqual(self.post("/api/panel/right/move",
                                   {"src_side": "left", "paths": [self.fifo]}),
                         (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: self.post("/api/panel/right/refresh", {})[0] == 200))
        self.assertTrue(os.path.exists(self.fifo))
        self.assertEqual(sorted(os.listdir(dst)), ["plain.txt"])

    def test_forty_parallel_fifo_views_then_an_ordinary_view(self):
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("hello")
        with concurrent.futures.ThreadPoolExecutor(40) as pool:
            answers = list(pool.map(lambda _: self.view(self.fifo), range(40)))
        self.assertEqual(answers, [(500, {"error": "not a regular file"})] * 40)
        status, body = self.view(os.path.join(self.work, "a.txt"))
        self.assertEqual((status, body["content"], body["is_binary"]), (200, "hello", False))

    def test_stop_signal_while_fifo_views_are_asked_exits_zero(self):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futures = [pool.submit(self.view, self.fifo) for _ in range(8)]
            self.assertEqual(self.server.stop(signal.SIGTERM), 0)
            for f in futures:
                try:
                    f.result(timeout=30)
                except OSError:
                    pass  # cut off by the stop

    def test_big_copy_and_move_between_local_panels_keep_the_bytes(self):
        src = os.path.join(self.work, "src")
        dst = os.path.join(self.work, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        size = 300 * MIB + 12345
        big = os.path.join(src, "big.bin")
        write_pattern(big, size)
        want = digest(big)
        os.chmod(big, 0o640)
        self.goto("left", src)
        self.goto("right", dst)
        self.assertEqual(self.post("/api/panel/right/copy",
                                   {"src_side": "left", "paths": [big]}), (200, {"ok": True}))
        copied = os.path.join(dst, "big.bin")
        # Only the finished file appears under its name.
        self.assertTrue(wait_until(lambda: os.path.exists(copied), timeout=120))
        self.assertEqual(os.path.getsize(copied), size)
        self.assertEqual(digest(copied), want)
        self.assertEqual(os.stat(copied).st_mode & 0o777, 0o640)
        os.remove(copied)
        self.assertEqual(self.post("/api/panel/right/move",
                                   {"src_side": "left", "paths": [big]}), (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: not os.path.exists(big), timeout=120))
        self.assertEqual(digest(copied), want)
        self.assertEqual([n for n in os.listdir(dst) if n.endswith(".tmp")], [])

    def test_cut_off_upload_keeps_the_old_file(self):
        target = os.path.join(self.work, "doc.txt")
        with open(target, "w") as f:
            f.write("the old content")
        for sent in (0, 1, 3 * MIB):
            with self.subTest(sent=sent):
                s = socket.create_connection(("127.0.0.1", self.server.port))
                s.sendall((f"POST /api/panel/left/upload?path={q(target)} HTTP/1.1\r\n"
                           f"Host: 127.0.0.1:{self.server.port}\r\n"
                           f"Content-Length: {10 * MIB}\r\n\r\n").encode())
                s.sendall(b"n" * sent)
                time.sleep(0.2)
                s.close()
                # The next request is served once the cut-off one was dropped.
                self.assertTrue(wait_until(lambda: not any(
                    n.endswith(".tmp") for n in os.listdir(self.work)), timeout=20))
                with open(target) as f:
                    self.assertEqual(f.read(), "the old content")
        # A complete upload still replaces it.
        status, _, body = self.server.request("POST", f"/api/panel/left/upload?path={q(target)}",
                                              body=b"new")
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        with open(target) as f:
            self.assertEqual(f.read(), "new")

    def test_cut_off_http2_upload_keeps_the_old_file(self):
        target = os.path.join(self.work, "doc2.txt")
        with open(target, "w") as f:
            f.write("the old content")
        curl = subprocess.Popen(
            ["curl", "-s", "--http2-prior-knowledge", "-X", "POST", "-T", "-",
             f"http://127.0.0.1:{self.server.port}/api/panel/left/upload?path={q(target)}"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        curl.stdin.write(b"n" * (2 * MIB))
        curl.stdin.flush()
        # The body reached the server's temporary file before the client went away.
        self.assertTrue(wait_until(lambda: any(n.endswith(".tmp") for n in os.listdir(self.work)),
                                   timeout=20))
        curl.kill()
        curl.wait()
        self.assertTrue(wait_until(lambda: not any(
            n.endswith(".tmp") for n in os.listdir(self.work)), timeout=20))
        with open(target) as f:
            self.assertEqual(f.read(), "the old content")

    def test_upload_over_a_fifo_is_refused(self):
        status, _, body = self.server.request(
            "POST", f"/api/panel/left/upload?path={q(self.fifo)}", body=b"x")
        self.assertEqual((status, body), (500, b'{"error":"not a regular file"}'))


class UnprivilegedViewTest(unittest.TestCase):
    def test_unreadable_big_file_answers_the_systems_error(self):
        folder = tempfile.mkdtemp(prefix="ombrel-unreadable-")
        try:
            os.chmod(folder, 0o755)
            path = os.path.join(folder, "big.bin")
            with open(path, "wb") as f:
                f.truncate(3 * MIB)
            os.chmod(path, 0o600)  # root's, unreadable by the server
            with NobodyServer() as s:
                status, _, body = s.request("GET", f"/api/panel/left/file?path={q(path)}")
                self.assertEqual((status, json.loads(body)),
                                 (500, {"error": "Permission denied (os error 13)"}))
                os.chmod(path, 0o644)
                status, _, body = s.request("GET", f"/api/panel/left/file?path={q(path)}")
                self.assertEqual((status, json.loads(body)["is_binary"]), (200, True))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class QuarantineFreeServer(Server):
    """A sanitizer build keeps freed memory aside for a while; without that, its peak shows
    what the program itself held."""

    def env(self):
        env = super().env()
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                          "thread_local_quarantine_size_kb=0"]))
        return env


class FtpTransferTest(unittest.TestCase):
    """Local to FTP and back: the bytes arrive whole and the server never holds the file."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ombrel-ftp-")
        os.chmod(self.root, 0o755)
        self.port = free_port()
        self.ftpd = start_pyftpd(self.root, self.port, passive_ports=10)
        self.assertTrue(wait_for_port(self.port, timeout=10))
        self.server = QuarantineFreeServer().start().wait_ready()

    def tearDown(self):
        self.server.__exit__(None, None, None)
        self.ftpd.kill()
        self.ftpd.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_upload_into_the_remote_panel_arrives_whole(self):
        s = self.server
        record = {"name": "box", "protocol": "ftp", "host": "127.0.0.1", "port": self.port,
                  "user": "tester", "pass": "secret"}
        self.assertEqual(s.json("POST", "/api/connect", {"side": "right", "connection": record}),
                         (200, {"ok": True}))
        # Spooled first, then sent on in several chunks.
        data = os.urandom(3 * MIB + 5)
        status, _, body = s.request("POST", f"/api/panel/right/upload?path={q('/up.bin')}",
                                    body=data)
        self.assertEqual(status, 200, body)
        remote = os.path.join(self.root, "up.bin")
        self.assertTrue(wait_until(lambda: os.path.exists(remote)
                                   and os.path.getsize(remote) == len(data), timeout=60))
        with open(remote, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_big_copy_both_ways_and_a_move_keep_the_bytes(self):
        s = self.server
        work = os.path.join(s.home, "work")
        os.mkdir(work)
        size = 160 * MIB + 777
        big = os.path.join(work, "big.bin")
        write_pattern(big, size)
        want = digest(big)
        record = {"name": "box", "protocol": "ftp", "host": "127.0.0.1", "port": self.port,
                  "user": "tester", "pass": "secret"}
        self.assertEqual(s.json("POST", "/api/connect", {"side": "right", "connection": record}),
                         (200, {"ok": True}))
        self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": work}),
                         (200, {"ok": True}))
        with open(f"/proc/{s.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        before = peak_kib(s.proc.pid)
        self.assertEqual(s.json("POST", "/api/panel/right/copy",
                                {"src_side": "left", "paths": [big]}), (200, {"ok": True}))
        remote = os.path.join(self.root, "big.bin")
        self.assertTrue(wait_until(lambda: os.path.exists(remote)
                                   and os.path.getsize(remote) == size, timeout=240))
        self.assertEqual(digest(remote), want)

        os.remove(big)
        self.assertEqual(s.json("POST", "/api/panel/left/copy",
                                {"src_side": "right", "paths": ["/big.bin"]}), (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: os.path.exists(big), timeout=240))
        self.assertEqual(digest(big), want)
        # A copy that held the file would have grown the server by its 160 MiB.
        self.assertLess(peak_kib(s.proc.pid) - before, 96 * 1024)

        with open(os.path.join(work, "moved.txt"), "w") as f:
            f.write("moved")
        self.assertEqual(s.json("POST", "/api/panel/right/move",
                                {"src_side": "left", "paths": [os.path.join(work, "moved.txt")]}),
                         (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(work, "moved.txt")),
                                   timeout=60))
        with open(os.path.join(self.root, "moved.txt")) as f:
            self.assertEqual(f.read(), "moved")


if __name__ == "__main__":
    unittest.main()
