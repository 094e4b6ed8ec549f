// The agent command-line programs by their wire names, in the back end's
// order: what a budget, a routine or a run names as its agent.

import type { AgentKind } from "../transport/wire.generated";

export type { AgentKind };

export const AGENT_KINDS = [
  "codex",
  "claude",
  "opencode",
  "gemini",
  "copilot",
  "aider",
  "goose",
  "cline",
  "amp",
  "cursor",
  "droid",
  "deepseek",
  "grok",
  "antigravity",
  "omp",
  "command-code",
  "pi",
  "kilo",
] as const satisfies readonly AgentKind[];

// A kind the back end gained but this list lacks fails to compile here.
const everyKind: Record<Exclude<AgentKind, (typeof AGENT_KINDS)[number]>, never> = {};
void everyKind;

/** Whether a stored name is one of the agent kinds (stored records keep it as a plain string). */
export function isAgentKind(name: string): name is AgentKind {
  return (AGENT_KINDS as readonly string[]).includes(name);
}
