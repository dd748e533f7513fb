import json
import os
import shutil
import tempfile
import unittest

from harness import Server, free_port, start_pyftpd, wait_for_port


def conn(name, protocol="sftp", host="h.example", port=22, user="ann", **extra):
    record = {"name": name, "protocol": protocol, "host": host, "port": port, "user": user}
    record.update(extra)
    return record


class SavedConnectionsTest(unittest.TestCase):
    def test_save_list_delete_never_shows_secrets(self):
        with Server() as s:
            self.assertEqual(s.json("GET", "/api/connections"), (200, []))
            self.assertEqual(s.json("POST", "/api/connections", conn("box") | {"pass": "hunter2"}),
                             (200, {"ok": True}))
            status, listed = s.json("GET", "/api/connections")
            self.assertEqual(status, 200)
            self.assertEqual(len(listed), 1)
            self.assertEqual(list(listed[0])[:5], ["name", "protocol", "host", "port", "user"])
            self.assertIsNone(listed[0]["pass"])
            with open(os.path.join(s.home, ".config", "ombrel.conf")) as f:
                stored = f.read()
            self.assertNotIn("hunter2", stored)
            self.assertIn("omv2:", stored)

            status, drives = s.json("GET", "/api/drives")
            self.assertEqual(drives[-1]["key"], "net:box")

            self.assertEqual(s.json("DELETE", "/api/connections/nope"),
                             (404, {"error": 'no saved connection named "nope"'}))
            self.assertEqual(s.json("DELETE", "/api/connections/box"), (200, {"ok": True}))
            self.assertEqual(s.json("GET", "/api/connections"), (200, []))

    def test_save_refusals(self):
        cases = [
            (conn(" ", host="h"), "name and host are required"),
            (conn("a", protocol="gopher"), "unknown protocol: gopher"),
        ]
        with Server() as s:
            for record, want in cases:
                with self.subTest(record=record):
                    self.assertEqual(s.json("POST", "/api/connections", record), (400, {"error": want}))

    def test_export_import_with_password(self):
        with Server() as s:
            s.json("POST", "/api/connections", conn("a") | {"pass": "pw-a"})
            status, body = s.json("POST", "/api/connections/export", {"password": "secret"})
            self.assertEqual(status, 200)
            data = body["data"]
            self.assertNotIn("pw-a", data)
            s.json("DELETE", "/api/connections/a")
            self.assertEqual(s.json("POST", "/api/connections/import", {"data": data}),
                             (400, {"error": "needs-password", "needs_password": True}))
            self.assertEqual(s.json("POST", "/api/connections/import", {"data": data, "password": "bad"}),
                             (400, {"error": "wrong password", "needs_password": False}))
            self.assertEqual(s.json("POST", "/api/connections/import", {"data": data, "password": "secret"}),
                             (200, {"imported": 1}))


class FtpConnectTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ombrel-ftp-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, "pub", "incoming"))
        with open(os.path.join(self.root, "pub", "incoming", "hello.txt"), "w") as f:
            f.write("hi from ftp")
        self.port = free_port()
        self.ftpd = start_pyftpd(self.root, self.port, passive_ports=6)
        wait_for_port(self.port, timeout=5)

    def tearDown(self):
        self.ftpd.kill()
        self.ftpd.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_saved_password_opens_the_remote_path(self):
        with Server() as s:
            record = conn("ftp box", protocol="ftp", host="127.0.0.1", port=self.port, user="tester",
                          remote_path="pub/incoming")
            self.assertEqual(s.json("POST", "/api/connections", record | {"pass": "secret"})[0], 200)
            # The browser never holds the password: the saved one completes the record.
            self.assertEqual(s.json("POST", "/api/connect", {"side": "right", "connection": record}),
                             (200, {"ok": True}))
            status, state = s.json("GET", "/api/panel/right/state")
            self.assertEqual(state["path"], "/pub/incoming")
            self.assertEqual([e["name"] for e in state["entries"]], ["hello.txt"])
            self.assertEqual([l["name"] for l in state["levels"]], ["ftp box", "pub", "incoming"])

            status, _, body = s.request("GET", "/api/panel/right/file/stream?path=/pub/incoming/hello.txt")
            self.assertEqual((status, body), (200, b"hi from ftp"))

    def test_wrong_password_leaves_the_panel(self):
        with Server() as s:
            before = s.json("GET", "/api/panel/left/state")
            record = conn("x", protocol="FTP", host="127.0.0.1", port=self.port, user="tester",
                          **{"pass": "wrong"})
            status, body = s.json("POST", "/api/connect", {"side": "left", "connection": record})
            self.assertEqual(status, 500)
            self.assertTrue(body["error"])
            self.assertEqual(s.json("GET", "/api/panel/left/state"), before)


if __name__ == "__main__":
    unittest.main()
