// Stored work that the window benchmarks seed a home with, written straight
// into the application's SQLite store while it is stopped.
import { execFileSync } from "node:child_process";

// Runs `sql` on the SQLite file `database` with the sqlite3 shell.
export const sqlite = (database: string, sql: string) => execFileSync("sqlite3", [database], { input: sql, maxBuffer: 1 << 26 });

// Stores finished tasks in the workspace, `runsPerTask` Claude runs each,
// each run with `chunks` chunks of `chunkBytes` bytes of output and 500 events.
export function storeFinishedRuns(
  database: string,
  workspaceId: string,
  { tasks, runsPerTask, chunks, chunkBytes }: { tasks: number; runsPerTask: number; chunks: number; chunkBytes: number },
): void {
  const runs = tasks * runsPerTask;
  sqlite(
    database,
    `WITH RECURSIVE t(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM t WHERE i < ${tasks})
     INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at)
     SELECT printf('00000000-0000-4000-8000-%012d', i), '${workspaceId}', 'Fix the build', 'completed',
            printf('2024-01-01T00:%02d:%02d.000Z', i / 60, i % 60), '2024-01-01T00:00:00.000Z' FROM t;
     WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < ${runs})
     INSERT INTO agent_runs (id, task_id, agent, status, branch_name, worktree_path, base_commit, model, unread, exit_code)
     SELECT printf('00000000-0000-4000-9000-%012d', i), printf('00000000-0000-4000-8000-%012d', (i - 1) / ${runsPerTask} + 1),
            'claude', 'completed', 'quillmarrow/run', '/tmp/none', 'abc', 'sonnet', 0, 0 FROM r;
     WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < ${runs * chunks - 1})
     INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text)
     SELECT printf('o-%d', i), printf('00000000-0000-4000-9000-%012d', i / ${chunks} + 1), i % ${chunks} + 1, '2024-01-01T00:00:00.000Z', 'stdout',
            substr(replace(hex(zeroblob(${Math.ceil(chunkBytes / 34) + 1})), '00', 'compiling crate 42 of 97 ... done '), 1, ${chunkBytes}) FROM c;
     WITH RECURSIVE e(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM e WHERE i < ${runs * 500 - 1})
     INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, text, payload_json)
     SELECT printf('e-%d', i), printf('00000000-0000-4000-9000-%012d', i / 500 + 1), i % 500 + 1, '2024-01-01T00:00:00.000Z',
            'tool-result', 'item', 'turn', 'assistant', 'The tests pass now.', '{"exitCode":0,"tool":"bash"}' FROM e;`,
  );
}

// 50 finished tasks of one run each, each run with 60 chunks of 50 KB of
// output (3 MB, as a long session keeps) and 500 events.
export const FIFTY_RUNS_OF_3_MB = {
  tasks: 50,
  runsPerTask: 1,
  chunks: 60,
  chunkBytes: 50_000,
};
