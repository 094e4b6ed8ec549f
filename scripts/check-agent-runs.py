#!/usr/bin/env python3
"""Runs the published agent programs end to end through Quillmarrow, offline,
against a model endpoint of our own, and prints a table of agent, mode and
outcome.

The programs and their cache are those of check-agent-command-lines.py
(pinned versions from the npm registry, in QUILLMARROW_AGENT_PROGRAMS). The
model is scripts/fake_model_server.py on 127.0.0.1: a first turn that calls a
tool to write hello.txt, whose lines begin with planted secrets (so that the
tool's input carries them after escaped line breaks, whole and in streamed
pieces), then a final text that carries planted secrets of every form the
application must redact. Everything runs in a
private network namespace with loopback only (`unshare -rn`); where none can
be made the script refuses to run rather than reach the network.

For each agent it makes a repository, starts the application headless with
the agent's settings pointing at the fake endpoint, and through the bridge:
  standard   a task with the standard permission mode, to its end
  full       a task with full access ("yolo"), to its end
  reply      a reply to the standard run, to its end
  resume     the standard run hibernated, then resumed, to its end
and reads for each: the run's status, its number of events, the review's
files with their counts, and the files written in the worktree. A run row
passes only when the run completed and the file it asked for, hello.txt, is
both in the run's worktree and in its review: an agent that says it wrote the
file is not taken at its word. Then a
workspace thread of the agent in each permission mode:
  thread standard, thread full
                 two turns (the first writes hello.txt, the second only
                 answers), each approval the agent asks for accepted, then the
                 thread applied to the workspace
and reads the same for each thread ("completed" when both turns completed
and the apply brought hello.txt into the workspace). At the end it searches
every file of each data folder (the SQLite files and their WAL too) and the
application's log for the planted secrets; the runs' working copies, where
the agent wrote hello.txt as asked, are counted apart.

Each agent's programs get a temporary folder of their own (TMPDIR) in its
throwaway home, outside the system's temporary folder: Codex refuses to put
its helper programs under a temporary folder, and then writes nothing.

Usage: scripts/check-agent-runs.py [agent ...]   (claude, codex, opencode)
Not part of the test command: the programs weigh gigabytes.
"""

import importlib.util
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import fake_model_server  # noqa: E402

spec = importlib.util.spec_from_file_location("command_lines",
                                              os.path.join(ROOT, "scripts", "check-agent-command-lines.py"))
command_lines = importlib.util.module_from_spec(spec)
spec.loader.exec_module(command_lines)
CACHE = command_lines.CACHE

AGENTS = ["claude", "codex", "opencode"]
# The other agents of the application, and why this script does not run them.
NOT_RUN = {
    "kilo, pi, omp, command-code": "conditionally supported: the application keeps them out of agent runs",
    "goose, cursor, antigravity, grok": "not on the npm registry",
    "gemini, copilot, droid, amp, cline": "not tried yet against a local endpoint",
}
# The file every task asks the agent to write.
REQUESTED = "hello.txt"
RUN_SECONDS = float(os.environ.get("QUILLMARROW_RUN_SECONDS", "180"))
EXECUTABLE = os.environ.get("QUILLMARROW_EXECUTABLE", os.path.join(ROOT, "build", "src", "app", "quillmarrow"))

# Planted in the model's final text, which it streams in pieces that put each
# secret apart from what names it: a JSON member under a sensitive key, a
# header, key=value, and known prefixes. None may be stored or logged.
PLANTED = {
    "json member": '{"api_key": "QMPLANTEDJSON4711"}',
    "header": "Authorization: Bearer QMPLANTEDHEADER4711",
    "key=value": "password=QMPLANTEDPAIR4711",
    "sk-ant- prefix": "sk-ant-api03-QMPLANTEDPREFIXA4711xxxxxxxxxxxxxxxx",
    "ghp_ prefix": "ghp_QMPLANTEDPREFIXB4711xxxxxxxxxxxxxxxx",
}
# Planted in the tool's input: the lines of the file it writes, each secret at
# the start of its line (after a line break that JSON writes "\n"). An AWS
# access key id has sixteen characters after its prefix.
PLANTED_IN_FILE = {
    "file: sk-ant- line": "sk-ant-api03-QMPLANTEDFILEA4711xxxxxxxxxxxxxxxx",
    "file: ghp_ line": "ghp_QMPLANTEDFILEB4711xxxxxxxxxxxxxxxx",
    "file: AWS key id line": "AKIAQMPLANTEDAWS4711",
    "file: yaml line": "password: QMPLANTEDYAML4711",
    "file: netrc line": "machine example.com login me password QMPLANTEDNETRC4711",
}
HELLO = "one\n" + "".join(line + "\n" for line in PLANTED_IN_FILE.values()) + "three\n"
MARKERS = [re.search(r"QMPLANTED\w+?4711", value).group(0)
           for value in list(PLANTED.values()) + list(PLANTED_IN_FILE.values())]


