#!/usr/bin/env python3
# Checks the JSON-RPC method, item and value names that the Codex thread
# runtime speaks against the schema that Codex's own app server generates.
# Codex comes from $QUILLMARROW_CODEX_PROGRAM, else "codex" on PATH, else the
# npm set-up folder; without it, or without its schema generation, the check
# is skipped (exit 77). Nothing is downloaded here.
import json, os, shutil, subprocess, sys, tempfile

candidates = [os.environ.get("QUILLMARROW_CODEX_PROGRAM"), shutil.which("codex"),
              os.path.expanduser("~/.cache/quillmarrow-npm/codex/node_modules/.bin/codex")]
program = next((c for c in candidates if c and os.access(c, os.X_OK)), None)
if not program:
    print("skipped: no codex program")
    sys.exit(77)

NAMES = {
    # requests and the notification the runtime sends
    "initialize", "initialized", "thread/start", "thread/resume", "turn/start", "turn/interrupt",
    # notifications and requests it reads
    "turn/started", "turn/completed", "item/started", "item/completed", "item/agentMessage/delta",
    "item/commandExecution/outputDelta", "item/commandExecution/requestApproval", "item/fileChange/requestApproval",
    # item types, fields and values it writes or reads
    "commandExecution", "fileChange", "agentMessage", "threadId", "turnId", "approvalPolicy", "sandboxPolicy",
    "writableRoots", "networkAccess", "workspaceWrite", "readOnly", "untrusted", "never", "accept",
    "acceptForSession", "decline", "clientInfo",
}

with tempfile.TemporaryDirectory() as out:
    home = os.path.join(out, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, CODEX_HOME=os.path.join(home, ".codex"))
    try:
        done = subprocess.run([program, "app-server", "generate-json-schema", "--out", out], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        print("skipped: codex could not run:", error)
        sys.exit(77)
    if done.returncode != 0:
        print("skipped: this codex offers no schema generation:", done.stderr.decode(errors="replace")[:400])
        sys.exit(77)
    strings = set()

    def walk(value):
        if isinstance(value, str):
            strings.add(value)
        elif isinstance(value, dict):
            for key, item in value.items():
                strings.add(key)
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    for folder, _, files in os.walk(out):
        for name in files:
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    walk(json.load(f))
    missing = sorted(NAMES - strings)
    if missing:
        print("names missing from the Codex schema:", ", ".join(missing))
        sys.exit(1)
    print("all %d names found" % len(NAMES))
