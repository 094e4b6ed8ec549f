#!/usr/bin/env python3
"""The application under hostile and long load, measured on the real executable.

Every scenario starts its own instance on a fresh data folder and sends
traffic only to 127.0.0.1, bounded in count and time. Figures come from
/proc/<pid>: resident memory (VmRSS), its peak (VmHWM), threads, and CPU time.

  bench/hostile_load.py [--build build] burst|bodies|polls|flood|soak [--minutes N] [--clients N]

burst   200 parallel snapshot calls in rounds, then large preference updates:
        peak and settled resident memory and threads after the burst.
bodies  30 parallel 60 MB bodies without the token: peak resident memory.
polls   600 waiting terminal output polls: threads while they wait, and how
        long a snapshot takes meanwhile.
flood   open-file limit 1024; 1,100 connections send a partial header and
        trickle: CPU used meanwhile and whether calls are still answered.
soak    N clients (200) for M minutes (10) mixing snapshots, terminal polls
        and preference updates: throughput, p99 latency, resident memory at
        minute 1 and at the end.
"""

import argparse
import http.client
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def page_kb():
    return os.sysconf("SC_PAGE_SIZE") // 1024


class App:
    def __init__(self, build, open_files=None, environment=None):
        self.data = tempfile.mkdtemp(prefix="qm-hostile-")
        self.world = tempfile.mkdtemp(prefix="qm-hostile-world-")
        home = os.path.join(self.world, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".bash_profile"), "w") as profile:
            profile.write("PS1='$ '\nunset PROMPT_COMMAND\n")
        env = dict(os.environ, QUILLMARROW_DATA_DIR=self.data, HOME=home,
                   GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        env.update(environment or {})

        def limit():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.process = subprocess.Popen([os.path.join(build, "src", "app", "quillmarrow")], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=limit)
        line = self.process.stdout.readline().decode()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", line)
        if not match:
            raise SystemExit("the application did not start: " + line)
        self.port = int(match.group(1))
        self.token = match.group(2)
        self.pid = self.process.pid

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def call(self, command, request, connection=None, timeout=60):
        own = connection is None
        connection = connection or self.connection(timeout)
        body = json.dumps({"request": request})
        connection.request("POST", "/ipc/" + command, body=body,
                           headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        response = connection.getresponse()
        data = response.read()
        if own:
            connection.close()
        return response.status, json.loads(data) if data else None

    def status(self):
        fields = {}
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        return {"rss_mb": int(fields["VmRSS"].split()[0]) / 1024, "peak_mb": int(fields["VmHWM"].split()[0]) / 1024,
                "threads": int(fields["Threads"])}

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def start_terminal(self):
        status, snapshot = self.call("phase_six_start_global_terminal", {"cwd": self.world, "profileId": "bash"})
        if status != 200:
            raise SystemExit("no terminal: %s" % snapshot)
        for terminal in snapshot["terminals"]:
            if terminal["workspaceId"] == "global-terminal":
                return terminal["id"]
        raise SystemExit("no global terminal in the reply")

    def stop(self):
        """Ends the instance and removes the folders it was given."""
        try:
            self.process.terminate()
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.data, ignore_errors=True)
        shutil.rmtree(self.world, ignore_errors=True)


def parallel(count, body):
    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def settle(app, seconds=20):
    """Waits until the thread count stops falling (idle blocking threads end)."""
    deadline = time.time() + seconds
    last = app.status()
    while time.time() < deadline:
        time.sleep(1)
        now = app.status()
        if now["threads"] == last["threads"] and now["threads"] < 40:
            return now
        last = now
    return app.status()


def percentile(values, fraction):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))]


def big_preferences(app, size):
    status, snapshot = app.call("phase_five_snapshot", {})
    preferences = snapshot["preferences"]
    preferences["blackbox"]["excludedWorkspaceIds"] = ["workspace-%06d" % i for i in range(size)]
    return preferences


def scenario_burst(args):
    app = App(args.build)
    before = app.status()
    for _ in range(5):
        def snapshots(i):
            connection = app.connection()
            for _ in range(5):
                app.call("phase_five_snapshot", {}, connection)
            connection.close()
        parallel(200, snapshots)
    preferences = big_preferences(app, 20000)
    for _ in range(5):
        status, _ = app.call("phase_ten_update_runtime_preferences", preferences)
        assert status == 200, status
    during = app.status()
    settled = settle(app)
    print(json.dumps({"scenario": "burst", "start": before, "after_burst": during, "settled": settled}))
    app.stop()


