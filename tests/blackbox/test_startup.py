import os
import signal
import socket
import stat
import unittest

from harness import Server, free_port


class StartupTest(unittest.TestCase):
    def test_port_argument_rules(self):
        # Each invalid argument falls back to 8090; only the first argument counts.
        for args in (["+{p}"], ["000{p}"], ["{p}", "9090"]):
            port = free_port()
            argv = [a.format(p=port) for a in args]
            with self.subTest(argv=argv):
                with Server(port=port, args=argv) as s:
                    status, _ = s.json("GET", "/api/panel/left/state")
                    self.assertEqual(status, 200)

    def test_start_up_line_and_api_lines(self):
        with Server() as s:
            s.wait_line(f"[API] Web UI available at http://127.0.0.1:{s.port}/")
            s.wait_line(f"[API] REST API listening on http://127.0.0.1:{s.port}/api/")

    def test_settings_file_is_owner_only(self):
        with Server() as s:
            status, _ = s.json("POST", "/api/settings", {"ui.theme_index": 1})
            self.assertEqual(status, 200)
            path = os.path.join(s.home, ".config", "ombrel.conf")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_bind_failure_exits_one_after_start_up_line(self):
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen()
            port = blocker.getsockname()[1]
            s = Server(port=port).start()
            try:
                s.wait_line(f"[API] Failed to bind port {port}:")
                self.assertEqual(s.proc.wait(timeout=20), 1)
                s.wait_line(f"http://127.0.0.1:{port}")
            finally:
                s.stop()

    def test_signal_stop_exits_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                s = Server().start().wait_ready()
                self.assertEqual(s.stop(sig), 0)

    def test_first_listing_reaches_the_panel_state(self):
        with Server() as s:
            status, state = s.json("GET", "/api/panel/left/state")
            self.assertEqual(status, 200)
            self.assertEqual(state["path"], "/")
            self.assertEqual(state["view_mode"], "list")
            self.assertTrue(any(e["name"] == "tmp" for e in state["entries"]))


if __name__ == "__main__":
    unittest.main()
