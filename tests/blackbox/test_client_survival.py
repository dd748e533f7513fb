"""The real binary against clients that leave early, hold connections without asking anything,
stop reading, or frame their bodies in ways the server does not take: each ends only its own
connection, and the server keeps answering everybody else."""

import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from files_tools import (EventSocket, RawH2, h2, make_wide_folder, q, stalled_event_socket,
                         wait_until)
from harness import Server
from test_hostile import LimitedServer, exchange, request_bytes

OK = {"ok": True}
MIB = 1024 * 1024


def raise_descriptor_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def established_peers(port):
    """The client ports of the server's established connections on `port`, as the kernel sees
    the server's side of them."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    peers = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            peers.add(int(fields[3].rsplit(":", 1)[1]))
    return peers


def stream_head(port, path, extra=""):
    return (f"GET /api/panel/left/file/stream?path={q(path)} HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{port}\r\n{extra}\r\n").encode()


def closed_by_server(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def read_some(sock, want):
    got = 0
    while got < want:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    return got


class EarlyLeaversTest(unittest.TestCase):
    """Each way a reader can vanish in the middle of a 20 MB answer, three times over, each
    followed by a health request: the process is still there and answers."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server().__enter__()
        cls.big = os.path.join(cls.server.home, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(20 * MIB))
        cls.url = f"http://127.0.0.1:{cls.server.port}/api/panel/left/file/stream?path={q(cls.big)}"

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def curl_into_head(self, *args):
        subprocess.run(f"curl -s {' '.join(args)} '{self.url}' | head -c 1000 > /dev/null",
                       shell=True, check=False, timeout=60)

    def read_and_close(self, half_close=False, reset=False):
        port = self.server.port
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(stream_head(port, self.big))
            if half_close:
                s.shutdown(socket.SHUT_WR)
            self.assertGreater(read_some(s, 100 * 1024), 0)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def h2_stream_reset(self):
        # One stream is reset in the middle of its body; the connection goes on with another.
        conn = RawH2(self.server.port)
        try:
            conn.get(1, f"/api/panel/left/file/stream?path={q(self.big)}")
            part = conn.body(1, limit=200 * 1024)
            self.assertIsNotNone(part)
            conn.reset(1)
            conn.get(3, "/api/health")
            self.assertEqual(json.loads(conn.body(3)), {"status": "ok"})
        finally:
            conn.close()

    def aria2(self):
        if shutil.which("aria2c") is None:
            self.skipTest("aria2c is not installed (tools/install-deps.sh --test)")
        with tempfile.TemporaryDirectory() as out:
            run = subprocess.run(["aria2c", "-q", "-x", "8", "-s", "8", "-k", "1M",
                                  "--allow-overwrite=true", "-d", out, "-o", "got.bin", self.url],
                                 capture_output=True, timeout=120, check=False)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(out, "got.bin"), "rb") as got, open(self.big, "rb") as want:
                self.assertTrue(got.read() == want.read())

    def test_every_early_leaver_ends_only_its_own_connection(self):
        leavers = [
            ("curl | head", lambda: self.curl_into_head()),
            ("curl over HTTP/2 | head", lambda: self.curl_into_head("--http2-prior-knowledge")),
            ("reads 100 KB and closes", lambda: self.read_and_close()),
            ("half-close, reads 100 KB, closes", lambda: self.read_and_close(half_close=True)),
            ("reads 100 KB and resets", lambda: self.read_and_close(reset=True)),
            ("HTTP/2 stream reset mid-body", self.h2_stream_reset),
            ("aria2c -x 8 -s 8", self.aria2),
        ]
        for name, leave in leavers:
            with self.subTest(name):
                for _ in range(3):
                    leave()
                    self.assertEqual(self.server.request("GET", "/api/health")[0], 200)
                    self.assertIsNone(self.server.proc.poll(), "\n".join(self.server.lines[-20:]))