def scenario_bodies(args):
    app = App(args.build)
    before = app.status()
    chunk = b"x" * (1 << 20)
    answers = []

    def send(i):
        with socket.create_connection(("127.0.0.1", app.port)) as s:
            s.sendall(("POST /ipc/phase_five_snapshot HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (app.port, 60 << 20)).encode())
            try:
                for _ in range(60):
                    s.sendall(chunk)
            except OSError:
                pass
            try:
                answers.append(s.recv(64).split(b" ")[1].decode())
            except (OSError, IndexError):
                answers.append("reset")

    parallel(30, send)
    print(json.dumps({"scenario": "bodies", "start": before, "after": app.status(),
                      "answers": {a: answers.count(a) for a in set(answers)}}))
    app.stop()


def scenario_polls(args):
    app = App(args.build)
    terminal = app.start_terminal()
    time.sleep(1)
    status, read = app.call("phase_six_get_terminal_output", {"terminalId": terminal})
    offset = read["offset"]
    results = []

    def poll(i):
        started = time.time()
        status, read = app.call("phase_six_get_terminal_output",
                                {"terminalId": terminal, "offset": offset, "waitMs": 15000}, timeout=120)
        results.append(time.time() - started)

    threads = [threading.Thread(target=poll, args=(i,)) for i in range(600)]
    for thread in threads:
        thread.start()
    time.sleep(3)
    waiting = app.status()
    started = time.time()
    status, _ = app.call("phase_five_snapshot", {})
    snapshot_seconds = time.time() - started
    for thread in threads:
        thread.join()
    print(json.dumps({"scenario": "polls", "while_waiting": waiting, "snapshot_seconds": round(snapshot_seconds, 3),
                      "longest_poll_seconds": round(max(results), 2), "polls": len(results)}))
    app.stop()


def scenario_flood(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    app = App(args.build, open_files=1024)
    sockets = []
    for _ in range(1100):
        s = socket.create_connection(("127.0.0.1", app.port))
        s.sendall(b"POST /ipc/phase_five_snapshot HTTP/1.1\r\nHo")
        sockets.append(s)
    cpu_before = app.cpu_seconds()
    started = time.time()
    latencies = []
    answered = 0
    while time.time() - started < 10:
        for s in sockets:
            try:
                s.send(b"s")
            except OSError:
                pass
        t = time.time()
        try:
            status, _ = app.call("phase_five_snapshot", {}, timeout=15)
            answered += status == 200
            latencies.append(time.time() - t)
        except OSError:
            latencies.append(time.time() - t)
        time.sleep(0.5)
    cpu = app.cpu_seconds() - cpu_before
    for s in sockets:
        s.close()
    print(json.dumps({"scenario": "flood", "cpu_share_of_a_core": round(cpu / (time.time() - started), 3),
                      "calls": len(latencies), "answered": answered,
                      "slowest_call_seconds": round(max(latencies), 3), "status": app.status()}))
    app.stop()


def scenario_soak(args):
    app = App(args.build)
    terminal = app.start_terminal()
    preferences = big_preferences(app, 200)
    stop_at = time.time() + args.minutes * 60
    lock = threading.Lock()
    latencies = []
    errors = [0]
    marks = {}

    def client(i):
        connection = app.connection(timeout=60)
        offset = None
        n = 0
        while time.time() < stop_at:
            n += 1
            kind = n % 10
            started = time.time()
            try:
                if kind < 6:
                    status, _ = app.call("phase_five_snapshot", {}, connection)
                elif kind < 9:
                    request = {"terminalId": terminal, "waitMs": 1000}
                    if offset is not None:
                        request["offset"] = offset
                    status, read = app.call("phase_six_get_terminal_output", request, connection)
                    if status == 200:
                        offset = read["offset"]
                else:
                    status, _ = app.call("phase_ten_update_runtime_preferences", preferences, connection)
                ok = status == 200
            except (OSError, http.client.HTTPException):
                ok = False
                connection.close()
                connection = app.connection(timeout=60)
            with lock:
                latencies.append(time.time() - started)
                errors[0] += not ok
        connection.close()

    def typist():
        # Output for the polls to wake on.
        while time.time() < stop_at:
            app.call("phase_six_write_terminal", {"terminalId": terminal, "data": "echo tick\n"})
            time.sleep(0.5)

    def sampler():
        # Resident memory at the end of each minute under load.
        begin = time.time()
        while time.time() < stop_at - 1:
            time.sleep(1)
            minute = int((time.time() - begin) // 60)
            if minute >= 1:
                marks.setdefault(minute, app.status())
        marks["end"] = app.status()

    helpers = [threading.Thread(target=typist), threading.Thread(target=sampler)]
    for helper in helpers:
        helper.start()
    began = time.time()
    parallel(args.clients, client)
    elapsed = time.time() - began
    for helper in helpers:
        helper.join()
    settled = settle(app)
    print(json.dumps({"scenario": "soak", "clients": args.clients, "minutes": args.minutes,
                      "calls": len(latencies), "calls_per_second": round(len(latencies) / elapsed, 1),
                      "p50_ms": round(percentile(latencies, 0.50) * 1000, 1),
                      "p99_ms": round(percentile(latencies, 0.99) * 1000, 1), "errors": errors[0],
                      "minutes_under_load": {str(k): v for k, v in marks.items()}, "settled": settled}))
    app.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["burst", "bodies", "polls", "flood", "soak"])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--clients", type=int, default=200)
    args = parser.parse_args()
    globals()["scenario_" + args.scenario](args)


if __name__ == "__main__":
    main()
