"""Settings, favourites, connections-dialog, saved-connection, viewer, window, view, health and
operations routes against the real binary; the viewer event reaching /api/ws."""

import json
import unittest

from files_tools import EventSocket
from harness import Server

OK = {"ok": True}


class SettingsRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start().wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def call(self, method, path, body=None):
        """Any JSON value as the body, with the JSON content type."""
        if body is None or isinstance(body, bytes):
            return self.server.request(method, path, body)
        return self.server.request(method, path, json.dumps(body).encode(),
                                   {"Content-Type": "application/json"})

    def json(self, method, path, body=None):
        status, _, data = self.call(method, path, body)
        return status, (json.loads(data) if data else None)

    def test_settings_round_trip_and_refusals(self):
        self.assertEqual(self.json("POST", "/api/settings", {"ui.theme_index": 3}), (200, OK))
        status, settings = self.json("GET", "/api/settings")
        self.assertEqual(status, 200)
        self.assertEqual(settings["ui.theme_index"], 3)
        cases = [
            ([], "settings must be a JSON object"),
            (5, "settings must be a JSON object"),
            ({"foo": 1}, '"foo" is not a settable setting'),
            ({"ui.ftp_connections": []}, '"ui.ftp_connections" is not a settable setting'),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(self.json("POST", "/api/settings", body), (400, {"error": want}))
        status, _, data = self.call("POST", "/api/settings", b"{oops")
        self.assertEqual(status, 400)
        status, _, data = self.server.request("POST", "/api/settings", b"{oops",
                                              {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertTrue(data.startswith(b"Json deserialize error: "), data)
        self.assertEqual(self.json("GET", "/api/settings")[1]["ui.theme_index"], 3)

    def test_favourites_and_dialog_are_acknowledged_and_kept_nowhere(self):
        self.assertEqual(self.json("POST", "/api/favorites/toggle", {"path": "/tmp"}), (200, OK))
        self.assertEqual(self.json("POST", "/api/favorites/only", {"value": True}), (200, OK))
        self.assertEqual(self.json("GET", "/api/favorites/only"), (200, {"value": False}))
        self.assertEqual(self.json("POST", "/api/connections/dialog", {"open": True}), (200, OK))
        self.assertEqual(self.call("POST", "/api/favorites/only", {})[0], 400)

    def test_saved_connections(self):
        base = {"name": "srv", "protocol": "sftp", "host": "example.invalid", "port": 22,
                "user": "u", "pass": "secret"}
        refusals = [
            ({**base, "name": "   "}, "name and host are required"),
            ({**base, "name": "", "protocol": "gopher"}, "name and host are required"),
            ({**base, "host": "\u3000"}, "name and host are required"),
            ({**base, "protocol": "ftps"}, "unknown protocol: ftps"),
            ({**base, "protocol": " ftp"}, "unknown protocol:  ftp"),
        ]
        for body, want in refusals:
            with self.subTest(body=body):
                self.assertEqual(self.json("POST", "/api/connections", body), (400, {"error": want}))
        self.assertEqual(self.json("GET", "/api/connections"), (200, []))
        self.assertEqual(self.json("POST", "/api/connections/export", {}),
                         (500, {"error": "no saved connections to export"}))
        self.assertEqual(self.json("POST", "/api/connections", base), (200, OK))
        self.assertEqual(self.json("POST", "/api/connections",
                                   {**base, "name": "a/b", "protocol": "WebDav"}), (200, OK))
        status, listed = self.json("GET", "/api/connections")
        self.assertEqual(status, 200)
        self.assertEqual([(c["name"], c["protocol"], c["pass"]) for c in listed],
                         [("srv", "sftp", None), ("a/b", "WebDav", None)])
        self.assertEqual(len(listed[0]), 18)
        status, exported = self.json("POST", "/api/connections/export", {"password": "pw"})
        self.assertEqual(status, 200)
        self.assertEqual(list(exported), ["data"])
        self.assertEqual(self.json("POST", "/api/connections/import", {"data": exported["data"]}),
                         (400, {"error": "needs-password", "needs_password": True}))
        self.assertEqual(self.json("POST", "/api/connections/import",
                                   {"data": exported["data"], "password": "nope"}),
                         (400, {"error": "wrong password", "needs_password": False}))
        self.assertEqual(self.json("POST", "/api/connections/import", {"data": "hello"}),
                         (400, {"error": "not an ombrel connections file", "needs_password": False}))
        status, _, raw = self.call("POST", "/api/connections/import", {"data": "hello"})
        self.assertEqual(raw, b'{"error":"not an ombrel connections file","needs_password":false}')
        self.assertEqual(self.json("POST", "/api/connections/import",
                                   {"data": exported["data"], "password": "pw"}),
                         (200, {"imported": 2}))
        self.assertEqual(self.json("DELETE", "/api/connections/a%2Fb"), (200, OK))
        self.assertEqual(self.json("DELETE", "/api/connections/nope"),
                         (404, {"error": 'no saved connection named "nope"'}))
        self.assertEqual(self.json("DELETE", "/api/connections/srv"), (200, OK))
        self.assertEqual(self.json("GET", "/api/connections"), (200, []))
        # The import answers the length of the whole saved list afterwards.
        for name in ("a", "d"):
            self.assertEqual(self.json("POST", "/api/connections", {**base, "name": name}),
                             (200, OK))
        status, plain = self.json("POST", "/api/connections/export", {})
        self.assertEqual(status, 200)
        self.assertEqual(self.json("DELETE", "/api/connections/d"), (200, OK))
        for name in ("b", "c", "export"):
            self.assertEqual(self.json("POST", "/api/connections", {**base, "name": name}),
                             (200, OK))
        # The DELETE route on /api/connections/{name} reaches a connection named export.
        self.assertEqual(self.json("DELETE", "/api/connections/export"), (200, OK))
        self.assertEqual(self.json("POST", "/api/connections/import", {"data": plain["data"]}),
                         (200, {"imported": 4}))
        self.assertEqual(sorted(c["name"] for c in self.json("GET", "/api/connections")[1]),
                         ["a", "b", "c", "d"])
        self.assertEqual(self.json("POST", "/api/connect",
                                   {"side": "left", "connection": {**base, "protocol": "gopher"}}),
                         (500, {"error": "unknown protocol: GOPHER"}))
        status, _, data = self.call("POST", "/api/connections", {"name": "x", "protocol": "ftp",
                                                                 "host": "h", "user": "u"})
        self.assertEqual(status, 400)
        self.assertIn(b"missing field `port`", data)

    def test_viewer_window_and_view_routes(self):
        cases = [
            ("GET", "/api/viewer/content", None, 404, {"error": "no viewer open"}),
            ("POST", "/api/panel/top/view", {"path": "/x", "mode": "x"}, 400, {"error": "bad side"}),
            ("POST", "/api/panel/left/view", {"path": "/x", "mode": "Edit"}, 400,
             {"error": 'bad mode "Edit"'}),
            ("POST", "/api/panel/left/view", {"path": "/x"}, 200, OK),
            ("POST", "/api/panel/right/view", {"path": "/x", "mode": "edit"}, 200, OK),
            ("POST", "/api/panel/left/view-mode", {"mode": "small"}, 503, None),
            ("POST", "/api/panel/left/view-mode", {"mode": "tiles"}, 400,
             {"error": 'bad view mode "tiles"'}),
            ("POST", "/api/panel/middle/view-mode", {"mode": "tiles"}, 400,
             {"error": "unknown side: middle"}),
            ("POST", "/api/panel/right/sort", {"column": "size", "descending": True}, 503, None),
            ("POST", "/api/panel/right/sort", {"column": "Name"}, 400,
             {"error": 'bad sort column "Name"'}),
            ("POST", "/api/panel/middle/sort", {"column": "Name"}, 400,
             {"error": "unknown side: middle"}),
            ("POST", "/api/panel/left/open-native", {"path": "/x"}, 503, None),
            ("POST", "/api/panel/up/open-native", {"path": "/x"}, 400, {"error": "unknown side: up"}),
            ("GET", "/api/windows", None, 503, None),
            ("POST", "/api/windows/close-extra", None, 503, None),
            ("GET", "/api/health", None, 200, {"status": "ok"}),
            ("GET", "/api/operations", None, 200, []),
            ("POST", "/api/operations/7/cancel", None, 404, {"error": "no operation 7"}),
        ]
        for method, path, body, want_status, want in cases:
            with self.subTest(method=method, path=path, body=body):
                status, hdrs, data = self.call(method, path, body)
                self.assertEqual(status, want_status, data)
                if want is None:
                    self.assertEqual(data, b"")
                    self.assertNotIn("content-type", hdrs)
                else:
                    self.assertEqual(hdrs.get("content-type"), "application/json")
                    self.assertEqual(json.loads(data), want)
        status, _, data = self.call("POST", "/api/operations/abc/cancel")
        self.assertEqual((status, data), (404, b'can not parse "abc" to a u64'))
        status, _, data = self.call("POST", "/api/operations/18446744073709551616/cancel")
        self.assertEqual(status, 404)
        self.assertEqual(self.call("GET", "/api/panel/left/view")[0], 404)

    def test_viewer_request_reaches_the_event_socket(self):
        ws = EventSocket(self.server.port)
        try:
            greeting = [ws.next_event() for _ in range(3)]
            self.assertEqual([e["event"] for e in greeting],
                             ["terminal_state", "terminal_state", "terminal_expanded"])
            self.assertEqual(self.json("POST", "/api/panel/right/view",
                                       {"path": "/srv/a \"b\".txt"}), (200, OK))
            seen = ws.events_until(lambda e: e["event"] == "open_viewer")
            self.assertEqual(seen[-1], {"event": "open_viewer", "mode": "view",
                                        "path": "/srv/a \"b\".txt", "side": "right"})
            self.assertEqual(self.json("POST", "/api/panel/left/view",
                                       {"path": "/e", "mode": "edit"}), (200, OK))
            seen = ws.events_until(lambda e: e["event"] == "open_viewer")
            self.assertEqual(seen[-1], {"event": "open_viewer", "mode": "edit", "path": "/e",
                                        "side": "left"})
        finally:
            ws.close()


if __name__ == "__main__":
    unittest.main()
