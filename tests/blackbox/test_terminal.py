"""Terminal sessions end to end: socket, hub, a real bash in a pseudo-terminal, the mirror."""

import base64
import json
import os
import re
import signal
import socket
import struct
import time
import unittest

from harness import Server


class WebSocket:
    """A minimal RFC 6455 client: masked frames out, whole unfragmented frames in."""

    def __init__(self, port, path, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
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

    def _exact(self, n):
        data = b""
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


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()
