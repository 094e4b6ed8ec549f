#!/usr/bin/env python3
"""How long after a run's stored end the desktop snapshot first shows it
completed, measured on the real executable.

  bench/first_run_completion.py [--build build] [--starts 5] [--tasks 2] [--form whole|page] [--pause 0]

Each start is a fresh data folder with tests/fixtures/runs/fake-run-agent as
`claude`, printing a recorded session at once (the run ends as it starts),
and one workspace on a fresh repository. For each task it polls
`phase_five_snapshot` back to back (in the page's form with --form page)
and reports, per task, the time from the agent program's end (which the
program notes as its last act) to the run's stored `finishedAt`, from that to the
start of the first call that answered the run `completed` (negative when
that call began before the end was stored and answered it), and the longest
call meanwhile, and to the revision event (read from /events) that
announces the revision of that answer, beside the moments, from the `phase_seven_create_task` call,
at which it answered and at which the run ended; then the median and the
largest of each. Calls back to back on two cores take the processor from
the agent program itself (its end then comes late); --pause leaves it room.
"""

import argparse
import base64
import datetime
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import App  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")


def agent_programs(world):
    """`claude` on PATH, acting only for a run (as in ui/tests/e2e/fake_agents.ts)."""
    bin_dir = os.path.join(world, "bin")
    named = os.path.join(world, "agent-programs")
    os.makedirs(bin_dir)
    os.makedirs(named)
    os.symlink(os.path.join(FIXTURES, "runs", "fake-run-agent"), os.path.join(named, "claude"))
    settings = os.path.join(world, "claude-settings")
    with open(settings, "w") as out:
        out.write("FAKE_RUN_MODE=lines\nFAKE_RUN_LINES='%s'\n"
                  % os.path.join(FIXTURES, "run_events", "sessions", "claude.jsonl"))
    program = os.path.join(bin_dir, "claude")
    with open(program, "w") as out:
        # The moment the program ends, noted as its last act, by run.
        out.write('#!/bin/bash\n[ -n "$QUILLMARROW_BROWSER_SESSION" ] || exit 1\n'
                  'set -a && . "%s" && set +a\n"%s" "$@"\ncode=$?\n'
                  'date +%%s.%%N > "%s/ended-$QUILLMARROW_BROWSER_SESSION"\nexit $code\n'
                  % (settings, os.path.join(named, "claude"), world))
    os.chmod(program, 0o755)
    return bin_dir


def repository(world):
    folder = os.path.join(world, "shop")
    os.makedirs(folder)
    git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
    subprocess.run(git + ["init", "-q", "-b", "main"], cwd=folder, check=True)
    with open(os.path.join(folder, "README.md"), "w") as out:
        out.write("hello\n")
    subprocess.run(git + ["add", "."], cwd=folder, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "first"], cwd=folder, check=True)
    return folder


