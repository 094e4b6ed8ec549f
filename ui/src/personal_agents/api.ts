// Personal agents: one command takes every operation by name, and answers
// the operation's value or a bare sentence; the browser preview is a command
// of its own that takes the agent's id.
//
// The back end reads both commands' values by hand, so the wire records name
// no shape for them: the types below are this module's own.

import { invoke } from "../transport/bridge";
import { call, type ReplyOf } from "../transport/command";
import type { AgentBrowserPreview } from "../transport/wire.generated";

export type FaceShape = "auto" | "round" | "square" | "bean" | "pill" | "cloud" | "diamond" | "drop" | "hexagon" | "spark" | "triangle";
export type FaceEyes = "auto" | "lines" | "dots" | "happy";

export const FACE_SHAPES: FaceShape[] = ["auto", "round", "square", "bean", "pill", "cloud", "diamond", "drop", "hexagon", "spark", "triangle"];
export const FACE_EYES: FaceEyes[] = ["auto", "lines", "dots", "happy"];
export const HERMES_EFFORTS = ["none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"] as const;

export interface AgentFace {
  locked: boolean;
  shape: FaceShape;
  eyes: FaceEyes;
  color?: string;
  seed?: string;
}

export type RuntimeId = "hermes" | "goose";

/** What the form sends; the back end checks every member. */
export interface AgentDraft {
  name: string;
  title?: string | null;
  description?: string | null;
  model?: string | null;
  runtime: RuntimeId;
  face: AgentFace;
  reasoningEffort?: string | null;
  timezone: string;
  skillIds: string[];
  pluginIds: string[];
}

export interface AgentProgress {
  label: string;
  updatedAt: string;
  turnId: string;
}

export interface AgentEntry {
  id: string;
  name: string;
  title: string | null;
  description: string | null;
  model: string | null;
  runtime: RuntimeId;
  face: AgentFace | null;
  timezone: string;
  reasoningEffort: string;
  skillIds: string[];
  pluginIds: string[];
  preview: string;
  createdAt: string;
  updatedAt: string;
  folder: string;
  status: "idle" | "working" | "waiting";
  progress: AgentProgress | null;
}

export interface ToolActivity {
  id: string;
  status?: string;
  kind?: string;
  input?: string;
  output?: string;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "error" | "activity" | string;
  text: string;
  createdAt: string;
  authorId: string | null;
  authorName: string | null;
  streaming?: boolean;
  tool?: ToolActivity;
}

export interface ApprovalOption {
  optionId: string;
  name: string;
  kind?: string;
}

export interface Approval {
  id: string;
  title: string;
  options: ApprovalOption[];
}

export interface RelatedApproval {
  agentId: string;
  agentName: string | null;
  approval: Approval;
}

export interface AgentDetail {
  agent: AgentEntry;
  approval: Approval | null;
  messages: ChatMessage[];
  presentation: unknown;
  relatedApprovals: RelatedApproval[];
}

export interface RuntimeStatus {
  id: RuntimeId;
  detail: string;
  installed: boolean;
  ready: boolean;
  setupUrl: string;
}

export interface ModelList {
  currentModelId: string;
  models: { id: string; name: string; description: string }[];
}

export interface Capability {
  id: string;
  name: string;
  description: string;
  ready: boolean;
  policy?: string;
  transport?: string;
}

export interface Capabilities {
  skills: Capability[];
  plugins: Capability[];
}

export interface AgentFile {
  binary: boolean;
  content: string;
  mime: string;
}

export interface AgentGroup {
  id: string;
  name: string;
  memberIds: string[];
  preview: string;
  updatedAt: string;
}

export interface GroupDetail {
  group: AgentGroup;
  messages: ChatMessage[];
  approvals: RelatedApproval[];
  presentation: unknown;
  working: boolean;
}

export type ScheduleKind = "interval" | "daily" | "weekly";

export interface AgentSchedule {
  id: string;
  name: string;
  prompt: string;
  enabled: boolean;
  targetId: string;
  targetKind: "agent" | "group";
  scheduleKind: ScheduleKind | "manual";
  scheduleValue: string;
  timezone: string;
  nextRunAt: string;
  lastRunAt?: string;
  lastError: string | null;
}

export interface ScheduleDraft {
  id?: string;
  name?: string;
  prompt: string;
  targetId: string;
  targetKind: "agent" | "group";
  scheduleKind: ScheduleKind;
  scheduleValue: string;
  timezone: string;
}

/** What the agent's browser shows during its turn, or null. */
/** What an agent's browser shows while its turn runs. */
export type BrowserPreview = AgentBrowserPreview;

/** The "personal-agent-message" event: one record of a conversation, or a partial reply, as the agent's log holds it. */
export type { PersonalAgentMessage as AgentMessageEvent } from "../transport/wire.generated";

export const AGENT_MESSAGE_EVENT = "personal-agent-message";

/** The "personal-agent-state" event: an agent's status as its turn changed, or a group's as its run started or ended. */
export type { AgentTurnState as AgentStateEvent } from "../transport/wire.generated";

export const AGENT_STATE_EVENT = "personal-agent-state";

const request = <T>(operation: string, members: object = {}) => call<"phase_agents_request", T>("phase_agents_request", { operation, ...members });

export const agentsApi = {
  list: () => request<AgentEntry[]>("list"),
  save: (draft: AgentDraft, id?: string) => request<AgentEntry>("save", id ? { draft, id } : { draft }),
  detail: (id: string) => request<AgentDetail>("detail", { id }),
  send: (id: string, message: string) => request<null>("send", { id, message }),
  stop: (id: string) => request<null>("stop", { id }),
  approve: (id: string, requestId: string, optionId: string) => request<null>("approve", { id, requestId, optionId }),
  archive: (id: string) => request<null>("archive", { id }),
  remove: (id: string) => request<null>("delete", { id }),
  runtimes: () => request<RuntimeStatus[]>("runtimes"),
  models: (runtime: RuntimeId, id?: string) => request<ModelList>("models", id ? { runtime, id } : { runtime }),
  capabilities: () => request<Capabilities>("capabilities"),
  files: (id: string) => request<string[]>("files", { id }),
  read: (id: string, path: string) => request<AgentFile>("read", { id, path }),
  groups: () => request<AgentGroup[]>("groups"),
  saveGroup: (name: string, memberIds: string[], id?: string) => request<AgentGroup>("save-group", id ? { name, memberIds, id } : { name, memberIds }),
  groupDetail: (id: string) => request<GroupDetail>("group-detail", { id }),
  sendGroup: (id: string, message: string) => request<null>("send-group", { id, message }),
  stopGroup: (id: string) => request<null>("stop-group", { id }),
  schedules: () => request<AgentSchedule[]>("schedules"),
  saveSchedule: (draft: ScheduleDraft) => request<AgentSchedule>("save-schedule", draft),
  toggleSchedule: (id: string, enabled: boolean) => request<null>("toggle-schedule", { id, enabled }),
  runSchedule: (id: string) => request<unknown>("run-schedule", { id }),
  removeSchedule: (id: string) => request<null>("remove-schedule", { id }),
  // Its one argument is `id`, not the `request` that every typed call carries.
  browserPreview: (id: string) => invoke<ReplyOf<"phase_agents_browser_preview">>("phase_agents_browser_preview", { id }),
};
