#!/usr/bin/env python3
"""Time to the start line beside a large store, against a small home.

  bench/large_store_start.py [--build build] [--store /tmp/qm-large-store]
                             [--rounds 5] [--cold-rounds 3] [--events 1000000]

The large store is built once (it takes minutes) and kept in --store for
later runs: the real executable makes the current schema in a fresh data
folder, then 500 workspaces and --events timeline events (about 700 MB with
the default count) are written into it with Python's sqlite3 (the search
index of the timeline stays empty). The small home
is a data folder that the executable has started in once.

Each round starts the headless executable on each folder in turn and takes
the time from starting the process to its start line ("Quillmarrow is
running at"), then ends it. Cold rounds drop the page cache before each
start (echo 3 > /proc/sys/vm/drop_caches, root only; skipped otherwise).
The ratio is large over small, both from the same run.
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_start import stop, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKSPACES = 500


def start(executable, data, home):
    env = dict(os.environ)
    env.update({
        "QUILLMARROW_DATA_DIR": data,
        "QUILLMARROW_HEADLESS": "1",
        "HOME": home,
        "XDG_STATE_HOME": os.path.join(home, "state"),
    })
    began = time.monotonic()
    process = subprocess.Popen([executable], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return process, began


def start_line_ms(executable, data, home):
    process, began = start(executable, data, home)
    try:
        return (wait_for(process, process.stdout, rb"Quillmarrow is running at", timeout=600) - began) * 1000
    finally:
        stop(process)


def make_schema(executable, data, home):
    os.makedirs(data, exist_ok=True)
    start_line_ms(executable, data, home)


def fill(database, events):
    db = sqlite3.connect(database)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = OFF")
    with db:
        db.executemany(
            "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
            "VALUES (?, ?, ?, 'main', 'c', '2026-01-01T00:00:00.000Z')",
            ((f"w{w}", f"/work/w{w}", f"Workspace {w}") for w in range(WORKSPACES)))
    # The timeline's search and revision triggers are put back after the
    # rows: row by row they would take the better part of an hour. The file
    # is as large either way; only the search index stays empty.
    triggers = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'events'").fetchall()
    for name, _ in triggers:
        db.execute(f'DROP TRIGGER "{name}"')
    payload = '{"runId":"r%d","status":"completed","summary":"%s","files":["src/a.c","src/b.c"]}'
    filler = "a run finished and left its files changed " * 10
    batch = 50_000
    for first in range(0, events, batch):
        rows = ((f"event-{i}", f"w{i % WORKSPACES}", i, "2026-01-01T00:00:00.000Z", "run.completed", "agent",
                 f"Run {i} finished", payload % (i, filler)) for i in range(first, min(events, first + batch)))
        with db:
            db.executemany(
                "INSERT INTO events (id, workspace_id, sequence, occurred_at, type, source, summary, payload_json) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
        print(f"  {min(events, first + batch)} events", file=sys.stderr, flush=True)
    with db:
        for _, sql in triggers:
            db.execute(sql)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as control:
            control.write("3\n")
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--store", default="/tmp/qm-large-store")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cold-rounds", type=int, default=3)
    parser.add_argument("--events", type=int, default=1_000_000)
    args = parser.parse_args()

    executable = os.path.join(args.build, "src", "app", "quillmarrow")
    home = tempfile.mkdtemp(prefix="qm-large-store-home-")
    small = tempfile.mkdtemp(prefix="qm-small-store-")
    large = os.path.join(args.store, "data")
    database = os.path.join(large, "quillmarrow.sqlite")
    try:
        if not os.path.exists(os.path.join(args.store, "complete")):
            print(f"building the large store in {args.store} …", file=sys.stderr)
            shutil.rmtree(args.store, ignore_errors=True)
            make_schema(executable, large, home)
            fill(database, args.events)
            open(os.path.join(args.store, "complete"), "w").close()
        make_schema(executable, small, home)
        size = os.path.getsize(database) / 1e6

        # The two folders take turns, so that the machine's other load falls
        # on both alike.
        folders = (("small", small), ("large", large))
        figures = {(state, label): [] for state in ("warm", "cold") for label, _ in folders}
        for _, data in folders:
            start_line_ms(executable, data, home)  # warms the caches
        for _ in range(args.rounds):
            for label, data in folders:
                figures[("warm", label)].append(start_line_ms(executable, data, home))
        cold = drop_caches()
        for _ in range(args.cold_rounds if cold else 0):
            for label, data in folders:
                drop_caches()
                figures[("cold", label)].append(start_line_ms(executable, data, home))

        print(f"large store: {size:.0f} MB ({WORKSPACES} workspaces, {args.events} events)")
        for state in ("warm", "cold"):
            if not figures[(state, "large")]:
                print(f"{state}: skipped (the page cache can only be dropped as root)")
                continue
            small_ms = statistics.median(figures[(state, "small")])
            large_ms = statistics.median(figures[(state, "large")])
            print(f"{state}: start line small home median {small_ms:.0f} ms "
                  f"(min {min(figures[(state, 'small')]):.0f}, max {max(figures[(state, 'small')]):.0f}), "
                  f"large store median {large_ms:.0f} ms "
                  f"(min {min(figures[(state, 'large')]):.0f}, max {max(figures[(state, 'large')]):.0f}), "
                  f"ratio {large_ms / small_ms:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(small, ignore_errors=True)


if __name__ == "__main__":
    main()
