"""Helpers of the file, stream and settings route tests: HTTP/2 through curl, a minimal
event-socket client, and polling for the effects of answer-first commands."""

import base64
import json
import os
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse


def q(path):
    """A path as a query value: everything escaped, so a "+" arrives as a plus sign."""
    return urllib.parse.quote(path, safe="")


def h2(port, method, path, body=None, headers=None, timeout=60):
    """One request over cleartext HTTP/2 with prior knowledge.
    Returns (http version, status, headers dict with lower-case names, body bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        head = os.path.join(tmp, "head")
        out = os.path.join(tmp, "body")
        cmd = ["curl", "-s", "--http2-prior-knowledge", "-X", method, "-D", head, "-o", out,
               "-w", "%{http_version}"]
        for k, v in (headers or {}).items():
            cmd += ["-H", f"{k}: {v}"]
        if body is not None:
            src = os.path.join(tmp, "req")
            with open(src, "wb") as f:
                f.write(body)
            cmd += ["--data-binary", "@" + src]
        cmd.append(f"http://127.0.0.1:{port}{path}")
        version = subprocess.run(cmd, capture_output=True, timeout=timeout, check=False).stdout
        status = 0
        hdrs = {}
        with open(head, "rb") as f:
            for line in f.read().decode("latin-1").split("\r\n"):
                if line.startswith("HTTP/"):
                    status = int(line.split()[1])
                elif ":" in line:
                    k, v = line.split(":", 1)
                    hdrs[k.strip().lower()] = v.strip()
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        return version.decode(), status, hdrs, data


def status_kib(pid, key):
    """A memory figure of the process's /proc status (VmHWM, VmRSS, ...) in KiB; 0 when not
    reported."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def peak_kib(pid):
    """The process's peak resident memory (VmHWM) in KiB."""
    return status_kib(pid, "VmHWM")


def rss_kib(pid):
    """The process's resident memory (VmRSS) in KiB."""
    return status_kib(pid, "VmRSS")


def wait_until(check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


class EventSocket:
    """A client of /api/ws that only reads text frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("event socket closed during the handshake")
            self.buf += chunk
        head, rest = bytes(self.buf).split(b"\r\n\r\n", 1)
        self.buf = bytearray(rest)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise AssertionError(head.decode("latin-1"))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("event socket closed")
            self.buf += chunk

    def _frame(self):
        """One frame: (fin, opcode, payload)."""
        self._need(2)
        fin, opcode = self.buf[0] & 0x80, self.buf[0] & 0x0F
        n = self.buf[1] & 0x7F
        off = 2
        if n == 126:
            self._need(4)
            n = struct.unpack(">H", self.buf[2:4])[0]
            off = 4
        elif n == 127:
            self._need(10)
            n = struct.unpack(">Q", self.buf[2:10])[0]
            off = 10
        self._need(off + n)
        payload = bytes(self.buf[off:off + n])
        del self.buf[:off + n]
        return fin, opcode, payload

    def next_message(self):
        """The next text message's bytes, its fragments joined; control frames are passed over."""
        parts = []
        while True:
            fin, opcode, payload = self._frame()
            if opcode >= 0x8:
                continue
            parts.append(payload)
            if fin:
                return b"".join(parts)

    def next_event(self):
        return json.loads(self.next_message())

    def events_until(self, predicate, limit=50):
        seen = []
        for _ in range(limit):
            ev = self.next_event()
            seen.append(ev)
            if predicate(ev):
                return seen
        raise AssertionError(f"no matching event in {seen!r}")

    def close(self):
        self.sock.close()
