#!/usr/bin/env python3
"""The phone's home snapshot over the companion's TLS server against the
desktop snapshot through the command bridge, on the real executable.

  bench/companion_snapshot_bench.py [--build build] [--requests 400] [--workspaces 20]

Starts the application on a fresh data folder with the companion on
127.0.0.1 (any free port), creates the given number of workspaces, pairs a
phone and then sends the requests from 4 client threads: GET /api/snapshot
over TLS (the companion serves one request per connection, so each request
is a new TLS connection) and POST /ipc/phase_five_snapshot over kept-alive
bridge connections. Reports requests per second and the application's CPU
time per request (from /proc) for both, and their ratios.
"""

import argparse
import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import App  # noqa: E402

CLIENTS = 4


def run_clients(count, one_request):
    errors = []
    per_client = count // CLIENTS

    def client():
        state = {}
        for _ in range(per_client):
            try:
                one_request(state)
            except Exception as error:  # noqa: BLE001
                errors.append(repr(error))

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return per_client * CLIENTS, time.monotonic() - started, errors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--workspaces", type=int, default=20)
    args = parser.parse_args()

    app = App(args.build, environment={"QUILLMARROW_COMPANION_HOST": "127.0.0.1", "QUILLMARROW_COMPANION_PORT": "0",
                                       "QUILLMARROW_COMPANION_ADDRESSES": "192.168.0.2"})
    try:
        for i in range(args.workspaces):
            folder = tempfile.mkdtemp(prefix="qm-companion-bench-")
            status, _ = app.call("phase_five_create_workspace",
                                 {"name": "Bench %d" % i, "path": folder, "terminals": ["bash"], "initializeGit": False})
            if status != 200:
                raise SystemExit("workspace %d: %s" % (i, status))
        status, pairing = app.call("phase_eight_companion_begin_pairing", {})
        match = re.search(r":(\d+)/#pair=([A-Za-z0-9_-]+)&cert=", pairing["pairingUrl"] or "")
        if not match:
            raise SystemExit("no pairing URL: %s" % pairing)
        port, code = int(match.group(1)), match.group(2)
        certificate = ssl.get_server_certificate(("127.0.0.1", port))
        certificate_file = os.path.join(app.world, "companion.pem")
        with open(certificate_file, "w") as out:
            out.write(certificate)
        context = ssl.create_default_context(cafile=certificate_file)

        def companion(method, path, body=None, token=None):
            connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=60)
            headers = {"Content-Type": "application/json"}
            if token:
                headers["Authorization"] = "Bearer " + token
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
            connection.close()
            return response.status, data

        status, paired = companion("POST", "/api/pair", json.dumps({"pairingToken": code}))
        if status != 201:
            raise SystemExit("pairing failed: %s %s" % (status, paired))
        token = json.loads(paired)["deviceToken"]
        status, body = companion("GET", "/api/snapshot", token=token)
        if status != 200:
            raise SystemExit("snapshot failed: %s %s" % (status, body))
        phone_bytes = len(body)

        def phone_request(_state):
            status, _ = companion("GET", "/api/snapshot", token=token)
            if status != 200:
                raise RuntimeError("status %d" % status)

        def bridge_request(state):
            if "connection" not in state:
                state["connection"] = app.connection()
            status, _ = app.call("phase_five_snapshot", {}, connection=state["connection"])
            if status != 200:
                raise RuntimeError("status %d" % status)

        results = {}
        for name, request in (("bridge", bridge_request), ("companion", phone_request)):
            cpu = app.cpu_seconds()
            count, elapsed, errors = run_clients(args.requests, request)
            used = app.cpu_seconds() - cpu
            if errors:
                raise SystemExit("%s: %d errors, first %s" % (name, len(errors), errors[0]))
            results[name] = (count / elapsed, used / count * 1000)
        _, bridge_body = app.call("phase_five_snapshot", {})
        print("workspaces %d, %d requests each from %d clients; replies: companion %d bytes, bridge %d bytes" %
              (args.workspaces, args.requests, CLIENTS, phone_bytes, len(json.dumps(bridge_body))))
        for name, (rate, cpu_ms) in results.items():
            print("%-9s %8.1f requests/s   %6.2f ms application CPU per request" % (name, rate, cpu_ms))
        print("companion/bridge: %.2fx the time per request, %.2fx the application CPU per request" %
              (results["bridge"][0] / results["companion"][0], results["companion"][1] / results["bridge"][1]))
    finally:
        app.process.terminate()
        app.process.wait()


if __name__ == "__main__":
    main()
