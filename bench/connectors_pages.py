#!/usr/bin/env python3
"""How soon the Connectors, Routines and GitHub pages are usable after
navigation, with 100 plugins, 100 skills and 1,000 routines stored.

  bench/connectors_pages.py [--build build] [--rounds 5]

Starts the real executable headless on a fresh data folder, stores the items
through the bridge, and drives WebKitGTK's MiniBrowser through
WebKitWebDriver (plain WebDriver over HTTP on 127.0.0.1). Each round goes
back to the Workspaces page, then measures inside the page, from the click on
the page's rail button (or the Routines tab) until the page shows its items
after the next frame: the first page of the plugin list and of the routine
list (long lists show 25 at a time, with a filter), the GitHub account
state. The connectors snapshot's own time over the bridge is printed too. Needs a display: without DISPLAY it runs itself again under
tests/support/with_display.sh.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINIBROWSER = os.environ.get("QUILLMARROW_MINIBROWSER", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, body, headers=None):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json", **(headers or {})})
    with urllib.request.urlopen(request, timeout=120) as response:
        return json.loads(response.read() or b"null")


class Bridge:
    def __init__(self, port, token):
        self.base, self.token = f"http://127.0.0.1:{port}", token

    def __call__(self, command, payload):
        return post(f"{self.base}/ipc/{command}", payload, {"Authorization": f"Bearer {self.token}"})


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        capabilities = {"capabilities": {"alwaysMatch": {
            "browserName": "MiniBrowser",
            "webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}}}}
        self.session = post(f"{self.base}/session", capabilities)["value"]["sessionId"]

    def call(self, path, body):
        return post(f"{self.base}/session/{self.session}/{path}", body)["value"]

    def go(self, url):
        self.call("url", {"url": url})

    def run(self, script, *args):
        return self.call("execute/async", {"script": script, "args": list(args)})

    def close(self):
        try:
            urllib.request.urlopen(urllib.request.Request(f"{self.base}/session/{self.session}", method="DELETE"))
        except OSError:
            pass


# Clicks `selector`, then waits (by animation frames) until `ready` matches
# `count` elements (any, for None) and one more frame was drawn; answers the
# milliseconds since the click. (The page's policy forbids eval: no code in
# strings.)
MEASURE = """
const [selector, ready, count, done] = arguments;
const test = () => { const n = document.querySelectorAll(ready).length; return count === null ? n > 0 : n === count; };
const start = performance.now();
document.querySelector(selector).click();
window.__qmClickMs = performance.now() - start;
const limit = start + 30000;
function check() {
  if (test()) requestAnimationFrame(() => done(performance.now() - start));
  else if (performance.now() > limit) done(-1);
  else requestAnimationFrame(check);
}
requestAnimationFrame(check);
"""

WAIT = """
const [ready, text, done] = arguments;
const test = () => [...document.querySelectorAll(ready)].some((e) => e.textContent.includes(text));
(function check() { test() ? done(true) : setTimeout(check, 50); })();
"""


def seed(bridge, root):
    repo = os.path.join(root, "repo")
    os.makedirs(repo)
    env = {**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid",
           "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.invalid"}
    subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True, env=env)
    subprocess.run(["git", "-C", repo, "commit", "-q", "--allow-empty", "-m", "first"], check=True, env=env)
    snapshot = bridge("phase_five_create_project", {"request": {"name": "bench", "path": repo, "initializeGit": False}})
    snapshot = bridge("phase_five_create_project_workspace",
                      {"request": {"projectId": snapshot["projects"][0]["id"], "name": "bench", "terminals": ["bash"]}})
    workspace = snapshot["workspaces"][0]["id"]
    for i in range(100):
        bridge("phase_twelve_save_plugin", {"request": {
            "pluginId": f"docs-{i}", "name": f"Docs {i}", "description": "", "transport": "http",
            "configuration": {"url": f"https://docs{i}.example/mcp", "authMode": "none"},
            "connected": True, "enabled": True, "toolPolicy": "ask"}})
        bridge("phase_twelve_save_skill", {"request": {
            "slug": f"skill-{i}", "name": f"Skill {i}", "description": "",
            "skillMarkdown": f"Follow the checklist number {i} before you finish."}})
    zones = ["Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"]
    for i in range(1000):
        bridge("phase_twelve_save_routine", {"request": {
            "name": f"Routine {i}", "prompt": "Check the build", "workspaceId": workspace, "agent": "codex",
            "executionMode": "terminal", "scheduleKind": "daily", "scheduleValue": f"{i % 24:02d}:{i % 60:02d}",
            "timezone": zones[i % len(zones)], "permissionMode": "review", "overlapPolicy": "skip",
            "catchupPolicy": "coalesce", "enabled": i % 10 != 0, "skillIds": [], "pluginIds": []}})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        wrapper = os.path.join(ROOT, "tests", "support", "with_display.sh")
        os.execv(wrapper, [wrapper, sys.executable] + sys.argv)

    root = tempfile.mkdtemp(prefix="qm-connectors-bench-")
    env = {**os.environ, "HOME": root, "QUILLMARROW_DATA_DIR": os.path.join(root, "data"), "QUILLMARROW_HEADLESS": "1",
           "XDG_CONFIG_HOME": os.path.join(root, ".config"), "XDG_STATE_HOME": os.path.join(root, ".state")}
    app = subprocess.Popen([os.path.join(args.build, "src", "app", "quillmarrow"), "--headless"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    driver_process = None
    driver = None
    try:
        line = ""
        while "running at" not in line:
            line = app.stdout.readline()
            if not line:
                raise SystemExit("the application did not start")
        url = re.search(r"(http://\S+)", line).group(1)
        port, token = int(re.search(r":(\d+)/", url).group(1)), url.split("token=")[1]
        bridge = Bridge(port, token)
        started = time.monotonic()
        seed(bridge, root)
        print(f"stored 100 plugins, 100 skills and 1,000 routines in {time.monotonic() - started:.1f} s")
        replies = []
        for _ in range(args.rounds):
            started = time.monotonic()
            reply = bridge("phase_twelve_snapshot", {})
            replies.append((time.monotonic() - started) * 1000)
        print(f"phase_twelve_snapshot over the bridge: median {statistics.median(replies):.0f} ms "
              f"({len(json.dumps(reply)) // 1024} KiB)")

        driver_port = free_port()
        driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", driver_port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        driver = Driver(driver_port)
        driver.go(url)
        driver.run(WAIT, "footer [role=status]", "Connected")

        workspaces = "nav[aria-label=Pages] button[aria-label=Workspaces]"
        pages = [
            ("Connectors (first page of the 100 plugins listed)", "nav[aria-label=Pages] button[aria-label=Connectors]",
             "ul[aria-label='Plugin connections'] > li", 25, None),
            ("Routines tab (first page of the 1,000 routines listed)", "#connectors-tab-routines",
             "ul[aria-label=Routines] > li", 25,
             "nav[aria-label=Pages] button[aria-label=Connectors]"),
            ("GitHub (account state shown)", "nav[aria-label=Pages] button[aria-label=GitHub]",
             "main[aria-label=GitHub] [role=status], main[aria-label=GitHub] .error", None, None),
        ]
        for name, selector, ready, count, before in pages:
            times, clicks = [], []
            for _ in range(args.rounds):
                driver.run(MEASURE, workspaces, "nav[aria-label=Pages]", None)
                if before:
                    driver.run(MEASURE, before, "#connectors-panel", None)
                elapsed = driver.run(MEASURE, selector, ready, count)
                if elapsed < 0:
                    raise SystemExit(f"{name}: not usable within 30 s")
                times.append(elapsed)
                clicks.append(driver.run("arguments[0](window.__qmClickMs)"))
            print(f"{name}: median {statistics.median(times):.0f} ms, max {max(times):.0f} ms over {len(times)} rounds"
                  f" (the click's own work: median {statistics.median(clicks):.0f} ms)")
    finally:
        if driver:
            driver.close()
        if driver_process:
            driver_process.terminate()
            driver_process.wait()
        app.terminate()
        app.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
