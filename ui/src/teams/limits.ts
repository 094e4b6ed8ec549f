// The bounds a team definition must keep before the back end stores it. The
// back end answers every breach with one sentence that names no field, so
// the form checks the same bounds first and says which field is out of them.

import type { TeamDefinition } from "./api";

/** The back end's one sentence for a refused team request. */
export const INVALID_TEAM_REQUEST = "The agent request is invalid.";

export const POLICY_BOUNDS = {
  maxConcurrentWorkers: { label: "Workers at once", min: 1, max: 4 },
  maxWorkItems: { label: "Work items at most", min: 1, max: 20 },
  maxRevisionRounds: { label: "Revision rounds", min: 0, max: 2 },
} as const;

/** Agents that can lead a team; a few others have no command-line adapter at all. */
const ORCHESTRATOR_AGENTS = ["codex", "claude", "opencode"];
const UNSUPPORTED_AGENTS = ["gemini", "aider", "deepseek"];

const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;

// Names and descriptions are measured trimmed, in UTF-8 bytes, and may hold
// no control character other than tab and line breaks.
function textProblem(label: string, text: string, max: number): string | null {
  const trimmed = text.trim();
  if (!trimmed) return `${label} is empty.`;
  if (bytes(trimmed) > max) return `${label} is longer than ${max} bytes.`;
  if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(trimmed)) return `${label} holds a control character.`;
  return null;
}

const agentName = (agent: unknown) => (typeof agent === "string" ? agent : "");

/** Every way the definition breaks a bound, each naming its field; empty when it may be sent. */
export function teamProblems(team: TeamDefinition): string[] {
  const problems: string[] = [];
  const push = (problem: string | null) => problem && problems.push(problem);

  push(textProblem("Name", team.name, 80));
  if (team.description.trim()) push(textProblem("Description", team.description, 2000));
  if (!team.workspaceId.trim()) problems.push("Choose a workspace.");
  for (const [key, bound] of Object.entries(POLICY_BOUNDS)) {
    const value = team.policy[key as keyof typeof POLICY_BOUNDS];
    if (!Number.isInteger(value) || value < bound.min || value > bound.max)
      problems.push(`${bound.label} must be ${bound.min} to ${bound.max} (now ${Number.isFinite(value) ? value : "empty"}).`);
  }

  if (team.members.length < 2) problems.push("A team needs an orchestrator and at least one worker.");
  if (team.members.length > 9) problems.push(`A team has at most 9 members (now ${team.members.length}).`);
  team.members.forEach((member, index) => {
    const who = member.name.trim() || `Member ${index + 1}`;
    push(textProblem(`The name of member ${index + 1}`, member.name, 80));
    if (bytes(member.instructions) > 12_000) problems.push(`The instructions of ${who} are longer than 12,000 bytes.`);
    if (member.effort && !/^[A-Za-z0-9_-]{1,32}$/.test(member.effort)) problems.push(`The effort of ${who} must be 1 to 32 letters, digits, "_" or "-".`);
    if (member.model && (bytes(member.model) > 400 || /\s/.test(member.model))) problems.push(`The model of ${who} must be at most 400 bytes without spaces.`);
    const agent = agentName(member.agent);
    if (UNSUPPORTED_AGENTS.includes(agent)) problems.push(`${who} uses ${agent}, which cannot work in a team.`);
    if (member.role === "worker" && member.rolePreset === "orchestrator") problems.push(`${who} is a worker and cannot use the orchestrator preset.`);
  });

  const orchestrators = team.members.filter((member) => member.role === "orchestrator");
  if (orchestrators.length === 0) problems.push("One member must be the orchestrator.");
  if (orchestrators.length > 1) problems.push(`Only one member may be the orchestrator (now ${orchestrators.length}).`);
  if (orchestrators.length === 1) {
    const lead = orchestrators[0]!;
    const who = lead.name.trim() || "The orchestrator";
    if (!lead.enabled) problems.push(`The orchestrator ${who} must be on.`);
    if (!ORCHESTRATOR_AGENTS.includes(agentName(lead.agent))) problems.push(`The orchestrator ${who} must use codex, claude or opencode.`);
    if (lead.rolePreset !== "orchestrator") problems.push(`The orchestrator ${who} must use the orchestrator preset.`);
  }
  if (!team.members.some((member) => member.role === "worker" && member.enabled)) problems.push("At least one worker must be on.");
  return problems;
}

/** The runs of a team that keep it from being removed: any not completed, failed or cancelled. */
export function unfinishedRuns<T extends { teamId: string; status: string }>(runs: T[], teamId: string): T[] {
  return runs.filter((run) => run.teamId === teamId && !["completed", "failed", "cancelled"].includes(run.status));
}
