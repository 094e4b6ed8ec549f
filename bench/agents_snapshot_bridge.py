#!/usr/bin/env python3
"""The agents snapshot reply over the bridge of the real executable, next to
the sqlite3 command-line shell writing the same rows as JSON, and the memory
of many concurrent snapshots.

  bench/agents_snapshot_bridge.py [--build build] [--rounds 5] [--concurrent 50]

Makes a store of 100 tasks with three runs each, every run at its caps (500
events, 300 output chunks), then starts the application on it (it ships with
the allocator limited to two arenas) and, in interleaved rounds, times
`phase_seven_refresh_agents` (each call on a new connection, the whole reply
read) on an unchanged store and right after a write to every run through
another connection (no run's text can be reused), and the sqlite3 shell
running the batch's six statements with their identifiers written in, in
JSON mode, its output written to a file. The first call after the start (no
run's text kept yet) is reported apart. Then, on a
fresh start, fires the given number of concurrent snapshots and reports the
resident memory before and the peak after. Reports medians.
"""

import argparse
import json
import os
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import App, settle  # noqa: E402

TASKS, RUNS, EVENTS, CHUNKS = 100, 3, 500, 300


def make_store(build):
    data = tempfile.mkdtemp(prefix="qm-snapshot-bridge-")
    repo = tempfile.mkdtemp(prefix="qm-snapshot-repo-")
    git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
    subprocess.run(git + ["init", "-q", "-b", "main"], cwd=repo, check=True)
    subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "first"], cwd=repo, check=True)
    app = App(build, environment={"QUILLMARROW_DATA_DIR": data})
    try:
        status, reply = app.call("phase_five_create_workspace",
                                 {"name": "Bench", "path": repo, "terminals": ["bash"], "initializeGit": False})
        if status != 200:
            raise SystemExit("no workspace: %s" % reply)
        workspace = reply["workspace"]["id"]
    finally:
        app.stop()
    db = sqlite3.connect(os.path.join(data, "quillmarrow.sqlite"))
    run_ids = []
    task_ids = []
    with db:
        for t in range(TASKS):
            created = "2024-01-01T00:%02d:%02d.000Z" % (t // 60, t % 60)
            task = str(uuid.uuid4())
            task_ids.append(task)
            db.execute("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                       "VALUES (?, ?, 'Fix the \"failing\" build\tand add a test é', 'completed', ?, ?)",
                       (task, workspace, created, created))
            for r in range(RUNS):
                run = str(uuid.uuid4())
                run_ids.append(run)
                db.execute("INSERT INTO agent_runs (id, task_id, agent, status, branch_name, worktree_path, "
                           "base_commit, model, unread, exit_code, started_at, finished_at) VALUES (?, ?, 'claude', "
                           "'completed', 'quillmarrow/run', '/tmp/worktree', 'abc123', 'sonnet', 1, 0, ?, ?)",
                           (run, task, created, created))
                db.executemany("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) VALUES "
                               "(?, ?, ?, '2024-01-01T00:00:00.000Z', 'stdout', "
                               "'compiling crate 42 of 97 ... done in 0.8s\n')",
                               [(run + "-o%d" % i, run, i) for i in range(CHUNKS)])
                db.executemany("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, "
                               "turn_id, role, text, payload_json) VALUES (?, ?, ?, '2024-01-01T00:00:00.000Z', "
                               "'tool-result', 'item', 'turn', 'assistant', 'The tests pass now.', "
                               "'{\"exitCode\":0,\"tool\":\"bash\"}')",
                               [(run + "-e%d" % i, run, i) for i in range(EVENTS)])
    db.close()
    return data, task_ids, run_ids


def shell_script(path, task_ids, run_ids):
    tasks = json.dumps(task_ids).replace("'", "''")
    runs = json.dumps(run_ids).replace("'", "''")
    ids = lambda array: "SELECT value FROM json_each('%s')" % array  # noqa: E731
    statements = [
        "SELECT created_at, id, prompt, status, team_run_id, updated_at, workspace_id FROM tasks "
        "ORDER BY created_at DESC LIMIT 500",
        "SELECT id, task_id, agent, status, branch_name, worktree_path, base_commit, applied_at, cleaned_at, model, "
        "provider_id, effort, unread, needs_input, pid, exit_code, started_at, finished_at FROM agent_runs "
        "WHERE task_id IN (%s) ORDER BY rowid ASC" % ids(tasks),
        "SELECT run_id, id, occurred_at, sequence, stream, text FROM (SELECT run_id, id, occurred_at, sequence, "
        "stream, text, row_number() OVER (PARTITION BY run_id ORDER BY sequence DESC) AS position FROM run_output "
        "WHERE run_id IN (%s)) WHERE position <= 300 ORDER BY run_id, sequence ASC" % ids(runs),
        "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
        "FROM (SELECT *, row_number() OVER (PARTITION BY run_id ORDER BY sequence DESC) AS position FROM "
        "agent_run_events WHERE run_id IN (%s)) WHERE position <= 500 ORDER BY run_id, sequence ASC" % ids(runs),
        "SELECT run_id, status, fingerprint, started_at, finished_at FROM foundry_verifications "
        "WHERE run_id IN (%s)" % ids(runs),
        "SELECT run_id, check_id, label, command, required, status, started_at, finished_at, exit_code, "
        "duration_ms, output FROM foundry_check_results WHERE run_id IN (%s) ORDER BY rowid ASC" % ids(runs),
    ]
    with open(path, "w") as script:
        script.write(".mode json\n")
        for statement in statements:
            script.write(statement + ";\n")


def app_cpu(app):
    """CPU seconds the application has used (user and system)."""
    with open("/proc/%d/stat" % app.process.pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_call(app, connection, cpu=None):
    """The call with its whole reply read (not parsed); the application's
    CPU seconds for it are appended to `cpu`."""
    used = app_cpu(app)
    start = time.perf_counter()
    connection.request("POST", "/ipc/phase_seven_refresh_agents", body=json.dumps({"request": {}}),
                       headers={"Authorization": "Bearer " + app.token, "Content-Type": "application/json"})
    response = connection.getresponse()
    while response.read(1 << 20):
        pass
    elapsed = time.perf_counter() - start
    if response.status != 200:
        raise SystemExit("snapshot failed: %d" % response.status)
    if cpu is not None:
        cpu.append(app_cpu(app) - used)
    return elapsed


def concurrent_calls(app, count):
    """`count` snapshots at once, each on its own connection; a failure ends
    the benchmark."""
    errors = []

    def one(_):
        try:
            timed_call(app, app.connection(600))
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise SystemExit("concurrent snapshot failed: %s" % errors[0])


def reply_bytes(app):
    connection = app.connection(300)
    connection.request("POST", "/ipc/phase_seven_refresh_agents", body=json.dumps({"request": {}}),
                       headers={"Authorization": "Bearer " + app.token, "Content-Type": "application/json"})
    data = connection.getresponse().read()
    connection.close()
    return len(data)


def timed_shell(database, script, out, cpu=None):
    """The shell's wall time; its CPU seconds are appended to `cpu`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(script) as given, open(out, "w") as written:
        subprocess.run(["sqlite3", "-readonly", database], stdin=given, stdout=written, check=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if cpu is not None:
        cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return elapsed


def touch_every_run(database):
    """A change to every run through another connection: no kept run text
    can be used for the next reply. (A write that leaves the rows as they
    were changes no page, and the store's version with it.)"""
    db = sqlite3.connect(database, timeout=60)
    with db:
        db.execute("UPDATE agent_runs SET unread = 1 - unread")
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--concurrent", type=int, default=50)
    args = parser.parse_args()

    data, task_ids, run_ids = make_store(args.build)
    database = os.path.join(data, "quillmarrow.sqlite")
    script = os.path.join(data, "batch.sql")
    shell_out = os.path.join(data, "batch.json")
    shell_script(script, task_ids, run_ids)
    print("load %.1f %.1f %.1f" % os.getloadavg())
    shells = []

    shell_cpu, first_cpu, changed_cpu, call_cpu = [], [], [], []
    shells.append(timed_shell(database, script, shell_out, shell_cpu))
    app = App(args.build, environment={"QUILLMARROW_DATA_DIR": data})
    try:
        # A new connection for each call: a keep-alive connection may be
        # closed by the bridge while the shell runs on a loaded machine.
        first = timed_call(app, app.connection(300), first_cpu)
        shells.append(timed_shell(database, script, shell_out, shell_cpu))
        size = reply_bytes(app)
        calls, changed = [], []
        for _ in range(args.rounds):
            calls.append(timed_call(app, app.connection(300), call_cpu))
            shells.append(timed_shell(database, script, shell_out, shell_cpu))
            touch_every_run(database)
            changed.append(timed_call(app, app.connection(300), changed_cpu))
    finally:
        app.stop()
    shell, cpu = statistics.median(shells), statistics.median(shell_cpu)
    print("reply bytes %d; sqlite3 JSON bytes %d" % (size, os.path.getsize(shell_out)))
    print("sqlite3 shell median %.0f ms (%s), CPU %.0f ms" %
          (shell * 1000, ", ".join("%.0f" % (s * 1000) for s in shells), cpu * 1000))
    print("first call after start %.0f ms: %.2fx; application CPU %.0f ms: %.2fx" %
          (first * 1000, first / shell, first_cpu[0] * 1000, first_cpu[0] / cpu))
    for name, times, used in (("every run changed", changed, changed_cpu), ("unchanged store", calls, call_cpu)):
        middle, middle_cpu = statistics.median(times), statistics.median(used)
        print("%s: bridge call median %.0f ms (%s): %.2fx; application CPU %.0f ms: %.2fx" %
              (name, middle * 1000, ", ".join("%.0f" % (c * 1000) for c in times), middle / shell,
               middle_cpu * 1000, middle_cpu / cpu))

    app = App(args.build, environment={"QUILLMARROW_DATA_DIR": data})
    try:
        time.sleep(3)
        before = settle(app, 10)
        concurrent_calls(app, args.concurrent)
        after = app.status()
        print("%d concurrent snapshots: rss before %.1f MB, peak %.1f MB" %
              (args.concurrent, before["rss_mb"], after["peak_mb"]))
    finally:
        app.stop()


if __name__ == "__main__":
    main()
