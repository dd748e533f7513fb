"""Every route of the file, stream, upload, settings, connection, favourites, viewer, window,
view and operations groups answers the same over cleartext HTTP/2 as over HTTP/1.1."""

import json
import os
import unittest

from files_tools import h2, q
from harness import Server

JSON = {"Content-Type": "application/json"}


class Http2ParityTest(unittest.TestCase):
    def test_same_answers_over_both_protocols(self):
        with Server() as s:
            d = os.path.join(s.home, "h2")
            os.mkdir(d)
            f = os.path.join(d, "clip.mp4")
            with open(f, "wb") as out:
                out.write(bytes(range(256)) * 4)
            up = os.path.join(d, "up.bin")
            j = lambda v: json.dumps(v).encode()
            requests = [
                ("GET", "/api/health", None, {}),
                ("GET", "/api/operations", None, {}),
                ("POST", "/api/operations/3/cancel", None, {}),
                ("POST", "/api/operations/x/cancel", None, {}),
                ("POST", "/api/panel/left/view-mode", j({"mode": "list"}), JSON),
                ("POST", "/api/panel/left/view-mode", j({"mode": "huge"}), JSON),
                ("POST", "/api/panel/left/sort", j({"column": "date"}), JSON),
                ("POST", "/api/panel/x/sort", j({"column": "date"}), JSON),
                ("GET", "/api/connections", None, {}),
                ("POST", "/api/connections", j({"name": " ", "protocol": "ftp", "host": "h",
                                                 "port": 21, "user": "u"}), JSON),
                ("DELETE", "/api/connections/none", None, {}),
                ("GET", "/api/settings", None, {}),
                ("POST", "/api/settings", j({"nope": 1}), JSON),
                ("POST", "/api/settings", j({"ui.theme_index": 2}), JSON),
                ("GET", "/api/viewer/content", None, {}),
                ("POST", "/api/connections/dialog", j({"open": False}), JSON),
                ("POST", "/api/connections/export", j({}), JSON),
                ("POST", "/api/connections/import", j({"data": "x"}), JSON),
                ("POST", "/api/connect", j({"side": "right", "connection": {
                    "name": "n", "protocol": "gopher", "host": "h", "port": 1, "user": "u"}}),
                 JSON),
                ("POST", "/api/favorites/toggle", j({"path": d}), JSON),
                ("GET", "/api/favorites/only", None, {}),
                ("POST", "/api/favorites/only", j({"value": True}), JSON),
                ("POST", "/api/panel/left/delete", j({"paths": []}), JSON),
                ("POST", "/api/panel/left/mkdir", j({"name": ""}), JSON),
                ("POST", "/api/panel/left/rename", j({"old_path": d + "/none", "new_name": "y"}),
                 JSON),
                ("GET", f"/api/panel/left/file?path={q(f)}", None, {}),
                ("GET", "/api/panel/left/file", None, {}),
                ("PUT", "/api/panel/right/file", j({"path": d + "/t.txt", "content": "t"}), JSON),
                ("PUT", "/api/panel/right/file", j({"path": d + "/t.txt", "content": "t"}), {}),
                ("GET", f"/api/panel/left/file/stream?path={q(f)}", None, {}),
                ("GET", f"/api/panel/left/file/stream?path={q(f)}", None, {"Range": "bytes=10-19"}),
                ("GET", f"/api/panel/left/file/stream?path={q(f)}", None, {"Range": "bytes=9999-"}),
                ("GET", f"/api/panel/left/file/stream?path={q(d + '/none')}", None, {}),
                ("POST", f"/api/panel/left/upload?path={q(up)}", b"payload", {}),
                ("POST", "/api/panel/left/upload", b"payload", {}),
                ("POST", "/api/panel/left/view", j({"path": f}), JSON),
                ("POST", "/api/panel/l/view", j({"path": f}), JSON),
                ("POST", "/api/panel/left/open-native", j({"path": f}), JSON),
                ("GET", "/api/windows", None, {}),
                ("POST", "/api/windows/close-extra", None, {}),
                ("POST", "/api/panel/right/copy", j({"src_side": "left", "paths": []}), JSON),
                ("POST", "/api/panel/right/move", j({"src_side": "left", "paths": []}), JSON),
                ("POST", "/api/panel/middle/move", j({"src_side": "left", "paths": []}), JSON),
            ]
            for method, path, body, headers in requests:
                with self.subTest(method=method, path=path, headers=headers):
                    status, hdrs, data = s.request(method, path, body, headers)
                    version, status2, hdrs2, data2 = h2(s.port, method, path, body, headers)
                    self.assertEqual(version, "2")
                    self.assertEqual((status2, data2), (status, data))
                    for name in ("content-type", "content-range", "accept-ranges",
                                 "content-security-policy"):
                        self.assertEqual(hdrs2.get(name), hdrs.get(name), name)


if __name__ == "__main__":
    unittest.main()
