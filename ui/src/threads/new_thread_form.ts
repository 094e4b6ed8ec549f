// What the new-thread form offers and sends: the agents that can hold a
// thread (installed ones first, the others shown as not installed) and the
// creation request made from the form's fields. An option the chosen agent
// does not take (a model, an effort, a provider) is left out of the request.

import type { AgentEntry } from "../agents/api";
import { agentChoices, defaultAgentChoice, type AgentChoice } from "../agents/choices";
import type { AgentKind } from "../agents/kinds";
import type { CreateThreadRequest, ThreadPermissionMode } from "./api";

export type ThreadAgentChoice = AgentChoice;

/** The agents that can hold a thread, installed ones first, each group in the catalogue's order. */
export const threadAgentChoices = (agents: AgentEntry[]): ThreadAgentChoice[] => agentChoices(agents, "thread");

/** The agent the form starts with: the first installed one, or none. */
export const defaultThreadAgent = defaultAgentChoice;

/** Only OpenCode threads name a provider. */
export const takesProvider = (agent: string): boolean => agent === "opencode";

export interface NewThreadFields {
  agent: string;
  title: string;
  folderId: string;
  model: string;
  effort: string;
  providerId: string;
  permissionMode: ThreadPermissionMode;
  skillIds: string[];
  pluginIds: string[];
}

export function emptyThreadFields(agent: string): NewThreadFields {
  return { agent, title: "", folderId: "", model: "", effort: "", providerId: "", permissionMode: "standard", skillIds: [], pluginIds: [] };
}

/**
 * The creation request for the fields: empty texts are left out (the back
 * end gives its defaults), the title keeps its spaces as typed, and a model,
 * effort or provider goes only to an agent that takes it.
 */
export function createThreadRequest(
  fields: NewThreadFields,
  agent: Pick<AgentEntry, "id" | "capabilities"> | null,
  workspaceId: string,
  tabId: string,
): CreateThreadRequest {
  // The form offers the catalogue's agents, each under its kind, and sends nothing before one is chosen.
  const request: CreateThreadRequest = { agent: fields.agent as AgentKind, workspaceId, tabId, permissionMode: fields.permissionMode };
  if (fields.title.trim()) request.title = fields.title;
  if (fields.folderId) request.folderId = fields.folderId;
  if (agent?.capabilities.modelSelection && fields.model.trim()) request.model = fields.model.trim();
  if (agent?.capabilities.effortSelection && fields.effort.trim()) request.effort = fields.effort.trim();
  if (takesProvider(fields.agent) && fields.providerId.trim()) request.providerId = fields.providerId.trim();
  if (fields.skillIds.length) request.skillIds = [...fields.skillIds];
  if (fields.pluginIds.length) request.pluginIds = [...fields.pluginIds];
  return request;
}
