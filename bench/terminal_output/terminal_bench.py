"""Terminal output at the shell's speed, against a baseline taken in the same run.

For each command: seconds until its last byte has arrived on a terminal socket read as fast
as loopback allows, and how much of its output arrived, beside `script` running the same
command in a pseudo-terminal of its own (the kernel's cost of the terminal, which every reader
pays). Then the same through the socket while a second socket of the side has stopped
reading (it holds the output back for the grace once, then skips), with the server's peak
resident growth.
"""

import base64
import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
os.environ["OMBREL_BIN"] = sys.argv[1]
from files_tools import peak_kib  # noqa: E402
from harness import Server  # noqa: E402

MARKER = b"bench-done-42"
# Each command and how its output is counted: numbered lines, "y" lines, or x's.
COMMANDS = [
    ("seq 1 2000000", "lines"),
    ("yes | head -c 50000000", "y lines"),
    ("head -c 200000000 /dev/zero | tr '\\0' x", "x"),
]


class Socket:
    """A terminal socket client that reads big pieces and parses frames in place."""

    def __init__(self, port, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET /api/panel/left/terminal/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
             "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        del self.buf[:self.buf.index(b"\r\n\r\n") + 4]

    def type(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        head = struct.pack("!BB", 0x82, 0x80 | len(payload))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def read_until(self, marker):
        """Output up to the frame holding `marker`, and the number of frames."""
        out = bytearray()
        frames = 0
        pos = 0
        while True:
            while len(self.buf) - pos >= 2:
                n = self.buf[pos + 1] & 0x7F
                off = 2
                if n == 126:
                    n, off = struct.unpack_from("!H", self.buf, pos + 2)[0], 4
                elif n == 127:
                    n, off = struct.unpack_from("!Q", self.buf, pos + 2)[0], 10
                if len(self.buf) - pos < off + n:
                    break
                out += self.buf[pos + off:pos + off + n]
                pos += off + n
                frames += 1
                if marker in out[-(n + len(marker)):]:
                    del self.buf[:pos]
                    return bytes(out), frames
            del self.buf[:pos]
            pos = 0
            data = self.sock.recv(1 << 20)
            if not data:
                raise EOFError
            self.buf += data


def expected(command):
    """The command's output through a terminal, as `script` reads it, and its seconds."""
    start = time.perf_counter()
    out = subprocess.run(["script", "-qfec", command, "/dev/null"], stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, check=True).stdout
    return out, time.perf_counter() - start


def amount(out, kind):
    if kind == "lines":
        return len(re.findall(rb"(?<![\d-])(\d+)\r\n", out))
    if kind == "y lines":
        return out.count(b"y\r\n")
    return out.count(b"x")


def through_socket(server, command, stopped=None):
    term = Socket(server.port)
    term.type("stty -echo; echo ready-$((6*7))\r")
    term.read_until(b"ready-42")
    if stopped:
        late = Socket(server.port, receive_buffer=4096)
    with open(f"/proc/{server.proc.pid}/clear_refs", "w") as f:
        f.write("5")
    before = peak_kib(server.proc.pid)
    start = time.perf_counter()
    term.type(f"{command}; echo bench-done-$((6*7))\r")
    out, frames = term.read_until(MARKER)
    seconds = time.perf_counter() - start
    growth = peak_kib(server.proc.pid) - before
    term.sock.close()
    if stopped:
        late.sock.close()
    return out[:out.rindex(MARKER)], seconds, frames, growth


def main():
    print(f"{'command':44} {'script s':>9} {'socket s':>9} {'ratio':>6} {'arrived':>16} "
          f"{'frames':>7} {'peak +MiB':>9}")
    for command, kind in COMMANDS:
        base, base_s = expected(command)
        want = amount(base, kind)
        for label, stopped in (("", False), (" (+ stopped socket)", True)):
            with Server() as s:
                out, secs, frames, growth = through_socket(s, command, stopped)
            got = amount(out, kind)
            print(f"{command + label:44} {base_s:9.2f} {secs:9.2f} {secs / base_s:6.2f} "
                  f"{100 * got / want:6.2f}% {kind:>8} {frames:7d} {growth / 1024:9.1f}")


if __name__ == "__main__":
    main()
