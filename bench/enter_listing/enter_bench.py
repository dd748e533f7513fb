"""Entering big folders through the API, measured against baselines taken in the same run.

1. Time from POST enter to the folder's complete panel_updated event, for 100,000 and 10,000
   files, against the readdir+fstatat floor of the same number of files (local_list_bench).
2. p99 of GET /api/panel/right/state while the left panel keeps entering and leaving the
   100,000-file folder, against the same requests on an idle server.
3. Resident memory 5 s after entering and leaving the 100,000-file folder once, against the
   idle server's.
4. p99 of the same requests while a 640 MiB member of a small zip is copied out, again and
   again, from the left panel into a folder.
"""

import http.client
import json
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
os.environ["OMBREL_BIN"] = sys.argv[1]
from files_tools import EventSocket  # noqa: E402
from harness import Server  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "9"))
PROBE_SECONDS = float(os.environ.get("PROBE_SECONDS", "8"))


def make_folder(home, name, entries):
    folder = os.path.join(home, name)
    os.mkdir(folder)
    for i in range(entries):
        open(os.path.join(folder, f"file-{i:06d}.txt"), "w").close()


def wait_state(ws, suffix):
    """Reads events until the left panel's state shows a path ending with `suffix`."""
    while True:
        message = ws.next_message()
        arrived = time.perf_counter()
        ev = json.loads(message)  # the client's own parse is not the server's time
        if (ev.get("event") == "panel_updated" and ev.get("side") == "left"
                and ev["state"]["path"].endswith(suffix)):
            return arrived


def enter_times(s, ws, name, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        s.json("POST", "/api/panel/left/enter", {"name": name})
        times.append((wait_state(ws, "/" + name) - start) * 1000)
        s.json("POST", "/api/panel/left/up")
        wait_state(ws, os.path.basename(s.home))
    return times


def churn(port, home, stop, entered):
    ws = EventSocket(port)
    server = Server(port=port, home=home)  # only its request helpers: nothing is started
    while not stop.is_set():
        server.json("POST", "/api/panel/left/enter", {"name": "big"})
        wait_state(ws, "/big")
        server.json("POST", "/api/panel/left/up")
        wait_state(ws, os.path.basename(home))
        entered.value += 1
    ws.close()


def floor_ms(floor_bin, entries):
    tmp = tempfile.mkdtemp(prefix="ombrel-floor-")
    try:
        out = subprocess.run([floor_bin, tmp, str(entries), "11"], capture_output=True, text=True,
                             check=True).stdout
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return float(re.search(r"readdir\+fstatat median: ([0-9.]+) ms", out).group(1))


def state_latencies(port, seconds, interval=0.005):
    """Milliseconds of GET /api/panel/right/state asked every `interval` seconds over one
    keep-alive connection, each counted from when it was due: a request held up behind a
    stalled one counts its wait too."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    out = []
    start = time.perf_counter()
    count = int(seconds / interval)
    for i in range(count):
        due = start + i * interval
        now = time.perf_counter()
        if now < due:
            time.sleep(due - now)
        conn.request("GET", "/api/panel/right/state")
        resp = conn.getresponse()
        resp.read()
        out.append((time.perf_counter() - due) * 1000)
        if resp.status != 200:
            raise AssertionError(f"state answered {resp.status}")
    conn.close()
    return out


def make_bomb(home):
    """A zip of well under 1 MiB holding 640 MiB of zeros."""
    path = os.path.join(home, "bomb.zip")
    zero = bytes(1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("zero.bin", "w", force_zip64=True) as member:
            for _ in range(640):
                member.write(zero)
    return path


def copy_out(s, member, target, stop, copies):
    """Copies the member into the right panel's folder until `stop`, one copy at a time."""
    while not stop.is_set():
        s.json("POST", "/api/panel/right/copy", {"src_side": "left", "paths": [member]})
        while not stop.is_set() and not (os.path.exists(target)
                                          and os.path.getsize(target) == 640 << 20):
            time.sleep(0.02)
        if os.path.exists(target):
            os.remove(target)
            copies[0] += 1


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def main():
    floor_bin = sys.argv[2]
    with Server() as s:
        make_folder(s.home, "big", 100_000)
        make_folder(s.home, "mid", 10_000)
        s.json("POST", "/api/panel/left/activate", {"key": "home"})
        s.json("POST", "/api/panel/right/activate", {"key": "home"})
        ws = EventSocket(s.port)
        time.sleep(1)
        idle_rss = rss_kib(s.proc.pid)
        enter_times(s, ws, "big", 1)
        time.sleep(5)
        left_rss = rss_kib(s.proc.pid)

        ws.close()  # unread, it would fill its queue meanwhile
        idle = state_latencies(s.port, PROBE_SECONDS / 2)
        # The left panel enters and leaves the big folder for as long as the probe runs, from
        # a process of its own: its parsing of the big events must not stall the probe.
        stop = multiprocessing.Event()
        entered = multiprocessing.Value("i", 0)
        worker = multiprocessing.Process(target=churn, args=(s.port, s.home, stop, entered))
        worker.start()
        busy = state_latencies(s.port, PROBE_SECONDS)
        stop.set()
        worker.join()
        entered = [entered.value]
        ws = EventSocket(s.port)

        big = statistics.median(enter_times(s, ws, "big", ROUNDS))
        mid = statistics.median(enter_times(s, ws, "mid", ROUNDS))
        time.sleep(5)
        churned_rss = rss_kib(s.proc.pid)
        ws.close()

        bomb = make_bomb(s.home)
        out = os.path.join(s.home, "out")
        os.mkdir(out)
        s.json("POST", "/api/panel/left/enter", {"name": "bomb.zip"})
        s.json("POST", "/api/panel/right/enter", {"name": "out"})
        stop_copy = threading.Event()
        copies = [0]
        copier = threading.Thread(target=copy_out, args=(s, os.path.join(bomb, "zero.bin"),
                                                         os.path.join(out, "zero.bin"),
                                                         stop_copy, copies))
        copier.start()
        copying = state_latencies(s.port, PROBE_SECONDS)
        stop_copy.set()
        copier.join()

    big_floor = floor_ms(floor_bin, 100_000)
    mid_floor = floor_ms(floor_bin, 10_000)
    print(f"rounds: {ROUNDS}")
    print(f"enter 100,000 -> panel_updated median: {big:.1f} ms, floor {big_floor:.1f} ms, "
          f"ratio {big / big_floor:.2f} (target <= 1.4)")
    print(f"enter 10,000  -> panel_updated median: {mid:.1f} ms, floor {mid_floor:.1f} ms, "
          f"ratio {mid / mid_floor:.2f} (target <= 1.6)")
    print(f"GET right state every 5 ms, p99 idle: {p99(idle):.2f} ms (max {max(idle):.1f}); while "
          f"the left panel enters 100,000 files ({entered[0]} times): {p99(busy):.2f} ms "
          f"(max {max(busy):.1f}) (target < 20 ms)")
    print(f"RSS idle {idle_rss / 1024:.1f} MiB; 5 s after leaving the 100,000-file folder "
          f"{left_rss / 1024:.1f} MiB, growth {(left_rss - idle_rss) / 1024:.1f} MiB "
          f"(target < 32 MiB)")
    print(f"GET right state every 5 ms while a 640 MiB zip member is copied out "
          f"({copies[0]} copies): p99 {p99(copying):.2f} ms (max {max(copying):.1f}) "
          f"(target < 20 ms)")
    # Back/forward history keeps every listing it recorded, so this grows with the visits.
    print(f"RSS 5 s after {entered[0] + 2 * ROUNDS + 1} more visits: {churned_rss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
