#!/usr/bin/env python3
"""Starts killed mid-work, on the real executable: how often a write strays
onto a reading connection of the store.

  bench/killed_starts.py [--build build] [--cycles 100] [--seconds 1.5] [--clients 4]

One data folder, a git repository with a workspace on it, and
bench/streaming-run-agent as `claude` on the PATH, all kept across the
cycles. Each cycle starts the application on that folder, starts a task
run by the fake agent, and has N bridge clients call in turn for the given
seconds: page and whole snapshots, a workspace created on a fresh folder,
renamed and brought to the front, a folder listing and the runtime
preferences updated; then the application and what it started get SIGKILL,
and the next start recovers what the kill left. At the end it counts, in
every log line the starts wrote, those that tell of a write refused by a
reading connection (SQLite's read-only failure: "readonly", code 8) and
those that tell of a read moved to another connection than its own, and
prints each such line. The goal is 0 of each.
"""

import argparse
import os
import re
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stored_work_load import World, bridge_call  # noqa: E402
from streaming_answers import cycling_clients, workspace_call  # noqa: E402

READ_ONLY = re.compile(r"readonly|read-only database|\(code 8[,)]", re.IGNORECASE)
MOVED = re.compile(r"(reading|writing|its one) connection", re.IGNORECASE)
# "snapshot" is the page's form.
CYCLE = ["snapshot", "create", "snapshot", "rename", "whole", "activate", "snapshot", "list", "preferences",
         "snapshot"]


def descendants(pid):
    """The processes below `pid`, found through each process's parent."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, of in parents.items() if of == parent]
        found += children
        frontier += children
    return found


def kill_all(app):
    below = descendants(app.pid)
    os.kill(app.pid, signal.SIGKILL)
    app.process.wait()
    for pid in below:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    # The data folder is the world's and kept; these are the instance's own.
    shutil.rmtree(app.data, ignore_errors=True)
    shutil.rmtree(app.world, ignore_errors=True)


def workload(app, world, cycle, clients, seconds, preferences):
    """Calls until the time is up; the calls that did not answer 200, by kind."""
    failures = {}

    def call(connection, kind, index, n):
        if kind == "whole":
            return bridge_call(app, connection, "phase_five_snapshot", {}, False)
        if kind == "create":
            folder = os.path.join(world.root, "folders", "c%d-%d-%d" % (cycle, index, n))
            os.makedirs(folder)
            return bridge_call(app, connection, "phase_five_create_workspace",
                               {"name": "W %d %d" % (cycle, n), "path": folder, "terminals": ["bash"],
                                "initializeGit": False}, True)
        return workspace_call(app, world, connection, kind, "Bench %d %d" % (cycle, n % 7), preferences)

    def note(kind, elapsed, failed):
        if failed:
            failures[kind] = failures.get(kind, 0) + 1

    cycling_clients(app, clients, seconds, CYCLE, call, note)
    return failures


def log_lines(folder):
    for directory, _, files in os.walk(folder):
        for name in sorted(files):
            with open(os.path.join(directory, name), errors="replace") as log:
                yield from log


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=1.5)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()

    world = World(args.build)
    state = os.path.join(world.root, "state")
    failures, tasks = {}, 0
    try:
        for cycle in range(args.cycles):
            app = world.start(XDG_STATE_HOME=state, STREAM_RATE="300")
            try:
                status, snapshot = app.call("phase_five_snapshot", {})
                if status != 200:
                    raise SystemExit("cycle %d: no snapshot: %s" % (cycle, snapshot))
                status, _ = app.call("phase_seven_create_task", {"workspaceId": world.workspace,
                                                                 "prompt": "Stream %d" % cycle,
                                                                 "agents": ["claude"]})
                tasks += status == 200
                for kind, count in workload(app, world, cycle, args.clients, args.seconds,
                                            snapshot["preferences"]).items():
                    failures[kind] = failures.get(kind, 0) + count
            finally:
                kill_all(app)
        read_only, moved, lines = [], [], 0
        for line in log_lines(state):
            lines += 1
            if READ_ONLY.search(line):
                read_only.append(line.rstrip())
            elif MOVED.search(line):
                moved.append(line.rstrip())
        print("%d starts killed after %.1f s of %d clients each; %d streaming tasks started; %d log lines" %
              (args.cycles, args.seconds, args.clients, tasks, lines))
        print("calls that did not answer 200, by kind: %s" % (failures or "none"))
        print("writes refused by a reading connection (read-only): %d" % len(read_only))
        print("reads moved to another connection: %d" % len(moved))
        for line in read_only + moved:
            print("  " + line)
    finally:
        world.remove()


if __name__ == "__main__":
    main()
