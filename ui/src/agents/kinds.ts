// The agent command-line programs by their wire names, in the back end's
// order: what a budget, a routine or a run names as its agent.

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
] as const;
export type AgentKind = (typeof AGENT_KINDS)[number];
