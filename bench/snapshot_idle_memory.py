#!/usr/bin/env python3
"""Resident memory of the real executable before and after agents snapshots:
what a snapshot leaves behind once its reply has been sent.

  bench/snapshot_idle_memory.py [--build build] [--bursts 6] [--burst 10] [--wait 10]

Makes the store of bench/agents_snapshot_bridge.py (100 tasks with three
runs each, every run at its caps), starts the application on it, lets it
settle and reads its resident memory (the start value). Then one
`phase_seven_refresh_agents`, and the resident memory right after and the
given seconds later; then bursts of concurrent snapshots, each after a write
to every run through another connection (so that no kept text can be
answered again), with the resident memory the given seconds after each
burst. Reports each figure against the start value, with the load average.
"""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agents_snapshot_bridge import concurrent_calls, make_store, reply_bytes, touch_every_run  # noqa: E402
from hostile_load import App, settle  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--bursts", type=int, default=6)
    parser.add_argument("--burst", type=int, default=10)
    parser.add_argument("--wait", type=float, default=10)
    args = parser.parse_args()

    data, _, _ = make_store(args.build)
    database = os.path.join(data, "quillmarrow.sqlite")
    app = App(args.build, environment={"QUILLMARROW_DATA_DIR": data})
    try:
        time.sleep(3)
        start = settle(app, 10)["rss_mb"]
        print("load %.1f %.1f %.1f" % os.getloadavg())
        print("start rss %.1f MB" % start)
        size = reply_bytes(app)
        after = app.status()
        time.sleep(args.wait)
        later = app.status()
        print("one snapshot (%.1f MB reply): rss right after %.1f MB (peak %.1f), %.0f s later %.1f MB: %+.1f MB" %
              (size / 1e6, after["rss_mb"], after["peak_mb"], args.wait, later["rss_mb"], later["rss_mb"] - start))
        figures = []
        for burst in range(args.bursts):
            touch_every_run(database)
            concurrent_calls(app, args.burst)
            time.sleep(args.wait)
            figures.append(app.status()["rss_mb"])
        print("%d bursts of %d: rss %.0f s after each: %s MB; peak %.1f MB; largest over start %+.1f MB" %
              (args.bursts, args.burst, args.wait, ", ".join("%.1f" % f for f in figures), app.status()["peak_mb"],
               max(figures) - start))
        print("load %.1f %.1f %.1f" % os.getloadavg())
    finally:
        app.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
