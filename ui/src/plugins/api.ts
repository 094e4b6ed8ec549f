// The connectors' commands: the connectors snapshot, plugin connections
// (saved with a bearer token or signed in with OAuth), Gmail and YouTube,
// and the background runner switch. Every command that changes something
// answers with the whole connectors snapshot; failures are one sentence.

import type { AgentKind } from "../agents/kinds";
import type { DesktopSnapshot } from "../projects/api";
import { invoke } from "../transport/bridge";
import { call } from "../transport/command";
import type { ConnectRequest, SavePluginRequest } from "../transport/wire.generated";

export type ToolPolicy = "allow" | "ask" | "deny";
export type PluginTransport = "http" | "stdio" | "builtin";
export type AuthMode = "none" | "oauth" | "bearer" | "quillmarrow-oauth";

export interface PluginConnection {
  id: string;
  pluginId: string;
  name: string;
  description: string;
  transport: PluginTransport;
  configuration: Record<string, unknown>;
  connected: boolean;
  enabled: boolean;
  health: string;
  toolPolicy: ToolPolicy;
  createdAt: string;
  updatedAt: string;
}

export interface Skill {
  id: string;
  slug: string;
  name: string;
  description: string;
  sourceKind: string;
  sourcePath: string | null;
  version: number;
  contentDigest: string;
  skillMarkdown: string;
  enabled: boolean;
  assignmentCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface CapabilityBinding {
  id: string;
  capabilityKind: "skill" | "plugin";
  capabilityId: string;
  targetKind: string;
  targetId: string;
  mode: string;
  enabled: boolean;
  createdAt: string;
}

export interface CapabilitySelection {
  targetKind: string;
  targetId: string;
  updatedAt: string;
}

export interface Routine {
  id: string;
  name: string;
  prompt: string;
  workspaceId: string;
  /** Saved only as one of the agent kinds. */
  agent: AgentKind;
  model: string | null;
  effort: string | null;
  executionMode: "terminal" | "thread";
  threadFolderId: string | null;
  scheduleKind: string;
  scheduleValue: string;
  timezone: string;
  permissionMode: string;
  overlapPolicy: string;
  catchupPolicy: string;
  enabled: boolean;
  nextFireAt: string | null;
  lastFireAt: string | null;
  consecutiveFailures: number;
  skillIds: string[];
  pluginIds: string[];
  createdAt: string;
  updatedAt: string;
}

export interface RoutineRun {
  id: string;
  routineId: string;
  scheduledAt: string;
  startedAt: string | null;
  finishedAt: string | null;
  status: string;
  triggerReason: string;
  taskId: string | null;
  terminalId: string | null;
  threadId: string | null;
  error: string | null;
  snapshot: unknown;
  createdAt: string;
}

export interface ConnectorsSnapshot {
  plugins: PluginConnection[];
  skills: Skill[];
  bindings: CapabilityBinding[];
  selections: CapabilitySelection[];
  routines: Routine[];
  routineRuns: RoutineRun[];
  backgroundRunnerEnabled: boolean;
}

/** A plugin connection as saved; its bearer token, when absent, keeps the stored one and is never read back. */
export type { SavePluginRequest };

/** A Google sign-in: the wire's request, with the tool policy narrowed to the ones the page offers. */
export type GoogleConnectRequest = Omit<ConnectRequest, "toolPolicy"> & { toolPolicy: ToolPolicy };

/** The agents whose programs run a plugin's own OAuth sign-in. */
export const OAUTH_AGENTS = [
  { id: "codex", name: "Codex" },
  { id: "claude", name: "Claude Code" },
  { id: "opencode", name: "OpenCode" },
  { id: "gemini", name: "Gemini CLI" },
  { id: "cursor", name: "Cursor Agent" },
] as const;

export const GMAIL_PACKS = ["read", "drafts"] as const;
export const YOUTUBE_PACKS = ["analytics", "upload", "manage", "revenue"] as const;

/** The file in the configuration folder that names the Google OAuth client. */
export const GOOGLE_CLIENT_FILE = "google-oauth-client.json";

export const pluginsApi = {
  // The snapshot command reads no request.
  snapshot: () => invoke<ConnectorsSnapshot>("phase_twelve_snapshot", {}),
  save: (request: SavePluginRequest) => call<"phase_twelve_save_plugin", ConnectorsSnapshot>("phase_twelve_save_plugin", request),
  remove: (id: string) => call<"phase_twelve_remove_plugin", ConnectorsSnapshot>("phase_twelve_remove_plugin", { id }),
  /** Runs the application's own sign-in; resolves once the redirect arrived (up to 300 s). */
  connectOAuth: (id: string, clientId?: string, clientSecret?: string) =>
    call<"phase_twelve_connect_remote_plugin_oauth", ConnectorsSnapshot>("phase_twelve_connect_remote_plugin_oauth", {
      id,
      ...(clientId ? { clientId } : {}),
      ...(clientSecret ? { clientSecret } : {}),
    }),
  /** Starts the agent program's own sign-in in the global terminal. */
  startAgentOAuth: (id: string, agent: AgentKind) => call<"phase_twelve_start_plugin_oauth", DesktopSnapshot>("phase_twelve_start_plugin_oauth", { id, agent }),
  connectGmail: (request: GoogleConnectRequest) => call<"phase_twelve_connect_gmail", ConnectorsSnapshot>("phase_twelve_connect_gmail", request),
  connectYoutube: (request: GoogleConnectRequest) => call<"phase_twelve_connect_youtube", ConnectorsSnapshot>("phase_twelve_connect_youtube", request),
  selectYoutubeChannel: (id: string, channelId: string, toolPolicy: ToolPolicy) =>
    call<"phase_twelve_select_youtube_channel", ConnectorsSnapshot>("phase_twelve_select_youtube_channel", { id, channelId, toolPolicy }),
  setBackgroundRunner: (enabled: boolean) => call<"phase_twelve_set_background_runner", ConnectorsSnapshot>("phase_twelve_set_background_runner", { enabled }),
};
