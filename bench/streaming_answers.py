#!/usr/bin/env python3
"""Answers to many local clients while agent runs stream, on the real
executable, against the same clients with nothing streaming, in one run.

  bench/streaming_answers.py [--build build] [--clients 50] [--seconds 20] [--rate 5000] [--runs 2]

Starts the application on a fresh data folder with bench/streaming-run-agent
as `claude` on its PATH and a workspace on a fresh git repository. Then N
clients, each on its own kept-alive bridge connection, call in a cycle of
ten: six page snapshots (`phase_five_snapshot` with the page's document
header) and one each of bringing the workspace to the front, renaming it,
listing its folder and updating the runtime preferences (the first two and
the last answer the page's snapshot too). One round with nothing streaming;
then the given runs of the fast fake agent print `--rate` lines a second
each and the same round runs again; then the runs are cancelled and the
application left to settle. Reports p50 and p99 per kind and for all the
commands but the snapshot together ("mixed"), the calls that failed or
answered 5xx, the streaming round's figures over the quiet round's, the
load average beside each round, and the resident memory before the runs,
settled after the quiet round, at the end of the streaming round and
settled after them.
"""

import argparse
import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import percentile, settle  # noqa: E402
from stored_work_load import World, bridge_call  # noqa: E402

CYCLE = ["snapshot", "snapshot", "activate", "snapshot", "list", "snapshot", "rename", "snapshot", "preferences",
         "snapshot"]


def workspace_call(app, world, connection, kind, name, preferences):
    """One call of the cycle's kinds on the world's workspace: `name` for a
    rename, `preferences` for an update of them."""
    if kind == "snapshot":
        return bridge_call(app, connection, "phase_five_snapshot", {}, True)
    if kind == "activate":
        return bridge_call(app, connection, "phase_five_activate_workspace", {"workspaceId": world.workspace}, True)
    if kind == "rename":
        return bridge_call(app, connection, "phase_five_rename_workspace",
                           {"workspaceId": world.workspace, "name": name}, True)
    if kind == "list":
        return bridge_call(app, connection, "phase_five_list_workspace_directory",
                           {"workspaceId": world.workspace, "relativePath": ""}, False)
    return bridge_call(app, connection, "phase_ten_update_runtime_preferences", preferences, True)


def cycling_clients(app, clients, seconds, cycle, call, note):
    """N clients, each on its own kept-alive bridge connection, make the
    calls of `cycle` in turn with `call(connection, kind, index, n)` until
    the time is up; each call's kind, time and failure go to `note`, under a
    lock."""
    lock = threading.Lock()
    until = time.monotonic() + seconds

    def client(index):
        connection = app.connection(timeout=120)
        n = index
        while time.monotonic() < until:
            n += 1
            kind = cycle[n % len(cycle)]
            started = time.perf_counter()
            try:
                status, _ = call(connection, kind, index, n)
                failed = status != 200
            except (OSError, http.client.HTTPException):
                failed = True
                connection.close()
                connection = app.connection(timeout=120)
            with lock:
                note(kind, time.perf_counter() - started, failed)
        connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def load_round(app, world, clients, seconds, preferences):
    figures = {kind: [] for kind in set(CYCLE)}
    failures = {kind: 0 for kind in set(CYCLE)}

    def call(connection, kind, index, n):
        return workspace_call(app, world, connection, kind, "Bench %d %d" % (index, n % 7), preferences)

    def note(kind, elapsed, failed):
        figures[kind].append(elapsed)
        failures[kind] += failed

    cycling_clients(app, clients, seconds, CYCLE, call, note)
    figures["mixed"] = [f for kind, values in figures.items() if kind != "snapshot" for f in values]
    failures["mixed"] = sum(v for k, v in failures.items() if k != "snapshot")
    return {kind: {"calls": len(values), "p50_ms": round(percentile(values, 0.50) * 1000, 1),
                   "p99_ms": round(percentile(values, 0.99) * 1000, 1), "failed": failures[kind]}
            for kind, values in figures.items()}


def load_average():
    return [round(figure, 1) for figure in os.getloadavg()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--rate", type=int, default=5000, help="lines a second of each run")
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()

    world = World(args.build)
    app = world.start(STREAM_RATE=str(args.rate))
    try:
        status, snapshot = app.call("phase_five_snapshot", {})
        if status != 200:
            raise SystemExit("no snapshot: %s" % snapshot)
        preferences = snapshot["preferences"]
        time.sleep(3)
        before = settle(app)
        quiet_load = load_average()
        quiet = load_round(app, world, args.clients, args.seconds, preferences)
        # What the clients alone leave: the warm state a start has not made yet.
        time.sleep(5)
        quiet_after = settle(app)

        tasks = []
        for i in range(args.runs):
            status, reply = app.call("phase_seven_create_task", {"workspaceId": world.workspace,
                                                                 "prompt": "Stream %d" % i, "agents": ["claude"]})
            if status != 200:
                raise SystemExit("no streaming task: %s" % reply)
            tasks += [task["id"] for task in reply["tasks"] if task["prompt"] == "Stream %d" % i]
        time.sleep(3)
        streaming_load = load_average()
        streaming = load_round(app, world, args.clients, args.seconds, preferences)
        streaming_load_end = load_average()
        during = app.status()
        for task in tasks:
            status, reply = app.call("phase_seven_cancel_task", {"taskId": task})
            if status != 200:
                raise SystemExit("the streaming task was not cancelled: %s" % reply)
        time.sleep(5)
        after = settle(app)

        def line(name, figures, load):
            print("%-10s load %s" % (name, load))
            for kind in ("snapshot", "mixed", "activate", "rename", "list", "preferences"):
                f = figures[kind]
                print("  %-12s %6d calls  p50 %7.1f ms  p99 %7.1f ms  %d failed" %
                      (kind, f["calls"], f["p50_ms"], f["p99_ms"], f["failed"]))

        print("%d clients, %d s a round; %d runs streaming %d lines/s each in the second" %
              (args.clients, args.seconds, args.runs, args.rate))
        line("quiet", quiet, quiet_load)
        line("streaming", streaming, [streaming_load, streaming_load_end])
        for kind in ("snapshot", "mixed"):
            q, s = quiet[kind], streaming[kind]
            print("  %-8s streaming / quiet: p50 %.2fx  p99 %.2fx (goal: p99 <= 300 ms and <= 2x)" %
                  (kind, s["p50_ms"] / max(q["p50_ms"], 0.1), s["p99_ms"] / max(q["p99_ms"], 0.1)))
        print("resident memory: before %.0f MiB, settled after the quiet round %.0f MiB (%+.1f%%), end of streaming "
              "%.0f MiB (peak %.0f), settled after %.0f MiB (%+.1f%%)" %
              (before["rss_mb"], quiet_after["rss_mb"], (quiet_after["rss_mb"] / before["rss_mb"] - 1) * 100,
               during["rss_mb"], during["peak_mb"], after["rss_mb"], (after["rss_mb"] / before["rss_mb"] - 1) * 100))
        print(json.dumps({"quiet": quiet, "streaming": streaming, "load": [quiet_load, streaming_load,
                                                                           streaming_load_end],
                          "rss_mb": [before["rss_mb"], quiet_after["rss_mb"], during["rss_mb"], after["rss_mb"]]}))
    finally:
        app.stop()
        world.remove()


if __name__ == "__main__":
    main()
