"""Drives the release server through three bursts and prints its resident memory five seconds
after each, beside the idle figure of the same process (see run.sh)."""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))

from files_tools import make_wide_folder, rss_kib  # noqa: E402

MIB = 1024 * 1024
SETTLE = 5  # seconds after a burst before memory is read
TARGET = 64 * MIB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss(pid):
    """Resident memory in bytes."""
    return rss_kib(pid) * 1024


def request(port, method, path, body=b"", headers=None):
    """(status, body) of one request on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        hdrs = {"Host": f"127.0.0.1:{port}", "Connection": "close",
                "Content-Length": str(len(body))}
        hdrs.update(headers or {})
        s.sendall(f"{method} {path} HTTP/1.1\r\n".encode() +
                  "".join(f"{k}: {v}\r\n" for k, v in hdrs.items()).encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), rest


def post_json(port, path, value):
    return request(port, "POST", path, json.dumps(value).encode(),
                   {"Content-Type": "application/json"})


class EventReader(threading.Thread):
    """An /api/ws client that reads every frame and counts the panel_updated ones."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        self.buf = self.buf.split(b"\r\n\r\n", 1)[1]
        self.updates = 0
        self.largest = 0
        self.cond = threading.Condition()

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def run(self):
        try:
            while True:
                self.need(2)
                n = self.buf[1] & 0x7F
                off = 2
                if n == 126:
                    self.need(4)
                    n, off = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127:
                    self.need(10)
                    n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
                self.need(off + n)
                payload = bytes(self.buf[off:off + 40])
                del self.buf[:off + n]
                if b'"panel_updated"' in payload:
                    with self.cond:
                        self.updates += 1
                        self.largest = max(self.largest, n)
                        self.cond.notify_all()
        except (EOFError, OSError):
            pass

    def wait_updates(self, count, timeout=1200):
        with self.cond:
            return self.cond.wait_for(lambda: self.updates >= count, timeout)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="ombrel-memory-bench-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    port = free_port()
    proc = subprocess.Popen([binary, str(port)], env=dict(os.environ, HOME=home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        small = os.path.join(work, "small")
        os.makedirs(small)
        for i in range(100):
            open(os.path.join(small, f"file-{i:03d}.txt"), "w").close()
        assert post_json(port, "/api/panel/left/activate", {"key": small})[0] == 200
        time.sleep(2)
        idle = rss(proc.pid)
        rows = []

        # (a) Upload bombs: 600 MB of zeros each, over the 512 MiB body limit once decoded.
        zeros = 600 * 1000 * 1000
        bombs = {}
        for coding, cmd in (("br", ["brotli", "-q", "5", "-c"]), ("zstd", ["zstd", "-19", "-c"])):
            with subprocess.Popen(["head", "-c", str(zeros), "/dev/zero"],
                                  stdout=subprocess.PIPE) as src:
                bombs[coding] = subprocess.run(cmd, stdin=src.stdout, capture_output=True,
                                               check=True).stdout
        dest = urllib.parse.quote(os.path.join(work, "bomb.out"), safe="")

        def bomb(coding):
            return request(port, "POST", f"/api/panel/left/upload?path={dest}", bombs[coding],
                           {"Content-Encoding": coding})[0]

        with ThreadPoolExecutor(8) as pool:
            for _ in range(3):
                statuses = list(pool.map(bomb, ["br", "zstd"] * 4))
                assert statuses == [413] * 8, statuses
        time.sleep(SETTLE)
        rows.append(("(a) 3 rounds of 8 parallel br/zstd bombs", rss(proc.pid)))

        # (b) 200 events of about 13 MB to three readers.
        wide = os.path.join(work, "wide")
        make_wide_folder(wide, 24500)
        readers = [EventReader(port) for _ in range(3)]
        for r in readers:
            r.start()
        assert post_json(port, "/api/panel/right/activate", {"key": wide})[0] == 200
        base = [r.updates for r in readers]
        events = 200
        for _ in range(events):
            assert request(port, "POST", "/api/panel/right/refresh")[0] == 200
        for r, b in zip(readers, base):
            assert r.wait_updates(b + events), "an event reader fell behind"
        largest = max(r.largest for r in readers)
        time.sleep(SETTLE)
        rows.append((f"(b) {events} events of {largest / 1e6:.1f} MB to 3 clients",
                     rss(proc.pid)))
        for r in readers:
            r.sock.close()

        # (c) 10 s of wrk on the 100-entry state.
        out = subprocess.run(["wrk", "-t4", "-c64", "-d10s",
                              f"http://127.0.0.1:{port}/api/panel/left/state"],
                             capture_output=True, text=True, check=True).stdout
        rate = next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "?")
        time.sleep(SETTLE)
        rows.append((f"(c) 10 s of wrk on a 100-entry state ({rate} req/s)", rss(proc.pid)))

        print(f"idle                                              {idle / MIB:7.1f} MiB")
        for name, value in rows:
            over = (value - idle) / MIB
            verdict = "ok" if value - idle <= TARGET else "OVER"
            print(f"{name:<50}{value / MIB:7.1f} MiB  idle + {over:6.1f} MiB "
                  f"(target <= 64: {verdict})")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