class ConnectionCapTest(unittest.TestCase):
    """At the connection cap the oldest connection without a request in progress makes room;
    one with a request in progress is never taken."""

    def test_idle_connections_make_room_for_a_newcomer(self):
        raise_descriptor_limit(4096)
        with Server() as s:
            port = s.port
            # (name, how many, what each sends before it goes quiet)
            holders = [
                ("unfinished heads", 600,
                 lambda c: c.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                     "X-Slow: 1\r\n".encode())),
                ("idle keep-alive", 520,
                 lambda c: self.assertEqual(exchange_keep_alive(c, port), 200)),
            ]
            for name, count, hold in holders:
                with self.subTest(name):
                    held = []
                    try:
                        for _ in range(count):
                            c = socket.create_connection(("127.0.0.1", port), timeout=30)
                            held.append(c)
                            try:
                                hold(c)
                            except (BrokenPipeError, ConnectionResetError):
                                pass  # made room for a later one already
                        self.assertEqual(s.request("GET", "/api/health")[0], 200)
                        # The oldest were closed to admit the newer ones.
                        self.assertTrue(closed_by_server(held[0]))
                    finally:
                        for c in held:
                            c.close()

    def test_requests_in_progress_are_never_taken(self):
        with LimitedServer() as s:
            port = s.port
            body = b'{"ui.theme_index":1}'
            head = (f"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                    "Expect: 100-continue\r\n\r\n").encode()
            admitted, refused = [], []
            try:
                for _ in range(120):
                    c = socket.create_connection(("127.0.0.1", port), timeout=30)
                    try:
                        c.sendall(head)
                        # The server asks for the body once it has taken the head: from then
                        # on the request is in progress.
                        answer = c.recv(4096)
                    except (BrokenPipeError, ConnectionResetError):
                        answer = b""
                    (admitted if answer.startswith(b"HTTP/1.1 100 ") else refused).append(c)
                    if answer and not answer.startswith(b"HTTP/1.1 100 "):
                        self.fail(answer)
                self.assertGreater(len(admitted), 8)
                self.assertGreater(len(refused), 0)
                # Every request that was in progress is still there and gets its answer.
                for c in admitted:
                    c.sendall(body)
                    reply = c.recv(65536)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])
            finally:
                for c in admitted + refused:
                    c.close()
            self.assertEqual(s.request("GET", "/api/health")[0], 200)


def exchange_keep_alive(sock, port):
    sock.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"}"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1]) if data else 0


class StalledEventClientsTest(unittest.TestCase):
    def test_clients_that_stop_reading_are_closed_once_they_overflow(self):
        with Server() as s:
            d = os.path.join(s.home, "wide")
            make_wide_folder(d, 300)
            self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": d}), (200, OK))
            stalled = [stalled_event_socket(s.port) for _ in range(5)]
            ports = {c.getsockname()[1] for c in stalled}
            self.assertTrue(wait_until(lambda: ports <= established_peers(s.port)))
            live = EventSocket(s.port)
            for _ in range(3):
                live.next_event()
            live.sock.settimeout(120)
            rounds = 600
            updates = []

            def read_live():
                while len(updates) < rounds:
                    if live.next_event().get("event") == "panel_updated":
                        updates.append(1)

            reader = threading.Thread(target=read_live, daemon=True)
            reader.start()
            for _ in range(rounds):
                self.assertEqual(s.json("POST", "/api/panel/left/refresh"), (200, OK))
            # Nothing was read on the stalled sockets: the server closed its side of each.
            self.assertTrue(wait_until(lambda: not ports & established_peers(s.port), 30),
                            ports & established_peers(s.port))
            # The client that reads got every event.
            reader.join(120)
            self.assertEqual(len(updates), rounds)
            live.close()
            for c in stalled:
                c.close()
            self.assertEqual(s.request("GET", "/api/health")[0], 200)


