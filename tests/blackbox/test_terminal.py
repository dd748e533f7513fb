"""Terminal sessions end to end: socket, hub, a real bash in a pseudo-terminal, the mirror."""

import base64
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest

from files_tools import peak_kib
from harness import Server
from test_transfer import QuarantineFreeServer


class WebSocket:
    """A minimal RFC 6455 client: masked frames out, whole unfragmented frames in."""

    def __init__(self, port, path, timeout=10, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer is not None:  # before connecting, so the window stays that small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n"
            ).encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("connection closed during the handshake")
            head += chunk
        self.status = int(head.split(b" ", 2)[1])
        self.pending = b""  # bytes taken off the socket by trickle(), not yet parsed

    def trickle(self, stop, every=5, size=8192):
        """Takes a few bytes off the socket now and then until `stop` is set: the server sees
        a live peer (a peer that takes nothing is closed after its write deadline), yet one
        far slower than the output, so the terminal treats it as stalled."""
        while not stop.wait(every):
            try:
                self.pending += self.sock.recv(size)
            except socket.timeout:
                pass

    def _exact(self, n):
        data, self.pending = self.pending[:n], self.pending[n:]
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def recv(self):
        """(opcode, payload) of the next frame."""
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._exact(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._exact(8))
        return b0 & 0x0F, self._exact(n)

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def read_until(self, pattern, limit=10):
        """Binary output until `pattern` (a regex on the text) matches."""
        seen = ""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            opcode, payload = self.recv()
            if opcode == 0x2:
                seen += payload.decode("utf-8", "replace")
                m = re.search(pattern, seen)
                if m:
                    return m, seen
        raise AssertionError(f"{pattern!r} not seen in {seen!r}")

    def read_bytes_until(self, marker, limit):
        """Every output byte up to and including `marker`, as fast as the frames come."""
        seen = bytearray()
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            opcode, payload = self.recv()
            if opcode == 0x2:
                seen += payload
                if marker in seen[-(len(payload) + len(marker)):]:
                    return bytes(seen)
        raise AssertionError(f"{marker!r} not seen in {len(seen)} bytes")

    def close(self):
        self.sock.close()


class TerminalTest(unittest.TestCase):
    def test_shell_output_scrollback_resize_and_end(self):
        with Server() as s:
            term = WebSocket(s.port, "/api/panel/left/terminal/ws")
            self.assertEqual(term.status, 101)
            term.send(0x2, b'echo "PID:$$;e2e:$((20+22))"\r')
            m, _ = term.read_until(r"PID:(\d+);e2e:42")
            shell = int(m.group(1))

            # The event socket's greeting now reports the left terminal as open.
            events = WebSocket(s.port, "/api/ws")
            _, first = events.recv()
            self.assertEqual(json.loads(first), {"event": "terminal_state", "open": True, "side": "left"})
            events.close()

            term.send(0x1, b'{"resize":{"cols":100,"rows":33}}')
            term.send(0x1, b'echo "size:$(stty size)"\r')
            term.read_until(r"size:33 100")
            # The largest sizes a message can carry: their low 16 bits; past u64: the default.
            term.send(0x1, b'{"resize":{"cols":18446744073709551615,"rows":18446744073709551616}}')
            term.send(0x1, b'echo "big:$(stty size)"\r')
            term.read_until(r"big:24 65535")
            self.assertEqual(s.request("GET", "/api/health")[0], 200)
            term.send(0x1, b'{"resize":{"cols":100,"rows":33}}')

            # A socket that reconnects gets the scrollback in its first frame; the shell is the same.
            term.close()
            again = WebSocket(s.port, "/api/panel/left/terminal/ws")
            opcode, snapshot = again.recv()
            self.assertEqual(opcode, 0x2)
            self.assertIn(b"e2e:42", snapshot)
            again.send(0x2, b'echo "same:$$"\r')
            again.read_until(rf"same:{shell}")
            again.close()

            s.stop(signal.SIGTERM)
        # The shell does not outlive the server.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and _alive(shell):
            time.sleep(0.05)
        self.assertFalse(_alive(shell))


