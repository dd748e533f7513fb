"""Enter a 100,000-entry folder through the API and wait for its panel_updated event."""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
os.environ["OMBREL_BIN"] = sys.argv[1]
from files_tools import EventSocket  # noqa: E402
from harness import Server  # noqa: E402

ENTRIES = int(os.environ.get("ENTRIES", "100000"))
ROUNDS = int(os.environ.get("ROUNDS", "9"))


def main():
    floor_bin = sys.argv[2]
    with Server() as s:
        big = os.path.join(s.home, "big")
        os.mkdir(big)
        for i in range(ENTRIES):
            open(os.path.join(big, f"file-{i:06d}.txt"), "w").close()
        s.json("POST", "/api/panel/left/activate", {"key": "home"})
        ws = EventSocket(s.port)
        for _ in range(3):
            ws.next_event()
        times = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            s.json("POST", "/api/panel/left/enter", {"name": "big"})
            while True:
                message = ws.next_message()
                arrived = time.perf_counter()
                # The client's own parse is not the server's time.
                ev = json.loads(message)
                if ev.get("event") == "panel_updated" and ev["state"]["path"].endswith("/big"):
                    break
            times.append((arrived - start) * 1000)
            s.json("POST", "/api/panel/left/up")
            while ws.next_event().get("event") != "panel_updated":
                pass
        ws.close()
        enter_ms = statistics.median(times)
    tmp = tempfile.mkdtemp(prefix="ombrel-floor-")
    try:
        out = subprocess.run([floor_bin, tmp, str(ENTRIES), "11"], capture_output=True, text=True,
                             check=True).stdout
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    floor_ms = float(re.search(r"readdir\+fstatat median: ([0-9.]+) ms", out).group(1))
    print(f"entries: {ENTRIES}, rounds: {ROUNDS}")
    print(f"enter -> panel_updated median: {enter_ms:.1f} ms")
    print(f"readdir+fstatat floor median:   {floor_ms:.1f} ms")
    print(f"ratio: {enter_ms / floor_ms:.2f} (target <= 2)")


if __name__ == "__main__":
    main()
