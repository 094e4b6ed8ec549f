// The agents a form offers for one kind of work: those that can do it,
// installed ones first and the others shown as not installed, and the one a
// new form starts with. The thread and routine forms share them.

import type { AgentEntry } from "./api";

export interface AgentChoice {
  agent: AgentEntry;
  installed: boolean;
}

/** The agents able to do `work`, installed ones first, each group in the catalogue's order. */
export function agentChoices(agents: AgentEntry[], work: "thread" | "routine"): AgentChoice[] {
  const able = agents.filter((agent) => agent.capabilities?.[work] === true);
  const installed = able.filter((agent) => agent.availability === "available");
  const missing = able.filter((agent) => agent.availability !== "available");
  return [...installed.map((agent) => ({ agent, installed: true })), ...missing.map((agent) => ({ agent, installed: false }))];
}

/** The agent a new form starts with: the first installed one, or none. */
export function defaultAgentChoice(choices: AgentChoice[]): string {
  return choices.find((choice) => choice.installed)?.agent.id ?? "";
}
