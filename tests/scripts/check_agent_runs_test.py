#!/usr/bin/env python3
"""scripts/check-agent-runs.py without agent programs: a run row passes only
when the requested file is in the run's worktree and in its review, the
programs' TMPDIR is a folder of their own outside the system's temporary
folder, and a planted secret is found whole or split across stored pieces."""

import importlib.util
import os
import shutil
import sqlite3
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location("check_agent_runs", os.path.join(ROOT, "scripts", "check-agent-runs.py"))
runs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(runs)


class Verdict(unittest.TestCase):
    def setUp(self):
        # Outside the system's temporary folder, as the script's homes are.
        self.folder = tempfile.mkdtemp(prefix="qm-verdict-", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.folder, True)

    def worktree(self, *names):
        path = tempfile.mkdtemp(dir=self.folder)
        for name in names:
            open(os.path.join(path, name), "w").close()
        return path

    def test_a_row_passes_only_with_the_file_in_the_worktree_and_in_the_review(self):
        cases = [
            ("failed", self.worktree("hello.txt"), ["hello.txt"], "failed"),
            ("completed", self.worktree(), [], "completed, but hello.txt is not in the worktree"),
            ("completed", os.path.join(self.folder, "gone"), ["hello.txt"],
             "completed, but hello.txt is not in the worktree"),
            ("completed", self.worktree("hello.txt"), [], "completed, but hello.txt is not in the review"),
            ("completed", self.worktree("hello.txt", "notes.md"), ["notes.md", "hello.txt"], "completed"),
        ]
        for status, worktree, review, expected in cases:
            run = {"status": status, "worktreePath": worktree, "_review_paths": review}
            self.assertEqual(runs.verdict(run), expected, (status, review))
            self.assertEqual(runs.row("codex", "standard", run)[2], expected)


class TemporaryFolder(unittest.TestCase):
    # The system's temporary folder is one the test makes, so that the checks
    # hold wherever the checkout and its build stand (also below /tmp).
    def setUp(self):
        self.system = os.path.realpath(tempfile.mkdtemp(prefix="qm-system-tmp-"))
        self.elsewhere = os.path.realpath(tempfile.mkdtemp(prefix="qm-elsewhere-"))
        for folder in (self.system, self.elsewhere):
            self.addCleanup(shutil.rmtree, folder, True)
        self.real_folders = runs.system_temporary_folders
        runs.system_temporary_folders = lambda: {self.system}
        self.addCleanup(setattr, runs, "system_temporary_folders", self.real_folders)

    def test_the_programs_get_a_folder_of_their_own_outside_the_system_one(self):
        home = os.path.join(self.elsewhere, "home")
        env = runs.environment(home, "codex", os.path.join(home, "data"), 9)
        self.assertEqual(env["TMPDIR"], os.path.join(home, "tmp"))
        self.assertFalse(os.path.realpath(env["TMPDIR"]).startswith(self.system + "/"))

    def test_a_home_under_the_system_temporary_folder_is_refused(self):
        for home in (os.path.join(self.system, "home"), self.system):
            with self.assertRaises(RuntimeError, msg=home):
                runs.own_temporary_folder(home)

    def test_the_system_folders_are_the_usual_ones(self):
        self.assertTrue({os.path.realpath("/tmp"), os.path.realpath("/var/tmp")} <= self.real_folders())


class PlantedSecrets(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-planted-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data)
        self.log = os.path.join(self.home, "application.log")
        open(self.log, "w").close()

    def store(self, output, events=()):
        """A store in write-ahead mode with the tables of a run's pieces,
        left with its log as a killed application leaves it."""
        path = os.path.join(self.data, "quillmarrow.sqlite3")
        connection = sqlite3.connect(path)
        connection.execute("PRAGMA journal_mode = WAL")
        connection.execute("PRAGMA wal_autocheckpoint = 0")
        connection.execute("CREATE TABLE run_output (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, "
                           "sequence INTEGER NOT NULL, occurred_at TEXT NOT NULL, stream TEXT NOT NULL, "
                           "text TEXT NOT NULL)")
        connection.execute("CREATE TABLE agent_run_events (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, "
                           "sequence INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT)")
        # Stored out of order: the sequence gives the order.
        for number, (run, sequence, stream, text) in enumerate(output):
            connection.execute("INSERT INTO run_output VALUES (?, ?, ?, '', ?, ?)",
                               ("o%d" % number, run, sequence, stream, text))
        for number, (run, sequence, text) in enumerate(events):
            connection.execute("INSERT INTO agent_run_events VALUES (?, ?, ?, 'message', ?)",
                               ("e%d" % number, run, sequence, text))
        connection.commit()
        self.addCleanup(connection.close)
        return path

    def test_a_secret_split_across_stored_pieces_is_found(self):
        marker = "QMPLANTEDJSON4711"
        self.store([("run-1", 2, "stdout", marker[7:] + '"}'), ("run-1", 1, "stdout", '{"api_key": "' + marker[:7]),
                    ("run-2", 1, "stdout", "QMPLANTED"), ("run-2", 2, "stderr", "PAIR4711")],
                   events=[("run-1", 1, "ghp_QMPLANTEDPRE"), ("run-1", 2, "FIXB4711xxxx")])
        found = runs.planted_found(self.data, self.log)
        self.assertIn(("data/quillmarrow.sqlite3 (run_output run-1/stdout, pieces joined)", marker), found)
        self.assertIn(("data/quillmarrow.sqlite3 (agent_run_events run-1, pieces joined)", "QMPLANTEDPREFIXB4711"),
                      found)
        # Pieces of two streams make no secret.
        self.assertNotIn("QMPLANTEDPAIR4711", [marker for _, marker in found])

    def test_a_whole_secret_is_found_in_the_bytes_and_told_once(self):
        self.store([("run-1", 1, "stdout", "password=QMPLANTEDPAIR4711")])
        self.assertEqual(runs.planted_found(self.data, self.log),
                         [("data/quillmarrow.sqlite3-wal", "QMPLANTEDPAIR4711")])


if __name__ == "__main__":
    unittest.main()