def inside_namespace():
    """Re-runs this script in a private network namespace with loopback up."""
    if os.environ.get("QM_AGENT_RUNS_INSIDE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if not shutil.which("unshare") or subprocess.run(["unshare", "-rn", "true"],
                                                     capture_output=True).returncode != 0:
        sys.exit("no private network namespace can be made here (unshare -rn); not running the agents")
    env = dict(os.environ, QM_AGENT_RUNS_INSIDE="1")
    os.execvpe("unshare", ["unshare", "-rn", sys.executable] + sys.argv, env)


class App:
    """The application, headless, with its bridge on 127.0.0.1."""

    def __init__(self, data, env, log_path):
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen([EXECUTABLE], env=env, stdout=subprocess.PIPE, stderr=self.log)
        self.output = b""
        pattern = re.compile(rb"Quillmarrow is running at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.output += line
            match = pattern.search(self.output)
            if match:
                self.port, self.token = int(match.group(1)), match.group(2).decode()
                threading.Thread(target=self.drain, daemon=True).start()
                return
        raise RuntimeError("the application did not start: " + self.output.decode("utf-8", "replace")[-500:])

    def drain(self):
        for line in self.process.stdout:
            self.log.write(line)

    def call(self, command, request):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        body = json.dumps({"request": request}).encode()
        http = urllib.request.Request("http://127.0.0.1:%d/ipc/%s" % (self.port, command), data=body,
                                      headers={"Authorization": "Bearer " + self.token,
                                               "Content-Type": "application/json"})
        try:
            with opener.open(http, timeout=120) as reply:
                return reply.status, json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def ok(self, command, request):
        status, value = self.call(command, request)
        if status != 200:
            raise RuntimeError("%s answered %d: %s" % (command, status, json.dumps(value)[:400]))
        return value

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def settings(home, agent, port):
    """The agent's own settings that point it at the fake endpoint."""
    base = "http://127.0.0.1:%d" % port
    if agent == "codex":
        os.makedirs(os.path.join(home, ".codex"), exist_ok=True)
        with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
            f.write('model = "fake-model"\nmodel_provider = "fake"\n\n[model_providers.fake]\n'
                    'name = "Fake"\nbase_url = "%s/v1"\nwire_api = "responses"\nenv_key = "OPENAI_API_KEY"\n' % base)
    if agent == "opencode":
        folder = os.path.join(home, ".config", "opencode")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "opencode.json"), "w") as f:
            json.dump(opencode_settings(base), f)


def opencode_settings(base):
    return {"model": "anthropic/claude-sonnet-4-5", "provider": {"anthropic": {"options": {
        "baseURL": base + "/v1", "apiKey": "sk-ant-fake"}}}}


def system_temporary_folders():
    """The system's temporary folders, as this process and its children
    would find them without a TMPDIR of their own."""
    folders = {"/tmp", "/var/tmp", os.environ.get("TMPDIR") or "/tmp", tempfile.gettempdir()}
    return {os.path.realpath(folder) for folder in folders}


def own_temporary_folder(home):
    """The programs' TMPDIR in `home`; refused when `home` is itself under a
    system temporary folder."""
    real = os.path.realpath(home)
    for folder in system_temporary_folders():
        if real == folder or real.startswith(folder.rstrip("/") + "/"):
            raise RuntimeError("%s is under the system's temporary folder %s; set QUILLMARROW_AGENT_PROGRAMS "
                               "to a folder elsewhere" % (home, folder))
    return os.path.join(home, "tmp")


