#!/usr/bin/env python3
"""Resident memory of the application idle, and with 10 agent runs streaming
output, measured on the real executable from /proc/<pid>/status.

  bench/run_memory.py [--build build] [--minutes 10] [--runs 10]

Starts the application on a fresh data folder with bench/streaming-agent as
`claude` on its PATH, waits until it settles and reads its resident memory
(idle); then creates one task per run on a fresh git repository, each
starting one streaming agent (about 120 lines a second each), and samples
resident memory every 10 seconds for the given minutes. Reports the idle
figure, the application's CPU use meanwhile (in cores), the figure at
minute 2 and at the end, the largest sample, the growth between minute 2
and the end, the rows the runs keep in the store, and the timeline's size.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import App, settle  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    world = tempfile.mkdtemp(prefix="qm-memory-")
    bin_dir = os.path.join(world, "bin")
    os.makedirs(bin_dir)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "streaming-agent"),
                os.path.join(bin_dir, "claude"))
    repo = os.path.join(world, "repo")
    os.makedirs(repo)
    git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
    subprocess.run(git + ["init", "-q", "-b", "main"], cwd=repo, check=True)
    subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "first"], cwd=repo, check=True)

    app = App(args.build, environment={"PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin"})
    try:
        time.sleep(5)
        idle = settle(app)
        status, reply = app.call("phase_five_create_workspace",
                                 {"name": "Memory", "path": repo, "terminals": ["bash"], "initializeGit": False})
        if status != 200:
            raise SystemExit("no workspace: %s" % reply)
        workspace = reply["workspace"]["id"]
        for i in range(args.runs):
            status, reply = app.call("phase_seven_create_task",
                                     {"workspaceId": workspace, "prompt": "Keep the tests green %d" % i,
                                      "agents": ["claude"]})
            if status != 200:
                raise SystemExit("no task: %s" % reply)
        started = time.time()
        cpu_started = app.cpu_seconds()
        samples = []
        while time.time() - started < args.minutes * 60:
            time.sleep(10)
            samples.append((round((time.time() - started) / 60, 2), app.status()))
        cores = (app.cpu_seconds() - cpu_started) / (time.time() - started)
        at_two = next((s for m, s in samples if m >= 2), samples[-1][1])
        end = samples[-1][1]
        database = sqlite3.connect(os.path.join(app.data, "quillmarrow.sqlite"))
        rows = database.execute(
            "SELECT (SELECT COUNT(*) FROM run_output), (SELECT COALESCE(SUM(length(CAST(text AS BLOB))), 0) "
            "FROM run_output), (SELECT COUNT(*) FROM agent_run_events), (SELECT COUNT(*) FROM events), "
            "(SELECT COUNT(*) FROM agent_runs WHERE status = 'running')").fetchone()
        database.close()
        print(json.dumps({
            "runs": args.runs, "minutes": args.minutes,
            "idle_rss_mb": round(idle["rss_mb"], 1),
            "rss_mb_at_minute_2": round(at_two["rss_mb"], 1),
            "rss_mb_at_end": round(end["rss_mb"], 1),
            "largest_rss_mb": round(max(s["rss_mb"] for _, s in samples), 1),
            "growth_minute_2_to_end_mb": round(end["rss_mb"] - at_two["rss_mb"], 1),
            "threads_at_end": end["threads"],
            "cpu_cores": round(cores, 3), "load_average": [round(l, 1) for l in os.getloadavg()],
            "stored": {"output_chunks": rows[0], "output_bytes": rows[1], "run_events": rows[2],
                       "timeline_events": rows[3], "running_runs": rows[4]},
            "samples": [(m, round(s["rss_mb"], 1)) for m, s in samples],
        }))
    finally:
        app.stop()
        shutil.rmtree(world, ignore_errors=True)
        shutil.rmtree(app.data, ignore_errors=True)


if __name__ == "__main__":
    main()
