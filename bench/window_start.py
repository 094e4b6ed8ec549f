#!/usr/bin/env python3
"""Start of the window back end and the idle memory of both back ends,
measured on the real executable.

  bench/window_start.py [--build build] [--rounds 5] [--settle 5]

Needs a display: without DISPLAY it runs itself again under
tests/support/with_display.sh (an Xvfb of its own and a session bus).

Window back end, each round on a fresh data folder: the time from starting
the process to the first frame drawn after the main window's page has
loaded (the application reports it on standard error when
QUILLMARROW_REPORT_FIRST_PAINT=1), and to the start line that follows
the setup, then, after `settle` seconds idle, the
resident memory (VmRSS) and proportional set size (Pss, shared pages split
between the processes that map them) of the application together with the
web engine's processes it started. Headless back end: the same idle figures
for the process alone, started with QUILLMARROW_HEADLESS=1, and its time to
the start line.
"""

import argparse
import os
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry))
    found = list(children)
    for child in children:
        found.extend(descendants(child))
    return found


def memory_kib(pid, field):
    source = "smaps_rollup" if field == "Pss" else "status"
    try:
        with open(f"/proc/{pid}/{source}") as text:
            for line in text:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(pid, with_children):
    pids = [pid] + (descendants(pid) if with_children else [])
    return (sum(memory_kib(p, "VmRSS") for p in pids) / 1024, sum(memory_kib(p, "Pss") for p in pids) / 1024,
            len(pids))


def start(executable, headless, home):
    data = tempfile.mkdtemp(prefix="qm-window-bench-", dir=home)
    env = dict(os.environ)
    env.update({
        "QUILLMARROW_DATA_DIR": data,
        "QUILLMARROW_HEADLESS": "1" if headless else "0",
        "QUILLMARROW_REPORT_FIRST_PAINT": "1",
        "HOME": home,
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "NO_AT_BRIDGE": "1",
    })
    began = time.monotonic()
    process = subprocess.Popen([executable], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return process, began


def wait_for(process, stream, pattern, timeout=120):
    text = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.05)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            text += chunk
            if re.search(pattern, text):
                return time.monotonic()
    raise RuntimeError(f"no {pattern!r} within {timeout} s: {text[-500:]!r}")


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        wrapper = os.path.join(ROOT, "tests", "support", "with_display.sh")
        os.execv(wrapper, [wrapper, sys.executable] + sys.argv)

    executable = os.path.join(args.build, "src", "app", "quillmarrow")
    home = tempfile.mkdtemp(prefix="qm-window-bench-home-")
    paints, window_lines, headless_lines = [], [], []
    window_rss, window_pss, headless_rss, headless_pss = [], [], [], []
    for _ in range(args.rounds):
        process, began = start(executable, False, home)
        window_lines.append((wait_for(process, process.stdout, rb"Quillmarrow is running at") - began) * 1000)
        painted = wait_for(process, process.stderr, rb"first paint of window `main`")
        paints.append((painted - began) * 1000)
        time.sleep(args.settle)
        rss, pss, count = tree_memory(process.pid, True)
        window_rss.append(rss)
        window_pss.append(pss)
        stop(process)

        process, began = start(executable, True, home)
        headless_lines.append((wait_for(process, process.stdout, rb"Quillmarrow is running at") - began) * 1000)
        time.sleep(args.settle)
        rss, pss, _ = tree_memory(process.pid, False)
        headless_rss.append(rss)
        headless_pss.append(pss)
        stop(process)

    print(f"rounds: {args.rounds}, settle: {args.settle} s, processes of the window back end: {count}")
    print(f"start to first painted main window: median {statistics.median(paints):.0f} ms, "
          f"min {min(paints):.0f} ms, max {max(paints):.0f} ms")
    print(f"start to the start line (setup done): window back end median {statistics.median(window_lines):.0f} ms, "
          f"headless median {statistics.median(headless_lines):.0f} ms")
    print(f"window back end idle, with the web engine's processes: RSS median {statistics.median(window_rss):.1f} MiB, "
          f"PSS median {statistics.median(window_pss):.1f} MiB")
    print(f"headless back end idle: RSS median {statistics.median(headless_rss):.1f} MiB, "
          f"PSS median {statistics.median(headless_pss):.1f} MiB")


if __name__ == "__main__":
    main()
