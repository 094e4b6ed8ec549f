#!/usr/bin/env python3
"""Answers beside stored work, on the real executable: the phone's terminal
screen, keystroke, task and summary beside 50 stored runs and beside a large
store against a store without them, and 50 local clients while two runs
stream, with and without one reader of the whole form of the snapshot.

  bench/stored_work_load.py [--build build] [phone|clients|all] [--rounds 400] [--seconds 20] [--clients 50]

phone    four stores running side by side: one holding one small task, one
         with 50 finished runs of 3 MB each (300 output chunks, 500 events)
         beside it, a large one (450 more finished runs of 600 KB each), and
         one with the same 50 runs without output or events; in turn, a
         phone paired with each (TLS on 127.0.0.1) reads a
         workspace terminal (GET /api/terminals/ID), types into it
         (POST .../input), reads the small task (GET /api/tasks/ID) and the
         summary (GET /api/snapshot), each round in another order.
         Medians and their ratios. With a hundred rounds the summary's
         ratio moved by up to a tenth from one run to the next; with four
         hundred (about 40 s) by three hundredths.
clients  the store with the 50 runs; two runs of a fast fake agent print
         2,500 lines a second each; N clients (kept-alive bridge connections)
         read the page's form of the snapshot, every fifth call a workspace
         folder listing instead, for the given seconds; then the same with
         one more client reading the whole form in a loop. p50, p99, calls
         that failed or answered 5xx, the whole-form reads' time and size,
         and the application's resident memory at its peak and after.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import App, percentile  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STORED_RUNS, CHUNKS, CHUNK_BYTES, EVENTS = 50, 300, 10_000, 500
# The large store: this many more runs, each with chunks of this size.
LARGE_RUNS, LARGE_CHUNK_BYTES = 450, 2_000
COMPANION = {"QUILLMARROW_COMPANION_HOST": "127.0.0.1", "QUILLMARROW_COMPANION_PORT": "0",
             "QUILLMARROW_COMPANION_ADDRESSES": "192.168.0.2"}


class World:
    """A data folder, a git repository with a workspace on it, and a PATH on
    which `claude` is the streaming fake agent; removed at the end."""

    def __init__(self, build):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="qm-stored-work-")
        self.data = os.path.join(self.root, "data")
        self.repo = os.path.join(self.root, "repo")
        bin_dir = os.path.join(self.root, "bin")
        for folder in (self.data, self.repo, bin_dir):
            os.makedirs(folder)
        os.symlink(os.path.join(HERE, "streaming-run-agent"), os.path.join(bin_dir, "claude"))
        git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
        subprocess.run(git + ["init", "-q", "-b", "main"], cwd=self.repo, check=True)
        subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "first"], cwd=self.repo, check=True)
        self.environment = dict(COMPANION, QUILLMARROW_DATA_DIR=self.data,
                                PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        app = self.start()
        try:
            status, reply = app.call("phase_five_create_workspace", {"name": "Bench", "path": self.repo,
                                                                     "terminals": ["bash"], "initializeGit": False})
            if status != 200:
                raise SystemExit("no workspace: %s" % reply)
            self.workspace = reply["workspace"]["id"]
            self.terminal = reply["workspace"]["tabs"][0]["terminals"][0]["id"]
        finally:
            app.stop()
        self.task = self.insert_tasks(1, chunks=0, events=0, created="2030-01-01T00:00:00.000Z")[0]

    def start(self, **extra):
        return App(self.build, environment=dict(self.environment, **extra))

    def insert_tasks(self, count, chunks=CHUNKS, events=EVENTS, created=None, chunk_bytes=CHUNK_BYTES):
        """`count` finished tasks of one run each, with their rows."""
        db = sqlite3.connect(os.path.join(self.data, "quillmarrow.sqlite"))
        text = ("compiling crate 42 of 97 ... done in 0.8s " * (chunk_bytes // 43 + 1))[:chunk_bytes]
        ids = []
        with db:
            for t in range(count):
                at = created or "2024-01-01T00:%02d:%02d.000Z" % (t // 60, t % 60)
                task, run = str(uuid.uuid4()), str(uuid.uuid4())
                ids.append(task)
                db.execute("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                           "VALUES (?, ?, 'Fix the failing build', 'completed', ?, ?)",
                           (task, self.workspace, at, at))
                db.execute("INSERT INTO agent_runs (id, task_id, agent, status, branch_name, worktree_path, "
                           "base_commit, model, unread, exit_code, started_at, finished_at) VALUES (?, ?, 'claude', "
                           "'completed', 'quillmarrow/run', '/tmp/worktree', 'abc123', 'sonnet', 0, 0, ?, ?)",
                           (run, task, at, at))
                db.executemany("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) VALUES "
                               "(?, ?, ?, ?, 'stdout', ?)",
                               [(run + "-o%d" % i, run, i, at, text) for i in range(chunks)])
                db.executemany("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, "
                               "turn_id, role, text, payload_json) VALUES (?, ?, ?, ?, 'tool-result', 'item', "
                               "'turn', 'assistant', 'The tests pass now.', '{\"exitCode\":0,\"tool\":\"bash\"}')",
                               [(run + "-e%d" % i, run, i, at) for i in range(events)])
        db.close()
        return ids

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Phone:
    """A phone paired with the running application's companion."""

    def __init__(self, app):
        self.app = app
        status, pairing = app.call("phase_eight_companion_begin_pairing", {})
        match = re.search(r":(\d+)/#pair=([A-Za-z0-9_-]+)&cert=", (pairing or {}).get("pairingUrl") or "")
        if status != 200 or not match:
            raise SystemExit("no pairing URL: %s" % pairing)
        self.port, code = int(match.group(1)), match.group(2)
        certificate = os.path.join(app.world, "companion.pem")
        with open(certificate, "w") as out:
            out.write(ssl.get_server_certificate(("127.0.0.1", self.port)))
        self.context = ssl.create_default_context(cafile=certificate)
        self.token = None
        status, body = self.request("POST", "/api/pair", json.dumps({"pairingToken": code}))
        if status != 201:
            raise SystemExit("pairing failed: %s %s" % (status, body))
        self.token = json.loads(body)["deviceToken"]

    def request(self, method, path, body=None):
        # The companion serves one request a connection.
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=120)
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def timed(self, method, path, body=None, expected=200):
        started = time.perf_counter()
        status, data = self.request(method, path, body)
        elapsed = (time.perf_counter() - started) * 1000
        if status != expected:
            raise SystemExit("%s %s: %s %s" % (method, path, status, data[:200]))
        return elapsed


