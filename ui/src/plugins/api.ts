// The connectors' commands: the connectors snapshot, plugin connections
// (saved with a bearer token or signed in with OAuth), Gmail and YouTube,
// and the background runner switch. Every command that changes something
// answers with the whole connectors snapshot; failures are one sentence.

import type { AgentKind } from "../agents/kinds";
import type { DesktopSnapshot } from "../document/api";
import { invoke } from "../transport/bridge";
import { call } from "../transport/command";
import type {
  ConnectRequest,
  ConnectorsSnapshot as WireConnectorsSnapshot,
  PluginConnection as WirePluginConnection,
  SavePluginRequest,
} from "../transport/wire.generated";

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