class ShellSignalsTest(unittest.TestCase):
    def test_the_shell_gets_the_default_pipe_and_file_size_signals(self):
        # The server ignores both for itself; a shell must not inherit that: a writer into a
        # closed pipe ends by the signal (status 141), as in any terminal.
        with Server() as s:
            term = WebSocket(s.port, "/api/panel/left/terminal/ws")
            self.assertEqual(term.status, 101)
            term.send(0x2, b'yes | head -n 1 >/dev/null; echo "yes-status:${PIPESTATUS[0]}"\r')
            m, _ = term.read_until(r"yes-status:(\d+)")
            self.assertEqual(m.group(1), "141")
            term.send(0x2, b'echo "ign:$(grep SigIgn /proc/self/status | cut -f2)"\r')
            m, _ = term.read_until(r"ign:([0-9a-f]{16})")
            ignored = int(m.group(1), 16)
            for sig in (signal.SIGPIPE, signal.SIGXFSZ):
                self.assertFalse(ignored & (1 << (sig - 1)), sig)
            term.close()


class TerminalOutputTest(unittest.TestCase):
    """Output at the speed of the shell: a socket that keeps reading gets every byte in order;
    one that stops reading skips output instead of holding it in the server."""

    def test_a_socket_that_keeps_reading_gets_every_line_in_order(self):
        with Server() as s:
            term = WebSocket(s.port, "/api/panel/left/terminal/ws", timeout=60)
            term.send(0x2, b"seq 1 2000000; echo seq-done-$((6*7))\r")
            out = term.read_bytes_until(b"seq-done-42", limit=240)
            # Each number on a line of its own; the command's echo and the marker are not.
            numbers = re.findall(rb"(?<![\d-])(\d+)\r\n", out)
            want = [str(i).encode() for i in range(1, 2_000_001)]
            if numbers != want:
                first = next((i for i, (a, b) in enumerate(zip(numbers, want)) if a != b),
                             min(len(numbers), len(want)))
                self.fail(f"{len(numbers)} lines; line {first + 1} is "
                          f"{numbers[first:first + 1]!r} instead of {want[first:first + 1]!r}")
            term.close()

    def test_a_socket_that_stops_reading_skips_without_growing_the_server(self):
        size = 64_000_000
        with QuarantineFreeServer() as s:
            reading = WebSocket(s.port, "/api/panel/left/terminal/ws", timeout=60)
            reading.send(0x2, b"echo ready-$((6*7))\r")
            reading.read_until(r"ready-42")
            # Its window stays tiny, so the kernel cannot take the output in its place.
            stopped = WebSocket(s.port, "/api/panel/left/terminal/ws", timeout=60,
                                receive_buffer=4096)
            self.assertEqual(stopped.status, 101)
            before = _reset_peak(s.proc.pid)
            stop = threading.Event()
            trickler = threading.Thread(target=stopped.trickle, args=(stop,))
            trickler.start()

            reading.send(0x2, f"head -c {size} /dev/zero | tr '\\0' x; "
                              "echo big-done-$((6*7))\r".encode())
            try:
                out = reading.read_bytes_until(b"big-done-42", limit=240)
            finally:
                stop.set()
                trickler.join()
            run = re.search(rb"[^x](x+)big-done-42", out)
            self.assertEqual(len(run.group(1)) if run else 0, size)
            # Holding what the stopped socket missed would have grown the server by the output.
            self.assertLess(peak_kib(s.proc.pid) - before, 32 * 1024)

            # Reading again, the stopped socket gets what was left for it, then the newest output.
            late = stopped.read_bytes_until(b"big-done-42", limit=240)
            self.assertLess(late.count(b"x"), size)
            reading.close()
            stopped.close()


def _reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return peak_kib(pid)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()