class PhoneStore:
    """One of the compared stores, running, its workspace started and a phone
    paired with it."""

    def __init__(self, world):
        self.world = world
        self.app = world.start()
        status, reply = self.app.call("phase_six_start_workspace", {"workspaceId": world.workspace})
        if status != 200:
            self.app.stop()
            raise SystemExit("the workspace did not start: %s" % reply)
        self.phone = Phone(self.app)
        self.figures = {"screen": [], "keystroke": [], "task": [], "summary": []}

    def measure(self):
        terminal = "/api/terminals/" + self.world.terminal
        self.figures["screen"].append(self.phone.timed("GET", terminal))
        self.figures["keystroke"].append(self.phone.timed("POST", terminal + "/input",
                                                          json.dumps({"text": "x", "submit": False}), expected=202))
        self.figures["task"].append(self.phone.timed("GET", "/api/tasks/" + self.world.task))
        self.figures["summary"].append(self.phone.timed("GET", "/api/snapshot"))

    def medians(self):
        return {name: statistics.median(values) for name, values in self.figures.items()}


def phone(build, rounds):
    # The stores run side by side and are asked in turn, each round in
    # another order, so that what else the machine does weighs on each alike.
    # The last holds the same 50 runs as the second without their output and
    # events: what the summary costs for its 50 entries, stored work aside.
    worlds = [World(build) for _ in range(4)]
    stores = []
    try:
        worlds[1].insert_tasks(STORED_RUNS)
        worlds[2].insert_tasks(STORED_RUNS)
        worlds[2].insert_tasks(LARGE_RUNS, chunk_bytes=LARGE_CHUNK_BYTES, created="2023-01-01T00:00:00.000Z")
        worlds[3].insert_tasks(STORED_RUNS, chunks=0, events=0)
        for world in worlds:
            stores.append(PhoneStore(world))
        for round_number in range(rounds):
            for index in range(len(stores)):
                stores[(round_number + index) % len(stores)].measure()
        empty, stored, large, entries = (store.medians() for store in stores)
    finally:
        for store in stores:
            store.app.stop()
        for world in worlds:
            world.remove()
    print("phone, median of %d each, the stores asked in turn (goal: beside %d stored runs and beside %d, "
          "≤ 1.2× an empty store's)" % (rounds, STORED_RUNS, STORED_RUNS + LARGE_RUNS))
    for name in ("screen", "keystroke", "task", "summary"):
        print("  %-9s empty %7.1f ms   beside %d runs %7.1f ms %5.2fx   beside %d runs %7.1f ms %5.2fx" %
              (name, empty[name], STORED_RUNS, stored[name], stored[name] / empty[name],
               STORED_RUNS + LARGE_RUNS, large[name], large[name] / empty[name]))
    print("  summary beside the same %d runs without output or events %.1f ms; beside %d stored runs %.2fx it, "
          "beside %d %.2fx" % (STORED_RUNS, entries["summary"], STORED_RUNS, stored["summary"] / entries["summary"],
                               STORED_RUNS + LARGE_RUNS, large["summary"] / entries["summary"]))


