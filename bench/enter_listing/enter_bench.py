"""Entering big folders through the API, measured against baselines taken in the same run.

1. Time from POST enter to the folder's complete panel_updated event, for 100,000 and 10,000
   files, against the readdir+fstatat floor of the same number of files (local_list_bench).
2. p99 of GET /api/panel/right/state while the left panel keeps entering and leaving the
   100,000-file folder, against the same requests on an idle server.
3. Resident memory 5 s after entering and leaving the 100,000-file folder once, against the
   idle server's.
4. p99 of the same requests while a 640 MiB member of a small zip is copied out, again and
   again, from the left panel into a folder.
5. Resident memory after 30 visits (enter, up) of the 100,000-file folder, against after the
   first visit, on a fresh server.
6. Resident memory and the spool files kept in TMPDIR after 100 visits of a 200 MiB tar
   nested in a small zip, against after the first visit.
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

MIB = 1024 * 1024

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
os.environ["OMBREL_BIN"] = sys.argv[1]
from files_tools import EventSocket, rss_kib  # noqa: E402
from harness import Server  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "9"))
FOLDER_VISITS = int(os.environ.get("FOLDER_VISITS", "30"))
NESTED_VISITS = int(os.environ.get("NESTED_VISITS", "100"))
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


class SpoolServer(Server):
    """Spools into a folder of its own, where the bench can see what the server keeps."""

    def __init__(self, tmpdir, **kwargs):
        super().__init__(**kwargs)
        self.tmpdir = tmpdir

    def env(self):
        env = super().env()
        env["TMPDIR"] = self.tmpdir
        return env


def spool_bytes(pid, tmpdir):
    """Bytes of the files the process holds open in `tmpdir` (unnamed spool files included)."""
    total = 0
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).startswith(tmpdir + "/"):
                total += os.stat(os.path.join(fd_dir, fd)).st_size
        except OSError:
            pass
    return total


def repeated_visits(big_home):
    """(RSS after the first visit, after FOLDER_VISITS) of the big folder, in KiB."""
    with Server(home=big_home) as s:
        s.json("POST", "/api/panel/left/activate", {"key": "home"})

        def visit():
            s.json("POST", "/api/panel/left/enter", {"name": "big"})
            s.json("POST", "/api/panel/left/up")

        visit()
        time.sleep(2)
        first = rss_kib(s.proc.pid)
        for _ in range(FOLDER_VISITS - 1):
            visit()
        time.sleep(2)
        return first, rss_kib(s.proc.pid)


def nested_visits():
    """(RSS, spool bytes) after the first visit and after NESTED_VISITS of a 200 MiB tar inside
    a small zip."""
    tmpdir = tempfile.mkdtemp(prefix="ombrel-bench-spool-")
    try:
        with SpoolServer(tmpdir) as s:
            subprocess.run("truncate -s 200M zeros && tar -cf inner.tar zeros && rm zeros && "
                           "zip -q9 outer.zip inner.tar && rm inner.tar",
                           shell=True, cwd=s.home, check=True)
            s.json("POST", "/api/panel/left/activate", {"key": "home"})

            def visit():
                for name in ("outer.zip", "inner.tar"):
                    s.json("POST", "/api/panel/left/enter", {"name": name})
                s.json("POST", "/api/panel/left/up")
                s.json("POST", "/api/panel/left/up")

            visit()
            time.sleep(2)
            first = (rss_kib(s.proc.pid), spool_bytes(s.proc.pid, tmpdir))
            for _ in range(NESTED_VISITS - 1):
                visit()
            time.sleep(2)
            size = os.path.getsize(os.path.join(s.home, "outer.zip"))
            return first, (rss_kib(s.proc.pid), spool_bytes(s.proc.pid, tmpdir)), size
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)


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

    big_home = tempfile.mkdtemp(prefix="ombrel-bench-home-")
    try:
        make_folder(big_home, "big", 100_000)
        visits_first, visits_last = repeated_visits(big_home)
    finally:
        shutil.rmtree(big_home, ignore_errors=True)
    nested_first, nested_last, outer_size = nested_visits()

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
    print(f"RSS 5 s after {entered[0] + 2 * ROUNDS + 1} more visits: {churned_rss / 1024:.1f} MiB, "
          f"growth over idle {(churned_rss - idle_rss) / 1024:.1f} MiB")
    print(f"RSS after {FOLDER_VISITS} visits of the 100,000-file folder: "
          f"{visits_last / 1024:.1f} MiB, after the first {visits_first / 1024:.1f} MiB, growth "
          f"{(visits_last - visits_first) / 1024:+.1f} MiB (target <= +64 MiB)")
    print(f"after {NESTED_VISITS} visits of a 200 MiB tar in a {outer_size / 1024:.0f} KiB zip: "
          f"RSS {nested_last[0] / 1024:.1f} MiB, after the first {nested_first[0] / 1024:.1f} MiB, "
          f"growth {(nested_last[0] - nested_first[0]) / 1024:+.1f} MiB (target <= +64 MiB); "
          f"spool held {nested_last[1] / MIB:.0f} MiB, after the first {nested_first[1] / MIB:.0f} "
          f"MiB")


if __name__ == "__main__":
    main()
