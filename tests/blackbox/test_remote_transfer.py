"""Local to SFTP and back through the real binary and a real sshd: big files keep their bytes,
the server never holds them, and a view of a remote file over the limits, or of /dev/zero,
is answered from the size or after the limit, without collecting the file."""

import os
import shutil
import subprocess
import tempfile
import unittest

from files_tools import peak_kib, q, wait_until
from harness import free_port, wait_for_port
from test_transfer import MIB, QuarantineFreeServer, digest, write_pattern


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


class SftpTransferTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ombrel-sshd-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        keygen(os.path.join(self.dir, "host"))
        keygen(os.path.join(self.dir, "id"))
        shutil.copy(os.path.join(self.dir, "id.pub"), os.path.join(self.dir, "authorized_keys"))
        self.port = free_port()
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.dir}/host\n"
                    f"PidFile {self.dir}/sshd.pid\nAuthorizedKeysFile {self.dir}/authorized_keys\n"
                    "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                    "UsePAM no\nStrictModes no\nSubsystem sftp internal-sftp\n")
        self.sshd = subprocess.Popen(
            ["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(wait_for_port(self.port, timeout=10))
        self.server = QuarantineFreeServer().start().wait_ready()
        s = self.server
        os.makedirs(os.path.join(s.home, ".ssh"), mode=0o700, exist_ok=True)
        with open(os.path.join(self.dir, "host.pub")) as f:
            host_key = f.read().strip()
        with open(os.path.join(s.home, ".ssh", "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {host_key}\n")
        record = {"name": "box", "protocol": "sftp", "host": "127.0.0.1", "port": self.port,
                  "user": "root", "auth_type": "key", "key_path": os.path.join(self.dir, "id"),
                  "remote_path": self.data}
        self.assertEqual(s.json("POST", "/api/connect", {"side": "right", "connection": record}),
                         (200, {"ok": True}))

    def tearDown(self):
        self.server.__exit__(None, None, None)
        self.sshd.kill()
        self.sshd.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def reset_peak(self):
        with open(f"/proc/{self.server.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        return peak_kib(self.server.proc.pid)

    def test_big_copy_both_ways_keeps_the_bytes(self):
        s = self.server
        work = os.path.join(s.home, "work")
        os.mkdir(work)
        size = 200 * MIB + 333
        big = os.path.join(work, "big.bin")
        write_pattern(big, size)
        want = digest(big)
        self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": work}),
                         (200, {"ok": True}))
        before = self.reset_peak()
        self.assertEqual(s.json("POST", "/api/panel/right/copy",
                                {"src_side": "left", "paths": [big]}), (200, {"ok": True}))
        remote = os.path.join(self.data, "big.bin")
        self.assertTrue(wait_until(lambda: os.path.exists(remote)
                                   and os.path.getsize(remote) == size, timeout=240))
        self.assertEqual(digest(remote), want)
        # Nothing but the file itself is left in the remote folder.
        self.assertTrue(wait_until(lambda: os.listdir(self.data) == ["big.bin"], timeout=30))

        os.remove(big)
        self.assertEqual(s.json("POST", "/api/panel/left/copy",
                                {"src_side": "right", "paths": [remote]}), (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: os.path.exists(big) and os.path.getsize(big) == size,
                                   timeout=240))
        self.assertEqual(digest(big), want)
        # A copy that held the file would have grown the server by its 200 MiB.
        self.assertLess(peak_kib(s.proc.pid) - before, 96 * 1024)

    def test_views_over_the_limit_collect_nothing_like_the_file(self):
        s = self.server
        big = os.path.join(self.data, "huge.bin")
        with open(big, "wb") as f:
            f.truncate(400 * MIB)
        before = self.reset_peak()
        for path in [big, "/dev/zero"]:
            with self.subTest(path=path):
                status, body = s.json("GET", f"/api/panel/right/file?path={q(path)}")
                self.assertEqual(status, 200)
                self.assertTrue(body["is_binary"])
        status, body = s.json("GET", f"/api/panel/right/file/stream?path={q(big)}")
        self.assertEqual((status, body), (500, {"error": "file too large to stream (100 MB max)"}))
        self.assertLess(peak_kib(s.proc.pid) - before, 48 * 1024)


if __name__ == "__main__":
    unittest.main()