def bridge_call(app, connection, command, request, page):
    headers = {"Authorization": "Bearer " + app.token, "Content-Type": "application/json"}
    if page:
        headers["X-Quillmarrow-Document"] = "page"
    connection.request("POST", "/ipc/" + command, body=json.dumps({"request": request}), headers=headers)
    response = connection.getresponse()
    size = 0
    while True:
        block = response.read(1 << 20)
        if not block:
            break
        size += len(block)
    return response.status, size


def load_round(app, world, clients, seconds, whole_reader):
    latencies, failures, whole = [], [], []
    until = time.monotonic() + seconds
    lock = threading.Lock()

    def client(index):
        connection = app.connection(timeout=120)
        calls = 0
        while time.monotonic() < until:
            calls += 1
            listing = (calls + index) % 5 == 0
            started = time.perf_counter()
            try:
                if listing:
                    status, _ = bridge_call(app, connection, "phase_five_list_workspace_directory",
                                            {"workspaceId": world.workspace, "relativePath": ""}, False)
                else:
                    status, _ = bridge_call(app, connection, "phase_five_snapshot", {}, True)
                failed = status >= 500
            except Exception:  # noqa: BLE001 - a cut connection is a failure
                failed = True
                connection.close()
                connection = app.connection(timeout=120)
            with lock:
                latencies.append(time.perf_counter() - started)
                if failed:
                    failures.append(1)
        connection.close()

    def reader():
        connection = app.connection(timeout=300)
        while time.monotonic() < until:
            started = time.perf_counter()
            try:
                status, size = bridge_call(app, connection, "phase_five_snapshot", {}, False)
                whole.append((time.perf_counter() - started, size, status))
            except Exception:  # noqa: BLE001
                whole.append((time.perf_counter() - started, 0, 0))
                connection.close()
                connection = app.connection(timeout=300)
        connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    if whole_reader:
        threads.append(threading.Thread(target=reader))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return latencies, len(failures), whole


def clients(build, count, seconds):
    world = World(build)
    try:
        world.insert_tasks(STORED_RUNS)
        app = world.start(STREAM_RATE="2500")
        try:
            for prompt in ("Stream one", "Stream two"):
                status, reply = app.call("phase_seven_create_task", {"workspaceId": world.workspace,
                                                                     "prompt": prompt, "agents": ["claude"]})
                if status != 200:
                    raise SystemExit("no streaming task: %s" % reply)
            time.sleep(3)
            for whole_reader in (False, True):
                latencies, failures, whole = load_round(app, world, count, seconds, whole_reader)
                state = app.status()
                time.sleep(5)
                after = app.status()
                print("%d clients%s, two runs streaming 5,000 lines/s, %d s: %d calls, p50 %.0f ms, p99 %.0f ms "
                      "(goal ≤ 1,000), %d failed or 5xx; resident %.0f MiB (peak so far %.0f), %.0f MiB 5 s after" %
                      (count, " + one whole-form reader" if whole_reader else "", seconds, len(latencies),
                       percentile(latencies, 0.50) * 1000, percentile(latencies, 0.99) * 1000, failures,
                       state["rss_mb"], state["peak_mb"], after["rss_mb"]))
                if whole:
                    print("  whole-form reads: %d, median %.2f s, %.0f MB each, statuses %s" %
                          (len(whole), statistics.median(w[0] for w in whole),
                           statistics.median(w[1] for w in whole) / 1e6, sorted({w[2] for w in whole})))
        finally:
            app.stop()
    finally:
        world.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("scenario", nargs="?", default="all", choices=["phone", "clients", "all"])
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=int, default=20)
    args = parser.parse_args()
    if args.scenario in ("phone", "all"):
        phone(args.build, args.rounds)
    if args.scenario in ("clients", "all"):
        clients(args.build, args.clients, args.seconds)


if __name__ == "__main__":
    main()
