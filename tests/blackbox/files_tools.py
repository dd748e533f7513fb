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


def make_wide_folder(path, count, width=200):
    """A folder of `count` empty files with names of `width` characters and more: its panel
    events are large."""
    os.makedirs(path)
    for i in range(count):
        open(os.path.join(path, f"{i:06d}-" + "w" * width), "w").close()


def stalled_event_socket(port):
    """A client of /api/ws that sends its upgrade and then reads nothing, its receive buffer
    kept small: what the server sends it piles up on the server's side."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(60)
    sock.connect(("127.0.0.1", port))
    sock.sendall((f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    return sock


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


def _hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix (RFC 7541, 5.1)."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


class RawH2:
    """A cleartext HTTP/2 client made of frames, for what ordinary clients do not do on purpose:
    resetting one stream and going on with the connection, or never opening a window. Request
    heads are sent as HPACK literals; answers are read as frames, their heads not decoded."""

    DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8

    WIDE = 1 << 30

    def __init__(self, port, timeout=30):
        """Opens a connection whose windows, the connection's and every stream's, are wide
        enough for any answer here."""
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        settings = struct.pack(">HI", 0x4, self.WIDE)  # SETTINGS_INITIAL_WINDOW_SIZE
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                          self._frame(self.SETTINGS, 0, 0, settings) +
                          self._frame(self.WINDOW_UPDATE, 0, 0,
                                      struct.pack(">I", self.WIDE - 65535)))
        self.buf = bytearray()

    @staticmethod
    def _frame(kind, flags, stream, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
            struct.pack(">I", stream) + payload

    def get(self, stream, path):
        """Sends GET `path` on `stream` (odd, ascending)."""
        def literal(index, value):
            value = value.encode()
            return _hpack_int(index, 4) + _hpack_int(len(value), 7) + value
        block = bytes([0x82, 0x86]) + literal(4, path) + literal(1, f"127.0.0.1:{self.port}")
        self.sock.sendall(self._frame(self.HEADERS, 0x5, stream, block))  # END_STREAM|END_HEADERS

    def reset(self, stream, code=0x8):  # CANCEL
        self.sock.sendall(self._frame(self.RST_STREAM, 0, stream, struct.pack(">I", code)))

    def next_frame(self):
        """(type, flags, stream, payload); None once the server has closed. The server's
        SETTINGS are acknowledged on the way."""
        while True:
            while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
                try:
                    chunk = self.sock.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    return None
                self.buf += chunk
            n = int.from_bytes(self.buf[:3], "big")
            kind, flags = self.buf[3], self.buf[4]
            stream = struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF
            payload = bytes(self.buf[9:9 + n])
            del self.buf[:9 + n]
            if kind == self.SETTINGS and not flags & 0x1:
                self.sock.sendall(self._frame(self.SETTINGS, 0x1, 0, b""))
                continue
            return kind, flags, stream, payload

    def body(self, stream, limit=None):
        """The DATA of `stream` until it ends (or `limit` bytes); frames of other streams are
        passed over. None when the stream was reset or the connection closed first."""
        out = bytearray()
        while limit is None or len(out) < limit:
            frame = self.next_frame()
            if frame is None:
                return None
            kind, flags, sid, payload = frame
            if sid != stream:
                continue
            if kind == self.RST_STREAM:
                return None
            if kind == self.DATA:
                out += payload
                if flags & 0x1:
                    break
            elif kind == self.HEADERS and flags & 0x1:
                break
        return bytes(out)

    def close(self):
        self.sock.close()