class TransferCodingsTest(unittest.TestCase):
    def test_only_a_single_chunked_coding_is_taken(self):
        with Server() as s:
            port = s.port
            target = os.path.join(s.home, "up.txt")
            chunked_body = b"5\r\nhello\r\n0\r\n\r\n"
            unsupported = (501, "unsupported transfer coding")
            # (name, Transfer-Encoding lines, status and text body, or status and file content)
            rows = [
                ("identity", ["identity"], unsupported),
                ("gzip", ["gzip"], unsupported),
                ("xchunked", ["xchunked"], unsupported),
                ("chunked, identity", ["chunked, identity"], unsupported),
                ("identity, chunked", ["identity, chunked"], unsupported),
                ("gzip then chunked in two fields", ["gzip", "chunked"], unsupported),
                ("chunked twice", ["chunked", "chunked"], unsupported),
                ("empty", [""], unsupported),
                ("chunked", ["chunked"], (200, b"hello")),
                ("Chunked", ["Chunked"], (200, b"hello")),
                ("chunked with blanks", [" chunked\t"], (200, b"hello")),
            ]
            for name, codings, want in rows:
                with self.subTest(name):
                    if os.path.exists(target):
                        os.remove(target)
                    head = (f"POST /api/panel/left/upload?path={q(target)} HTTP/1.1\r\n"
                            f"Host: 127.0.0.1:{port}\r\n" +
                            "".join(f"Transfer-Encoding: {v}\r\n" for v in codings) + "\r\n")
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                        # A health request right behind the body: it must never run as a
                        # request of its own when the body's end is unknown.
                        c.sendall(head.encode() + chunked_body +
                                  request_bytes(port, "GET", "/api/health"))
                        data = b""
                        while True:
                            chunk = c.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                    status = int(data.split(b" ", 2)[1])
                    self.assertEqual(status, want[0], data[:300])
                    if status == 501:
                        self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
                        self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", data)
                        self.assertTrue(data.endswith(b"\r\n\r\n" + want[1].encode()), data)
                        self.assertFalse(os.path.exists(target))
                    else:
                        self.assertEqual(data.count(b"HTTP/1.1 200 "), 2)  # and the health one
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), want[1])
            self.assertEqual(s.request("GET", "/api/health")[0], 200)


class PseudoFilesTest(unittest.TestCase):
    def test_proc_and_sys_files_stream_with_their_real_length(self):
        with Server() as s:
            pid = s.proc.pid
            files = [f"/proc/{pid}/status", "/sys/devices/system/cpu/online"]
            for path in files:
                with open(path, "rb") as f:
                    want = f.read()
                with self.subTest(path=path, protocol="1.1"):
                    status, hdrs, body = s.request(
                        "GET", f"/api/panel/left/file/stream?path={q(path)}")
                    self.assertEqual(status, 200)
                    self.assertEqual(int(hdrs["content-length"]), len(body))
                    self.assertGreater(len(body), 0)
                    self.assertEqual(body.split(b"\n", 1)[0], want.split(b"\n", 1)[0])
                with self.subTest(path=path, protocol="2"):
                    version, status, hdrs, body = h2(
                        s.port, "GET", f"/api/panel/left/file/stream?path={q(path)}")
                    self.assertEqual((version, status), ("2", 200))
                    self.assertEqual(int(hdrs["content-length"]), len(body))
                    self.assertEqual(body.split(b"\n", 1)[0], want.split(b"\n", 1)[0])
                with self.subTest(path=path, range="bytes=0-3"):
                    status, hdrs, body = s.request(
                        "GET", f"/api/panel/left/file/stream?path={q(path)}",
                        headers={"Range": "bytes=0-3"})
                    self.assertEqual(status, 206)
                    self.assertEqual(body, want[:4])
                    self.assertTrue(hdrs["content-range"].startswith("bytes 0-3/"))


if __name__ == "__main__":
    unittest.main()
