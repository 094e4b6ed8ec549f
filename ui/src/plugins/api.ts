// The connectors' commands: the connectors snapshot, plugin connections
// (saved with a bearer token or signed in with OAuth), Gmail and YouTube,
// and the background runner switch. Every command that changes something
// answers with the whole connectors snapshot; failures are one sentence.

import type { DesktopSnapshot } from "../projects/api";
import { invoke } from "../transport/bridge";
import type { ConnectorsSnapshot as WireConnectorsSnapshot, PluginConnection as WirePluginConnection } from "../transport/wire.generated";

export type { CapabilityBinding, CapabilitySelection, Routine, RoutineRun, Skill } from "../transport/wire.generated";

export type ToolPolicy = "allow" | "ask" | "deny";
export type PluginTransport = "http" | "stdio" | "builtin";
export type AuthMode = "none" | "oauth" | "bearer" | "quillmarrow-oauth";

/** The generated PluginConnection with its transport and tool policy narrowed. */
export type PluginConnection = Omit<WirePluginConnection, "transport" | "toolPolicy"> & {
  transport: PluginTransport;
  toolPolicy: ToolPolicy;
};

/** The generated ConnectorsSnapshot with its plugins narrowed. */
export type ConnectorsSnapshot = Omit<WireConnectorsSnapshot, "plugins"> & { plugins: PluginConnection[] };

export interface SavePluginRequest {
  id?: string;
  pluginId: string;
  name: string;
  description: string;
  transport: PluginTransport;
  configuration: Record<string, unknown>;
  /** The bearer token; absent keeps the stored one. Never read back. */
  credential?: string;
  connected: boolean;
  enabled: boolean;
  toolPolicy: ToolPolicy;
}

export interface GoogleConnectRequest {
  id?: string;
  /** Blank: the stored client, or the configured one. */
  clientId: string;
  clientSecret?: string;
  permissionPack: string;
  toolPolicy: ToolPolicy;
}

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

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const pluginsApi = {
  snapshot: () => invoke<ConnectorsSnapshot>("phase_twelve_snapshot", {}),
  save: (request: SavePluginRequest) => call<ConnectorsSnapshot>("phase_twelve_save_plugin", request),
  remove: (id: string) => call<ConnectorsSnapshot>("phase_twelve_remove_plugin", { id }),
  /** Runs the application's own sign-in; resolves once the redirect arrived (up to 300 s). */
  connectOAuth: (id: string, clientId?: string, clientSecret?: string) =>
    call<ConnectorsSnapshot>("phase_twelve_connect_remote_plugin_oauth", {
      id,
      ...(clientId ? { clientId } : {}),
      ...(clientSecret ? { clientSecret } : {}),
    }),
  /** Starts the agent program's own sign-in in the global terminal. */
  startAgentOAuth: (id: string, agent: string) => call<DesktopSnapshot>("phase_twelve_start_plugin_oauth", { id, agent }),
  connectGmail: (request: GoogleConnectRequest) => call<ConnectorsSnapshot>("phase_twelve_connect_gmail", request),
  connectYoutube: (request: GoogleConnectRequest) => call<ConnectorsSnapshot>("phase_twelve_connect_youtube", request),
  selectYoutubeChannel: (id: string, channelId: string, toolPolicy: ToolPolicy) =>
    call<ConnectorsSnapshot>("phase_twelve_select_youtube_channel", { id, channelId, toolPolicy }),
  setBackgroundRunner: (enabled: boolean) => call<ConnectorsSnapshot>("phase_twelve_set_background_runner", { enabled }),
};
