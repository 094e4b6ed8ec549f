// The agent catalogue commands: detection (answered with the desktop
// snapshot, whose `agents` member is a fresh detection), diagnostics, model
// lists and the account actions that run an agent's own sign-in or sign-out.

import type { DesktopSnapshot } from "../document/api";
import { call } from "../transport/command";
import type { AgentCatalogEntry as AgentEntry, AgentDiagnostic, AgentKind, ListAgentModelsRequest } from "../transport/wire.generated";

export type {
  AgentCatalogCapabilities as AgentCapabilities,
  AgentCatalogEntry as AgentEntry,
  AgentDiagnostic,
  ModelCatalog,
} from "../transport/wire.generated";

/** What "Run diagnostics" found against an agent, as it says it ("Incompatible: …"); null when it found nothing or was not run. */
export function incompatibility(diagnostics: readonly AgentDiagnostic[] | null, agentId: string): string | null {
  const found = diagnostics?.find((diagnostic) => diagnostic.agent === agentId);
  return found?.compatibility === "incompatible" ? `Incompatible: ${found.detail}` : null;
}

/** The efforts the forms offer besides the agent's default. */
export const EFFORT_LEVELS = ["low", "medium", "high"] as const;

export const agentsApi = {
  refresh: () => call<"phase_seven_refresh_agents", DesktopSnapshot>("phase_seven_refresh_agents", {}),
  diagnose: () => call("phase_seven_diagnose_agents", {}),
  listModels: (request: ListAgentModelsRequest) => call("phase_seven_list_agent_models", request),
  accountAction: (agent: AgentKind, action: "login" | "logout", cwd: string) =>
    call<"phase_seven_start_agent_account_action", DesktopSnapshot>("phase_seven_start_agent_account_action", { agent, action, cwd }),
};

/** The catalogue in a snapshot. */
export function agentsOf(snapshot: DesktopSnapshot | null): AgentEntry[] {
  return snapshot?.agents ?? [];
}
