// Agent programs for the journeys: the agents' models cannot run here, so
// each agent's program on PATH is the fixture tests/fixtures/runs/fake-run-agent,
// which prints recorded output of the real program (Claude Code, Codex,
// OpenCode sessions under tests/fixtures/run_events/sessions) or asks and
// answers, as the journey sets for each agent before it starts a task.

import { chmodSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

const FIXTURES = resolve(import.meta.dirname, "../../../tests/fixtures");
export const SESSIONS = join(FIXTURES, "run_events/sessions");

export interface FakeAgents {
  /** The environment the application starts with: the programs first on PATH. */
  env: Record<string, string>;
  /** How an agent's next run behaves: FAKE_RUN_MODE, FAKE_RUN_LINES, FAKE_RUN_WRITE, FAKE_RUN_EXIT. */
  set(agent: "claude" | "codex" | "opencode", settings: Record<string, string>): void;
}

/** Agent programs in `root`; `names` are the agents installed (all three unless given). */
export function fakeAgents(root: string, names: ("claude" | "codex" | "opencode")[] = ["claude", "codex", "opencode"]): FakeAgents {
  const bin = join(root, "bin");
  const control = join(root, "agent-settings");
  mkdirSync(bin, { recursive: true });
  const named = join(root, "agent-programs");
  mkdirSync(control, { recursive: true });
  mkdirSync(named, { recursive: true });
  for (const name of names) {
    // The fixture prints its own name, so it runs through a link of that name.
    symlinkSync(join(FIXTURES, "runs/fake-run-agent"), join(named, name));
    const program = join(bin, name);
    writeFileSync(
      program,
      // Only an agent run (which names its session) acts; the window's other calls of the
      // program (its version, its models) get nothing, as from a program that cannot answer.
      `#!/bin/bash\n[ -n "$QUILLMARROW_BROWSER_SESSION" ] || exit 1\n` +
        `[ -f "${control}/${name}" ] && set -a && . "${control}/${name}" && set +a\nexec "${named}/${name}" "$@"\n`,
    );
    chmodSync(program, 0o755);
  }
  return {
    env: { PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`, GIT_CONFIG_NOSYSTEM: "1" },
    set(agent, settings) {
      const lines = Object.entries(settings).map(([key, value]) => `${key}='${value.replace(/'/g, "'\\''")}'`);
      writeFileSync(join(control, agent), lines.join("\n") + "\n");
    },
  };
}
