"""Starts the real ombrel binary on a free loopback port with a throw-away HOME."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("OMBREL_BIN", "ombrel")
STARTUP_LINE = "Ombrel console web-server \u2192 http://127.0.0.1:{port}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20):
    """Whether something accepted a loopback connection on `port` within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def start_pyftpd(root, port, passive_ports):
    """A writable pyftpdlib server for user "tester" / "secret" on 127.0.0.1:`port`, serving
    `root`, with `passive_ports` passive ports of its own. The caller waits for the port and
    kills it."""
    low = free_port()
    return subprocess.Popen(
        ["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-w",
         "-d", root, "-u", "tester", "-P", "secret", "-r", f"{low}-{low + passive_ports - 1}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Server:
    """A running ombrel. Use as a context manager; `home` is its HOME folder."""

    def __init__(self, port=None, args=None, home=None, prefix=None):
        # A port picked here can be taken by a parallel test before the program binds it;
        # wait_ready then starts again on another one.
        self._pick_port = port is None and args is None
        self.port = port if port is not None else free_port()
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="ombrel-home-")
        self.args = [str(self.port)] if args is None else args
        self.prefix = list(prefix or [])  # a command that runs the binary (prlimit, ...)
        self.lines = []
        self._lines_cond = threading.Condition()
        self.proc = None

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = self.home
        return env

    def start(self):
        self.proc = subprocess.Popen(
            [*self.prefix, BINARY, *self.args],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=self.env(),
            text=True,
        )
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._lines_cond:
                self.lines.append(line.rstrip("\n"))
                self._lines_cond.notify_all()

    def wait_line(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        with self._lines_cond:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line with {text!r}; got {self.lines!r}")
                self._lines_cond.wait(left)

    def wait_ready(self):
        for _ in range(5):
            self.wait_line("[API] ")
            with self._lines_cond:
                lost_port = any("[API] Failed to bind port" in line for line in self.lines)
            if not (lost_port and self._pick_port):
                break
            self.stop()
            self.port = free_port()
            self.args = [str(self.port)]
            self.lines = []
            self.start()
        self.wait_line(STARTUP_LINE.format(port=self.port))
        self.wait_line("[API] REST API listening on")
        if not wait_for_port(self.port):
            raise AssertionError("server did not accept connections")
        return self

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        out = (resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
        conn.close()
        return out

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, (json.loads(data) if data else None)

    def stop(self, sig=None):
        if self.proc and self.proc.poll() is None:
            if sig is None:
                self.proc.terminate()
            else:
                self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self.start().wait_ready()

    def __exit__(self, *exc):
        self.stop()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)


NOBODY = 65534


class NobodyServer(Server):
    """The server as uid and gid 65534 with no other groups (through setpriv), so that
    permissions stop it; its HOME is its own."""

    def __init__(self, **kwargs):
        super().__init__(
            prefix=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"],
            **kwargs)

    def start(self):
        os.chown(self.home, NOBODY, NOBODY)
        return super().start()
