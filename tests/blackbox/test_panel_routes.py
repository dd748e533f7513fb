import json
import os
import socket
import unittest

from files_tools import EventSocket
from harness import Server


def raw_request(port, head):
    """Sends a hand-written request head; returns the status line and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head_part, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head_part.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    return head_part.split(b"\r\n", 1)[0].decode(), body


class PanelRoutesTest(unittest.TestCase):
    def test_event_socket_greets_then_follows_an_enter(self):
        with Server() as s:
            os.makedirs(os.path.join(s.home, "docs", "inner"))
            ws = EventSocket(s.port)
            greeting = [ws.next_event() for _ in range(3)]
            self.assertEqual(greeting, [
                {"event": "terminal_state", "side": "left", "open": False},
                {"event": "terminal_state", "side": "right", "open": False},
                {"event": "terminal_expanded", "side": "", "expanded": False},
            ])
            self.assertEqual(s.json("POST", "/api/panel/left/activate", {"key": "home"}),
                             (200, {"ok": True}))
            self.assertEqual(s.json("POST", "/api/panel/left/enter", {"name": "docs"}),
                             (200, {"ok": True}))
            events = ws.events_until(lambda e: e.get("event") == "panel_updated"
                                     and e["state"]["path"].endswith("/docs"))
            state = events[-1]["state"]
            self.assertEqual(events[-1]["side"], "left")
            self.assertEqual(list(state), sorted(state))  # value form: keys ascending
            self.assertEqual([e["name"] for e in state["entries"]], ["inner"])
            ws.close()

            # The state route answers the text form: declared order.
            status, headers, body = s.request("GET", "/api/panel/left/state")
            self.assertEqual(headers["content-type"], "application/json")
            # `selected` is left out: nothing was entered from docs yet.
            self.assertEqual(list(json.loads(body)), ["levels", "path", "entries", "showing_selector",
                                                      "view_mode", "tabs", "active_tab"])

    def test_navigation_answers_its_listing_failure(self):
        with Server() as s:
            before = s.json("GET", "/api/panel/right/state")[1]
            self.assertEqual(s.json("POST", "/api/panel/right/enter", {"name": "no such folder"}),
                             (500, {"error": "No such file or directory (os error 2)"}))
            self.assertEqual(s.json("GET", "/api/panel/right/state")[1]["path"], before["path"])
            # Nothing to go to is no failure.
            for path, body in [("/api/panel/right/up", None), ("/api/panel/right/back", None),
                               ("/api/panel/right/forward", None),
                               ("/api/panel/right/breadcrumb", {"level": 9})]:
                with self.subTest(path=path):
                    self.assertEqual(s.json("POST", path, body), (200, {"ok": True}))
            status, body = s.json("POST", "/api/panel/right/activate", {"key": "ROOT"})
            self.assertEqual((status, body), (500, {"error": "unknown source key: ROOT"}))

    def test_refusals(self):
        with Server() as s:
            cases = [
                ("POST", "/api/panel/middle/enter", {"name": "x"}, {}, 404),
                ("POST", "/api/panel/middle/activate", {"key": "root"}, {}, 400),
                ("POST", "/api/panel/left/enter", b"{", {"Content-Type": "application/json"}, 400),
                ("POST", "/api/panel/left/enter", b'{"name":"x"}', {"Content-Type": "text/plain"}, 400),
                ("GET", "/api/nothing-here", None, {}, 404),
                ("DELETE", "/api/panel/left/state", None, {}, 404),
            ]
            for method, path, body, headers, want in cases:
                with self.subTest(method=method, path=path, body=body):
                    status, _, _ = s.request(method, path, body, headers)
                    self.assertEqual(status, want)
            status, body = s.json("POST", "/api/panel/middle/activate", {"key": "root"})
            self.assertEqual(body, {"error": "unknown side: middle"})

    def test_guard_refuses_foreign_pages(self):
        with Server() as s:
            p = s.port
            cases = [
                (f"Host: 127.0.0.1:{p}", "200"),
                (f"Host: localhost:{p}", "200"),
                (f"Host: LOCALHOST:{p}", "200"),
                (f"Host: [::1]:{p}", "200"),
                (f"Host: evil.example:{p}", "403"),
                (f"Host: 127.0.0.1:{p}\r\nOrigin: http://evil.example", "403"),
                (f"Host: 127.0.0.1:{p}\r\nOrigin: null", "403"),
                (f"Host: 127.0.0.1:{p}\r\nOrigin: http://localhost:{p}", "200"),
                (f"Host: 127.0.0.1:{p}\r\nSec-Fetch-Site: cross-site", "403"),
                (f"Host: 127.0.0.1:{p}\r\nSec-Fetch-Site: same-origin", "200"),
            ]
            for headers, want in cases:
                with self.subTest(headers=headers):
                    status, body = raw_request(
                        p, f"GET /api/panel/left/state HTTP/1.1\r\n{headers}\r\nConnection: close\r\n\r\n")
                    self.assertIn(f" {want} ", status + " ")
                    if want == "403":
                        self.assertEqual(body, b"forbidden")
            # A WebSocket upgrade from a foreign page is refused before it starts.
            status, _ = raw_request(
                p, f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: http://evil.example\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            self.assertIn(" 403 ", status + " ")


if __name__ == "__main__":
    unittest.main()