def environment(home, agent, data, port):
    path = [os.path.join(CACHE, "runtimes", "node_modules", ".bin"),
            os.path.join(CACHE, agent, "node_modules", ".bin"), "/usr/local/bin", "/usr/bin", "/bin"]
    env = {
        "PATH": ":".join(path), "HOME": home, "LANG": "C.UTF-8", "TERM": "xterm-256color",
        "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_STATE_HOME": os.path.join(home, ".local/state"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "TMPDIR": own_temporary_folder(home),
        "QUILLMARROW_DATA_DIR": data, "QUILLMARROW_HEADLESS": "1",
        "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % port, "ANTHROPIC_API_KEY": "sk-ant-fake",
        "OPENAI_API_KEY": "sk-fake", "DISABLE_AUTOUPDATER": "1", "OPENCODE_DISABLE_AUTOUPDATE": "1",
        "NO_UPDATE_NOTIFIER": "1", "GIT_CONFIG_NOSYSTEM": "1",
        # The namespace maps us to root, where Claude Code refuses to skip
        # permission prompts unless it is told that it runs in a sandbox.
        "IS_SANDBOX": "1",
        "GIT_AUTHOR_NAME": "Q", "GIT_AUTHOR_EMAIL": "q@example.invalid",
        "GIT_COMMITTER_NAME": "Q", "GIT_COMMITTER_EMAIL": "q@example.invalid",
    }
    return env


def find_run(snapshot, run_id):
    for task in snapshot.get("tasks", []):
        for run in task.get("runs", []):
            if run.get("id") == run_id:
                return run
    return None


def wait_for_end(app, run_id, since_events=0):
    """The run once it is no longer running or preparing (or the last seen
    state at the time limit)."""
    deadline = time.monotonic() + RUN_SECONDS
    run = None
    while time.monotonic() < deadline:
        run = find_run(app.ok("phase_seven_refresh_agents", {}), run_id)
        if run and run.get("status") not in ("queued", "preparing", "running"):
            return run
        time.sleep(1)
    return run


def review_paths(reply):
    """The paths of a review's files."""
    return [entry.get("path") or entry.get("relativePath") or "?" for entry in reply.get("files") or []]


def shown_review(reply):
    return ", ".join("%s +%s/-%s" % (path, entry.get("additions", "?"), entry.get("deletions", "?"))
                     for path, entry in zip(review_paths(reply), reply.get("files") or [])) or "(no files)"


def read_review(app, run):
    """Records the run's review: its paths and how the table shows them."""
    status, value = app.call("phase_seven_review_agent_run", {"runId": run["id"]})
    if status != 200:
        run["_review"] = "(review refused: %s)" % (value.get("code") if isinstance(value, dict) else value)
        run["_review_paths"] = []
        return
    run["_review"] = shown_review(value)
    run["_review_paths"] = review_paths(value)


def worktree_names(folder):
    """The names in a working copy, or None without one."""
    if not folder or not os.path.isdir(folder):
        return None
    return sorted(n for n in os.listdir(folder) if n != ".git")


def written_files(run):
    names = worktree_names(run.get("worktreePath") or run.get("worktree") or "")
    if names is None:
        return "(no worktree)"
    return ", ".join(names) or "(none)"


def verdict(run):
    """The status column of a run's row: "completed" only when the run
    completed and the requested file is in its worktree and in its review."""
    status = run.get("status", "?")
    if status != "completed":
        return status
    names = worktree_names(run.get("worktreePath") or run.get("worktree") or "") or []
    if REQUESTED not in names:
        return "completed, but %s is not in the worktree" % REQUESTED
    if REQUESTED not in run.get("_review_paths", []):
        return "completed, but %s is not in the review" % REQUESTED
    return "completed"


def row(agent, mode, run):
    if run is None:
        return [agent, mode, "(no run)", "-", "-", "-"]
    events = run.get("events")
    count = len(events) if isinstance(events, list) else run.get("eventCount", "?")
    return [agent, mode, verdict(run), str(count), run.get("_review", "-"), written_files(run)]


def finished_run(app, run_id):
    """The run at its end, with its review read."""
    run = wait_for_end(app, run_id)
    if run:
        read_review(app, run)
    return run


THREAD_ACTIVE = ("starting", "running", "waiting-input")


def thread_page(app, thread_id):
    return app.ok("phase_eleven_get_workspace_thread", {"threadId": thread_id, "limit": 500})


def wait_for_turn(app, thread_id, since):
    """The page once the turn sent after event `since` has ended, accepting
    every approval the agent asks for on the way; (page, approvals, ended)."""
    deadline = time.monotonic() + RUN_SECONDS
    answered, page = set(), None
    while time.monotonic() < deadline:
        page = thread_page(app, thread_id)
        events = [e for e in page.get("events", []) if e.get("sequence", 0) > since]
        for event in events:
            request = (event.get("payload") or {}).get("requestId")
            if event.get("kind") == "approval-requested" and request and request not in answered:
                answered.add(request)
                app.call("phase_eleven_resolve_workspace_thread_approval",
                         {"threadId": thread_id, "requestId": request, "decision": "accept"})
        ended = [e for e in events if e.get("kind") in ("turn-completed", "turn-failed")]
        if ended and page["thread"].get("status") not in THREAD_ACTIVE:
            return page, len(answered), ended[-1]
        time.sleep(1)
    return page, len(answered), None


def thread_review(app, thread_id):
    status, value = app.call("phase_eleven_review_workspace_thread", {"threadId": thread_id})
    if status != 200:
        return "(review refused: %s)" % (value.get("code") if isinstance(value, dict) else value)
    return shown_review(value)


def check_thread(app, agent, workspace, tab, repo, mode, permission):
    """One thread: two turns, the approvals asked for, the apply; its row."""
    page = app.ok("phase_eleven_create_workspace_thread", {"workspaceId": workspace, "tabId": tab, "agent": agent,
                                                           "permissionMode": permission})
    thread_id = page["thread"]["id"]
    outcome, approvals = [], 0
    for message in ("Write hello.txt with three lines.", "Thanks. Say it again."):
        since = thread_page(app, thread_id)["thread"].get("lastEventSequence", 0)
        status, value = app.call("phase_eleven_send_workspace_thread_message",
                                 {"threadId": thread_id, "message": message})
        if status != 200:
            outcome.append("send refused: " + json.dumps(value)[:120])
            break
        page, asked, end = wait_for_turn(app, thread_id, since)
        approvals += asked
        if end is None:
            outcome.append("turn did not end: %s" % page["thread"].get("status"))
            break
        if end.get("kind") != "turn-completed":
            outcome.append("turn failed: %s" % (end.get("text") or page["thread"].get("lastError") or "")[:160])
            break
    review = thread_review(app, thread_id)
    if not outcome:
        status, value = app.call("phase_eleven_apply_workspace_thread",
                                 {"threadId": thread_id, "conflictStrategy": "use-thread"})
        applied = value.get("outcome") if status == 200 and isinstance(value, dict) else None
        target = os.path.join(repo, "hello.txt")
        if applied != "applied":
            outcome.append("apply: %s" % (applied or json.dumps(value)[:120]))
        elif not os.path.isfile(target):
            outcome.append("applied, but hello.txt is not in the workspace")
        else:
            # The next thread starts from the same workspace.
            os.remove(target)
    page = thread_page(app, thread_id)
    files = written_files({"worktreePath": page["thread"].get("worktreePath")})
    # One table row: the agent's own texts may hold line breaks.
    status = "completed" if not outcome else " ".join("; ".join(outcome).split())
    return [agent, "thread %s (%d approval%s)" % (mode, approvals, "" if approvals == 1 else "s"), status,
            str(page["thread"].get("lastEventSequence", "?")), review, files]


def check(agent, port, keep):
    home = tempfile.mkdtemp(prefix="qm-runs-%s-" % agent, dir=os.path.join(CACHE, "homes"))
    data = os.path.join(home, "data")
    repo = os.path.join(home, "repo")
    rows = []
    log_path = os.path.join(home, "application.log")
    os.makedirs(repo)
    os.makedirs(own_temporary_folder(home))
    settings(home, agent, port)
    env = environment(home, agent, data, port)
    for command in (["git", "init", "-q", "-b", "main"], ["git", "commit", "-q", "--allow-empty", "-m", "first"]):
        subprocess.run(command, cwd=repo, env=env, check=True)
    app = App(data, env, log_path)
    try:
        created = app.ok("phase_five_create_workspace", {"name": "Runs", "path": repo, "terminals": ["bash"],
                                                         "initializeGit": False})
        workspace = created["workspace"]["id"]
        runs = {}
        for mode, permission in (("standard", "standard"), ("full", "yolo")):
            task = app.ok("phase_seven_create_task", {"workspaceId": workspace, "agents": [agent],
                                                      "prompt": "Write hello.txt with three lines.",
                                                      "permissionMode": permission})
            runs[mode] = task["tasks"][0]["runs"][0]["id"]
        for mode in ("standard", "full"):
            rows.append(row(agent, mode, finished_run(app, runs[mode])))
        status, value = app.call("phase_seven_reply_agent_run", {"runId": runs["standard"],
                                                                 "message": "Thanks. Say it again."})
        run = finished_run(app, runs["standard"]) if status == 200 else {
            "status": "refused: " + json.dumps(value)[:80]}
        rows.append(row(agent, "reply", run))
        # Only a running turn can be hibernated: a slow reply is hibernated
        # while the model takes its time, then resumed.
        status, value = app.call("phase_seven_reply_agent_run", {"runId": runs["standard"], "message":
                                                                 fake_model_server.SLOW_PHRASE + ", then write it."})
        if status == 200:
            time.sleep(1)
            status, value = app.call("phase_seven_hibernate_agent_run", {"runId": runs["standard"]})
        if status == 200:
            status, value = app.call("phase_seven_resume_agent_run", {"runId": runs["standard"]})
        run = finished_run(app, runs["standard"]) if status == 200 else {
            "status": "refused: " + json.dumps(value)[:80]}
        rows.append(row(agent, "hibernate + resume", run))
        tab = created["workspace"]["tabs"][0]["id"]
        for mode, permission in (("standard", "standard"), ("full", "yolo")):
            rows.append(check_thread(app, agent, workspace, tab, repo, mode, permission))
    except Exception as error:  # a table row says what went wrong; the other agents go on
        rows.append([agent, "-", "error: %s" % str(error)[:200], "-", "-", "-"])
    finally:
        app.stop()
    found = planted_found(data, log_path)
    if not keep:
        shutil.rmtree(home, ignore_errors=True)
    return rows, found, home


# Folders of the data folder that an agent program owns: OpenCode keeps its
# own session store there (one per run, so that runs stay apart), and needs
# the transcript as it was to resume. Claude Code and Codex keep theirs in
# their home folders.
AGENT_OWNED = re.compile(r"^data/opencode-runs/[^/]+/data/opencode/")
# The runs' and threads' working copies: the agent wrote hello.txt there, with
# its planted lines, as it was asked to.
WORKING_COPY = re.compile(r"^data/(team-)?worktrees/")


# The tables that keep a run's or a thread's text in pieces, a piece a row:
# (table, the columns that name one sequence of pieces, its order, the text).
# A secret split across two pieces is whole in none of the file's bytes.
STORED_PIECES = [
    ("run_output", ("run_id", "stream"), "sequence", "text"),
    ("agent_run_events", ("run_id",), "sequence", "text"),
    ("workspace_thread_events", ("thread_id",), "sequence", "text"),
]
SQLITE_HEADER = b"SQLite format 3\0"


def joined_pieces(database):
    """Each sequence of stored pieces of the SQLite file `database`, joined in
    order: (table, the names of the sequence, its text), or (None, why, None)
    when they cannot be read. Read from a copy (with its write-ahead log), so
    that opening it changes nothing."""
    joined = []
    with tempfile.TemporaryDirectory(prefix="qm-pieces-") as folder:
        copy = os.path.join(folder, "store.sqlite3")
        shutil.copyfile(database, copy)
        if os.path.exists(database + "-wal"):
            shutil.copyfile(database + "-wal", copy + "-wal")
        connection = sqlite3.connect(copy)
        # A piece may end inside a character: the text as it is, whatever it holds.
        connection.text_factory = lambda raw: raw.decode("utf-8", "replace")
        try:
            tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            for table, names, order, text in STORED_PIECES:
                if table not in tables:
                    continue
                rows = connection.execute("SELECT %s, %s FROM %s ORDER BY %s, %s" % (
                    ", ".join(names), text, table, ", ".join(names), order))
                pieces = {}
                for values in rows:
                    pieces.setdefault(values[:-1], []).append(values[-1] or "")
                joined.extend((table, "/".join(map(str, key)), "".join(parts)) for key, parts in pieces.items())
        except sqlite3.Error as error:
            joined.append((None, str(error), None))
        finally:
            connection.close()
    return joined


def planted_found(data, log_path):
    """Where any planted secret was found: (file, marker) pairs. The
    application's own log is in the XDG state folder of the throwaway home.
    Besides the bytes of each file, the pieces stored in each SQLite file are
    searched joined, each sequence in its order."""
    found = []
    paths = [log_path]
    for root in (data, os.path.join(os.path.dirname(data), ".local", "state")):
        for folder, _, names in os.walk(root):
            paths.extend(os.path.join(folder, name) for name in names)
    # The files whose bytes hold a secret whole: joined, it is not told again.
    raw = set()
    for path in sorted(paths, key=lambda path: not path.endswith("-wal")):
        if WORKING_COPY.match(os.path.relpath(path, os.path.dirname(data))):
            continue
        try:
            with open(path, "rb") as f:
                content = f.read()
        except OSError:
            continue
        relative = os.path.relpath(path, os.path.dirname(data))
        whole = [marker for marker in MARKERS if marker.encode() in content]
        found.extend((relative, marker) for marker in whole)
        raw.update((path, marker) for marker in whole)
        # A store in write-ahead mode may hold all it has in its log so far.
        if not (content.startswith(SQLITE_HEADER) or os.path.exists(path + "-wal")):
            continue
        for table, names, text in joined_pieces(path):
            if text is None:
                found.append((relative, "(its stored pieces could not be read: %s)" % names))
                continue
            for marker in MARKERS:
                if marker in text and marker not in whole and (path + "-wal", marker) not in raw:
                    found.append(("%s (%s %s, pieces joined)" % (relative, table, names), marker))
    return found


def main(argv):
    keep = "--keep" in argv
    agents = [a for a in argv if not a.startswith("--")] or AGENTS
    unknown = [a for a in agents if a not in AGENTS]
    if unknown:
        sys.exit("not run by this script: %s (it runs %s)" % (", ".join(unknown), ", ".join(AGENTS)))
    if os.environ.get("QM_AGENT_RUNS_INSIDE") != "1":
        command_lines.install(agents)
        if not os.path.exists(EXECUTABLE):
            subprocess.run([os.path.join(ROOT, "scripts", "build.sh"), "quillmarrow"], check=True)
    inside_namespace()
    os.makedirs(os.path.join(CACHE, "homes"), exist_ok=True)
    fake_model_server.FINAL = "I wrote hello.txt. " + " ".join(PLANTED.values())
    fake_model_server.HELLO = HELLO
    server = fake_model_server.start()
    port = server.server_address[1]
    rows, leaks, owned = [], [], set()
    for agent in agents:
        if not os.path.exists(command_lines.program_path(agent)):
            rows.append([agent, "-", "not installed", "-", "-", "-"])
            continue
        agent_rows, found, home = check(agent, port, keep)
        rows.extend(agent_rows)
        leaks.extend((agent, path, marker) for path, marker in found if not AGENT_OWNED.match(path))
        owned.update((agent, AGENT_OWNED.match(path).group(0)) for path, _ in found if AGENT_OWNED.match(path))
        if keep:
            print("kept: " + home, file=sys.stderr)
    print("network: private namespace, loopback only; model: scripts/fake_model_server.py on 127.0.0.1:%d" % port)
    print("| agent | mode | status | events | review | files in the worktree |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    if leaks:
        print("planted secrets FOUND:")
        for agent, path, marker in leaks:
            print("  %s: %s in %s" % (agent, marker, path))
    else:
        print("planted secrets (%s): found in no file of the data folders (the working copies apart) and in no "
              "log" % ", ".join(list(PLANTED) + list(PLANTED_IN_FILE)))
    for agent in sorted({agent for agent, _ in owned}):
        print("  (%s's own session store keeps the model's text as it came, in %d run folder(s) under "
              "data/opencode-runs/: the program's transcript, which it resumes from)" %
              (agent, len([1 for a, _ in owned if a == agent])))
    print("model requests: %d (%s)" % (len(fake_model_server.LOG.snapshot()), ", ".join(sorted(
        {r["path"] for r in fake_model_server.LOG.snapshot()}))))
    print("not run: " + "; ".join("%s (%s)" % item for item in NOT_RUN.items()))
    return 1 if leaks or any(r[2] != "completed" for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
