// The agents page's state: the catalogue comes with the desktop snapshot
// (refreshing answers with a new one); diagnostics and model lists are
// asked for when the page wants them.

import { attempt, settle } from "../base/attempt";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { agentsApi, agentsOf, incompatibility, type AgentDiagnostic, type ModelCatalog } from "./api";
import type { AgentKind } from "./kinds";

/** What a AgentsStore works with; each defaults to the window's own. */
export interface AgentsStoreOptions {
  document?: DocumentStore;
  api?: typeof agentsApi;
}

export class AgentsStore {
  private readonly document: DocumentStore;
  private readonly api: typeof agentsApi;

  catalog = $derived.by(() => agentsOf(this.document.snapshot));
  refreshing = $state(false);
  diagnostics = $state.raw<AgentDiagnostic[] | null>(null);
  diagnosing = $state(false);
  diagnosticsError = $state("");
  models = $state.raw<Record<string, ModelCatalog | { error: string } | "loading">>({});
  accountNote = $state("");

  constructor(options: AgentsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? agentsApi;
  }

  async refresh(): Promise<void> {
    this.refreshing = true;
    await attempt("The agents could not be detected", async () => this.document.apply(await this.api.refresh()));
    this.refreshing = false;
  }

  /** The diagnostics' verdict against an agent, for the forms that offer it; null when there is none. */
  incompatibility(agentId: string): string | null {
    return incompatibility(this.diagnostics, agentId);
  }

  async diagnose(): Promise<void> {
    this.diagnosing = true;
    this.diagnosticsError = "";
    const read = await settle(() => this.api.diagnose());
    if (read.ok) this.diagnostics = read.value;
    else this.diagnosticsError = read.error;
    this.diagnosing = false;
  }

  async loadModels(agent: AgentKind, refresh = false): Promise<void> {
    this.models = { ...this.models, [agent]: "loading" };
    const workspaceId = this.document.activeWorkspaceId ?? undefined;
    const read = await settle(() => this.api.listModels(workspaceId ? { agent, workspaceId, refresh } : { agent, global: true, refresh }));
    this.models = { ...this.models, [agent]: read.ok ? read.value : { error: read.error } };
  }

  async account(agent: AgentKind, name: string, action: "login" | "logout"): Promise<void> {
    const cwd = this.document.activeWorkspace?.path ?? "";
    if (!cwd) {
      this.accountNote = "Open a workspace first: the agent's sign-in runs in its folder.";
      return;
    }
    const started = await attempt(`${name}'s ${action === "login" ? "sign-in" : "sign-out"} could not be started`, async () =>
      this.document.apply(await this.api.accountAction(agent, action, cwd)),
    );
    this.accountNote = started.ok ? `${name}'s ${action === "login" ? "sign-in" : "sign-out"} started in a terminal of its own; follow its prompts there.` : "";
  }

  /** The models an agent offers in a workspace, or anywhere without one (asking runs the agent's program); kept by the caller. */
  modelsIn(agent: AgentKind, workspaceId?: string) {
    return this.api.listModels({ agent, workspaceId });
  }
}

export const agents = new AgentsStore();
