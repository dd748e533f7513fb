"""Hostile and unlucky input at the server's edges, against the real binary over real sockets:
each request gets its answer and the server keeps serving; descriptor exhaustion; a stalled
event client; the terminal socket's refusals."""

import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from files_tools import EventSocket, make_wide_folder, q, stalled_event_socket
from harness import BINARY, Server

U64_MAX = "18446744073709551615"
U64_PAST = "18446744073709551616"
NUL = {"error": "path contains a NUL byte"}
OK = {"ok": True}


def exchange(port, raw, timeout=30):
    """Sends raw request bytes; returns (status, reason, headers, body) of the first answer, or
    None when the server closed the connection without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(status), reason, headers, body[:length]


def request_bytes(port, method, target, body=b"", headers=None, content_length=None):
    hdrs = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        hdrs["Content-Type"] = "application/json"
    hdrs.update(headers or {})
    if content_length is None and (body or method in ("POST", "PUT")):
        content_length = str(len(body))
    if content_length is not None:
        hdrs["Content-Length"] = content_length
    head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items())
    return head.encode() + b"\r\n" + body


def ws_frame(opcode, payload, fin=True):
    """One masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HostileRequestsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().__enter__()
        self.home = self.server.home
        with open(os.path.join(self.home, "f.txt"), "wb") as f:
            f.write(b"0123456789")
        os.makedirs(os.path.join(self.home, "sub", "deeper"))
        port = self.server.port
        self.assertEqual(self.server.json("POST", "/api/panel/left/activate", {"key": "home"}),
                         (200, OK))
        for name in ("sub", "deeper"):
            self.assertEqual(self.server.json("POST", "/api/panel/left/enter", {"name": name}),
                             (200, OK))
        self.port = port

    def tearDown(self):
        self.server.__exit__(None, None, None)

    def levels(self):
        return len(self.server.json("GET", "/api/panel/left/state")[1]["levels"])

    def healthy(self):
        status, _, _, body = exchange(self.port, request_bytes(self.port, "GET", "/api/health"))
        return status == 200 and json.loads(body) == {"status": "ok"}

    def test_each_request_is_answered_and_the_server_keeps_serving(self):
        f_txt = os.path.join(self.home, "f.txt")
        conn = {"name": "c", "protocol": "sftp", "host": "example.invalid", "port": 22,
                "user": "u"}

        def with_conn(**kw):
            return dict(conn, **kw)

        deserialize = ("prefix", "Json deserialize error: ")
        # (name, method, target, body, extra headers, status, body check)
        # body check: a JSON value, ("prefix", text), ("text", text) or None (any).
        rows = [
            # The levels: at or past the last one changes nothing.
            ("level u64 max", "POST", "/api/panel/left/breadcrumb", {"level": int(U64_MAX)},
             None, 200, OK),
            ("level u64 max - 1", "POST", "/api/panel/left/breadcrumb",
             {"level": int(U64_MAX) - 1}, None, 200, OK),
            ("level past u64", "POST", "/api/panel/left/breadcrumb",
             f'{{"level":{U64_PAST}}}'.encode(), {"Content-Type": "application/json"}, 400,
             deserialize),
            ("level -1", "POST", "/api/panel/left/breadcrumb", {"level": -1}, None, 400,
             deserialize),
            # Tab ids (u32 in the path).
            ("tab u32 max", "POST", "/api/panel/left/tabs/4294967295/close", b"", None, 200, OK),
            ("tab past u32", "POST", "/api/panel/left/tabs/4294967296/activate", b"", None, 404,
             ("text", 'can not parse "4294967296" to a u32')),
            ("tab u64 max", "POST", f"/api/panel/left/tabs/{U64_MAX}/close", b"", None, 404,
             ("text", f'can not parse "{U64_MAX}" to a u32')),
            # Operation ids (u64 in the path).
            ("operation u64 max", "POST", f"/api/operations/{U64_MAX}/cancel", b"", None, 404,
             {"error": f"no operation {U64_MAX}"}),
            ("operation past u64", "POST", f"/api/operations/{U64_PAST}/cancel", b"", None, 404,
             ("text", f'can not parse "{U64_PAST}" to a u64')),
            # Ports (u16 in bodies).
            ("port u16 max", "POST", "/api/connections", with_conn(port=65535), None, 200, OK),
            ("port past u16", "POST", "/api/connections", with_conn(port=65536), None, 400,
             deserialize),
            ("port u64 max", "POST", "/api/connections", with_conn(port=int(U64_MAX)), None, 400,
             deserialize),
            ("tunnel port u64 max", "POST", "/api/connections",
             with_conn(use_tunnel=True, tunnel_port=int(U64_MAX)), None, 400, deserialize),
            ("connect port u64 max", "POST", "/api/connect",
             {"side": "left", "connection": with_conn(port=int(U64_MAX))}, None, 400,
             deserialize),
            # Byte ranges.
            ("range from u64 max", "GET", f"/api/panel/left/file/stream?path={q(f_txt)}", b"",
             {"Range": f"bytes={U64_MAX}-"}, 416, None),
            ("range to u64 max", "GET", f"/api/panel/left/file/stream?path={q(f_txt)}", b"",
             {"Range": f"bytes=0-{U64_MAX}"}, 206, ("text", "0123456789")),
            ("suffix u64 max", "GET", f"/api/panel/left/file/stream?path={q(f_txt)}", b"",
             {"Range": f"bytes=-{U64_MAX}"}, 206, ("text", "0123456789")),
            ("range past u64", "GET", f"/api/panel/left/file/stream?path={q(f_txt)}", b"",
             {"Range": f"bytes={U64_PAST}-"}, 416, None),
            # Declared lengths.
            ("json length u64 max", "POST", "/api/panel/left/enter", b"{",
             {"Content-Type": "application/json"}, 413, None, U64_MAX),
            ("unread length u64 max", "POST", "/api/panel/left/refresh", b"x", None, 200, OK,
             U64_MAX),
            ("length past u64", "POST", "/api/panel/left/enter", b"{",
             {"Content-Type": "application/json"}, 400, ("text", "bad request"), U64_PAST),
            # NUL bytes in paths, names and query values.
            ("file query", "GET", "/api/panel/left/file?path=/etc/passwd%00.txt", b"", None, 400,
             NUL),
            ("stream query", "GET", f"/api/panel/left/file/stream?path={q(f_txt)}%00.x", b"",
             None, 400, NUL),
            ("upload query", "POST", f"/api/panel/left/upload?path={q(self.home)}/nul%00.txt",
             b"data", None, 400, NUL),
            ("enter", "POST", "/api/panel/left/enter", {"name": "sub\u0000x"}, None, 400, NUL),
            ("mkdir", "POST", "/api/panel/left/mkdir", {"name": "a\u0000b"}, None, 400, NUL),
            ("rename", "POST", "/api/panel/left/rename",
             {"old_path": f_txt, "new_name": "g\u0000.txt"}, None, 400, NUL),
            ("delete", "POST", "/api/panel/left/delete", {"paths": [f_txt + "\u0000x"]}, None,
             400, NUL),
            ("copy", "POST", "/api/panel/right/copy",
             {"src_side": "left", "paths": [f_txt + "\u0000"]}, None, 400, NUL),
            ("write", "PUT", "/api/panel/left/file",
             {"path": f_txt + "\u0000.bak", "content": "x"}, None, 400, NUL),
            ("favorite", "POST", "/api/favorites/toggle", {"path": "/tmp\u0000"}, None, 400, NUL),
            ("connection name", "POST", "/api/connections", with_conn(name="a\u0000b"), None, 400,
             NUL),
            ("delete connection", "DELETE", "/api/connections/a%00b", b"", None, 400, NUL),
            # A NUL in the content of a written file is content, not a path.
            ("write content", "PUT", "/api/panel/left/file",
             {"path": os.path.join(self.home, "w.bin"), "content": "a\u0000b"}, None, 200, OK),
            # WebSocket routes answer requests that are no upgrade.
            ("event socket plain GET", "GET", "/api/ws", b"", None, 400, None),
            ("terminal plain GET", "GET", "/api/panel/left/terminal/ws", b"", None, 400,
             ("text", "")),
            ("terminal bad side", "GET", "/api/panel/LEFT/terminal/ws", b"", None, 400,
             {"error": "unknown side: LEFT"}),
        ]
        before = self.levels()
        for row in rows:
            name, method, target, body, headers, status, want = row[:7]
            length = row[7] if len(row) > 7 else None
            with self.subTest(name):
                got = exchange(self.port, request_bytes(self.port, method, target, body, headers,
                                                        length))
                self.assertIsNotNone(got, "closed without an answer")
                self.assertEqual(got[0], status, got[3][:300])
                if isinstance(want, tuple) and want[0] == "prefix":
                    self.assertTrue(got[3].decode().startswith(want[1]), got[3][:300])
                elif isinstance(want, tuple):
                    self.assertEqual(got[3].decode(), want[1])
                elif want is not None:
                    self.assertEqual(json.loads(got[3]), want)
                self.assertTrue(self.healthy())
        self.assertEqual(self.levels(), before)
        self.assertFalse(os.path.exists(os.path.join(self.home, "nul")))
        with open(os.path.join(self.home, "w.bin"), "rb") as f:
            self.assertEqual(f.read(), b"a\x00b")

    def test_terminal_socket_refusals_carry_the_handshake_reasons(self):
        plain = exchange(self.port, request_bytes(self.port, "GET", "/api/panel/left/terminal/ws"))
        self.assertEqual(plain[:2], (400, "No WebSocket Upgrade header found"))
        no_conn = exchange(self.port, request_bytes(
            self.port, "GET", "/api/panel/right/terminal/ws", b"",
            {"Upgrade": "websocket", "Sec-WebSocket-Version": "13",
             "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}))
        self.assertEqual(no_conn[:2], (400, "No Connection upgrade"))
        bad_side = exchange(self.port, request_bytes(self.port, "GET",
                                                     "/api/panel/LEFT/terminal/ws"))
        self.assertEqual(bad_side[:2], (400, "Bad Request"))
        self.assertEqual(json.loads(bad_side[3]), {"error": "unknown side: LEFT"})
        self.assertTrue(self.healthy())


class StalledEventClientTest(unittest.TestCase):
    def test_byte_bound_closes_the_stalled_client_while_another_keeps_receiving(self):
        with Server() as s:
            make_wide_folder(os.path.join(s.home, "big"), 6000)
            self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": "home"}),
                             (200, OK))
            self.assertEqual(s.json("POST", "/api/panel/left/enter", {"name": "big"}), (200, OK))

            stalled = stalled_event_socket(s.port)

            live = EventSocket(s.port)
            for _ in range(3):
                live.next_event()
            # What the client sends, however large, is dropped without closing it.
            live.sock.sendall(ws_frame(0x2, b"z" * 70000))
            live.sock.sendall(ws_frame(0x1, b"y" * 40000, fin=False) +
                              ws_frame(0x0, b"y" * 40000))

            received = []
            single_frames = []

            def read_live():
                while len(received) < rounds:
                    fin, opcode, payload = live._frame()
                    if opcode >= 0x8:
                        continue
                    event = json.loads(payload) if fin and opcode == 0x1 else None
                    if event and event.get("event") == "panel_updated":
                        received.append(len(payload))
                        single_frames.append(fin and opcode == 0x1)

            rounds = 50
            reader = threading.Thread(target=read_live, daemon=True)
            reader.start()
            for _ in range(rounds):
                self.assertEqual(s.json("POST", "/api/panel/left/refresh"), (200, OK))
            reader.join(120)
            self.assertEqual(len(received), rounds)
            self.assertTrue(all(single_frames))  # each large event is one frame
            self.assertGreater(min(received), 1_500_000)
            live.close()

            # The stalled client was closed at once, its write cut off: it reads what had
            # reached it, then the connection ends (no close frame could follow a cut frame).
            stalled_ws = EventSocket.__new__(EventSocket)
            stalled_ws.sock = stalled
            stalled_ws.buf = bytearray()
            while b"\r\n\r\n" not in stalled_ws.buf:
                stalled_ws.buf += stalled.recv(65536)
            stalled_ws.buf = bytearray(bytes(stalled_ws.buf).split(b"\r\n\r\n", 1)[1])
            updates = 0
            while True:
                try:
                    _, opcode, payload = stalled_ws._frame()
                except (AssertionError, ConnectionResetError):
                    break  # the connection has ended
                self.assertNotEqual(opcode, 0x8)
                if opcode == 0x1 and b'"panel_updated"' in payload[:40]:
                    updates += 1
            self.assertLess(updates, rounds)
            stalled.close()
            self.assertEqual(s.request("GET", "/api/health")[0], 200)


class LimitedServer(Server):
    """The server under a small descriptor limit."""

    def start(self):
        self.proc = subprocess.Popen(
            ["prlimit", "--nofile=128:128", BINARY, *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=self.env(), text=True)
        threading.Thread(target=self._read, daemon=True).start()
        return self


class DescriptorExhaustionTest(unittest.TestCase):
    def test_cpu_stays_low_and_the_server_serves_again(self):
        with LimitedServer() as s:
            idle = []
            for _ in range(150):
                c = socket.socket()
                c.settimeout(10)
                try:
                    c.connect(("127.0.0.1", s.port))
                except OSError:
                    c.close()
                    continue
                idle.append(c)
            time.sleep(0.5)
            start_cpu, start = cpu_seconds(s.proc.pid), time.monotonic()
            time.sleep(3)
            used = (cpu_seconds(s.proc.pid) - start_cpu) / (time.monotonic() - start)
            self.assertLess(used, 0.5)  # a spinning accept loop takes a whole core
            self.assertIsNone(s.proc.poll(), "\n".join(s.lines[-30:]))
            for c in idle:
                c.close()
            deadline = time.monotonic() + 30
            status = None
            while time.monotonic() < deadline:
                try:
                    status = s.request("GET", "/api/health")[0]
                    break
                except OSError:
                    time.sleep(0.2)
            self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