class RevisionEvents:
    """The snapshot revision events of `app`, each with the moment it came,
    read from the /events WebSocket (text messages, unmasked from the server)."""

    def __init__(self, app):
        self.seen = []
        self.sock = socket.create_connection(("127.0.0.1", app.port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /events?token=%s&window=main HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (app.token, app.port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit("no event socket: %s" % head[:80])
        threading.Thread(target=self.read, daemon=True).start()

    def exactly(self, count):
        data = b""
        while len(data) < count:
            part = self.sock.recv(count - len(data))
            if not part:
                raise EOFError
            data += part
        return data

    def read(self):
        text = None
        try:
            while True:
                first, second = self.exactly(2)
                size = second & 0x7F
                if size == 126:
                    size = struct.unpack(">H", self.exactly(2))[0]
                elif size == 127:
                    size = struct.unpack(">Q", self.exactly(8))[0]
                payload = self.exactly(size)
                # A message may come in fragments: continuations until the last.
                opcode = first & 0x0F
                if opcode == 1:
                    text = payload
                elif opcode == 0 and text is not None:
                    text += payload
                else:
                    continue
                if not first & 0x80:
                    continue
                message, text = json.loads(text), None
                if message.get("event") == "quillmarrow://snapshot-revision":
                    self.seen.append((time.time(), message["payload"]["revision"]))
        except (EOFError, OSError):
            return
        except Exception as error:
            print("the event reader stopped:", repr(error), file=sys.stderr)

    def first_at_least(self, revision):
        return next((at for at, announced in list(self.seen) if announced >= revision), None)


def snapshot(app, connection, form):
    headers = {"Authorization": "Bearer " + app.token, "Content-Type": "application/json"}
    if form == "page":
        headers["X-Quillmarrow-Document"] = "page"
    connection.request("POST", "/ipc/phase_five_snapshot", body=json.dumps({"request": {}}), headers=headers)
    response = connection.getresponse()
    return json.loads(response.read())


def seconds_of(rfc3339):
    return datetime.datetime.fromisoformat(rfc3339.replace("Z", "+00:00")).timestamp()


def program_end(world):
    """When the agent program of the one run since the last call ended, if it noted it."""
    ends = [name for name in os.listdir(world) if name.startswith("ended-")]
    if len(ends) != 1:
        return None
    path = os.path.join(world, ends[0])
    with open(path) as noted:
        ended = float(noted.read())
    os.remove(path)
    return ended


def one_task(app, events, world, workspace, round_, form, pause):
    asked = time.time()
    status, reply = app.call("phase_seven_create_task",
                             {"workspaceId": workspace, "prompt": "First task %d" % round_, "agents": ["claude"]})
    if status != 200:
        raise SystemExit("no task: %s" % reply)
    answered = time.time() - asked
    task_id = max(reply["tasks"], key=lambda task: task["createdAt"])["id"]
    connection = app.connection()
    longest = 0.0
    deadline = time.time() + 60
    while time.time() < deadline:
        began = time.time()
        document = snapshot(app, connection, form)
        longest = max(longest, time.time() - began)
        task = next(task for task in document["tasks"] if task["id"] == task_id)
        time.sleep(pause / 1000)
        run = task["runs"][0]
        if run["status"] in ("completed", "failed"):
            connection.close()
            finished = seconds_of(run["finishedAt"])
            ended = None
            while ended is None and time.time() < deadline:
                ended = program_end(world)
            announced = None
            while announced is None and time.time() < deadline:
                announced = events.first_at_least(document["revision"])
            return began - finished, longest, answered, finished - asked, finished - ended, announced - finished
    raise SystemExit("the run did not end within 60 s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--tasks", type=int, default=2)
    parser.add_argument("--form", choices=["whole", "page"], default="whole")
    parser.add_argument("--pause", type=float, default=0, help="milliseconds between two calls")
    args = parser.parse_args()

    delays, calls, ends, announcements = [], [], [], []
    for start in range(args.starts):
        world = tempfile.mkdtemp(prefix="qm-first-run-")
        bin_dir = agent_programs(world)
        folder = repository(world)
        app = App(args.build, environment={"PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin"})
        try:
            events = RevisionEvents(app)
            status, reply = app.call("phase_five_create_workspace",
                                     {"name": "shop", "path": folder, "terminals": ["bash"], "initializeGit": False})
            if status != 200:
                raise SystemExit("no workspace: %s" % reply)
            for round_ in range(args.tasks):
                delay, longest, answered, finished, stored, announced = one_task(
                    app, events, world, reply["workspace"]["id"], round_, args.form, args.pause)
                delays.append(delay)
                calls.append(longest)
                ends.append(stored)
                announcements.append(announced)
                print("start %d task %d: create_task answered at %.0f ms, finishedAt at %.0f ms; "
                      "program's end → finishedAt %.0f ms; finishedAt → first call answering completed %.0f ms "
                      "(longest call %.0f ms), → its revision announced %.0f ms"
                      % (start, round_, answered * 1000, finished * 1000, stored * 1000, delay * 1000,
                         longest * 1000, announced * 1000), flush=True)
        finally:
            app.stop()
    print(json.dumps({
        "form": args.form, "tasks": len(delays),
        "end_to_finished_at_ms": {"median": round(statistics.median(ends) * 1000), "max": round(max(ends) * 1000)},
        "delay_ms": {"median": round(statistics.median(delays) * 1000), "max": round(max(delays) * 1000)},
        "announced_ms": {"median": round(statistics.median(announcements) * 1000),
                         "max": round(max(announcements) * 1000)},
        "longest_call_ms": {"median": round(statistics.median(calls) * 1000), "max": round(max(calls) * 1000)},
    }))


if __name__ == "__main__":
    main()
