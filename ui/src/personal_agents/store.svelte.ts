// Personal agents as the page shows them: the list, the runtimes, groups and
// schedules, and the open conversation. Records arrive by the
// "personal-agent-message" event; each change of a turn's status, step or
// permission request, and each start and end of a group's run, by
// "personal-agent-state", after which the open conversation it concerns is
// read once. A connection that opens again reads once too: what was
// announced meanwhile is lost. Nothing is polled.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { isolatedName } from "../base/visible_text";
import { toasts } from "../base/toasts.svelte";
import { attempt, attemptOr, settle } from "../base/attempt";
import { listenToEvents } from "../transport/bridge";
import {
  AGENT_MESSAGE_EVENT,
  AGENT_STATE_EVENT,
  agentsApi,
  type AgentDetail,
  type AgentDraft,
  type AgentEntry,
  type AgentFile,
  type BrowserPreview,
  type AgentGroup,
  type AgentMessageEvent,
  type AgentStateEvent,
  type AgentSchedule,
  type Capabilities,
  type GroupDetail,
  type ModelList,
  type RuntimeId,
  type RuntimeStatus,
  type ScheduleDraft,
} from "./api";
import { belongsTo, chatMessageOf, mergeMessage } from "./conversation";

export type AgentView = { kind: "agent"; id: string } | { kind: "group"; id: string } | { kind: "new-agent" } | { kind: "new-group" } | { kind: "schedules" };

/** What a PersonalAgentsStore works with; each defaults to the window's own. */
export interface PersonalAgentsStoreOptions {
  api?: typeof agentsApi;
  listen?: typeof listenToEvents;
}

export class PersonalAgentsStore {
  private readonly api: typeof agentsApi;
  private readonly listenToEvents: typeof listenToEvents;
  agents = $state.raw<AgentEntry[]>([]);
  groups = $state.raw<AgentGroup[]>([]);
  schedules = $state.raw<AgentSchedule[]>([]);
  runtimes = $state.raw<RuntimeStatus[] | null>(null);
  capabilities = $state.raw<Capabilities | null>(null);
  capabilitiesError = $state<string | null>(null);
  loadError = $state<string | null>(null);
  #view = $state<AgentView | null>(null);
  get view() {
    return this.#view;
  }
  showView(view: AgentView | null): void {
    this.#view = view;
  }
  detail = $state.raw<AgentDetail | null>(null);
  groupDetail = $state.raw<GroupDetail | null>(null);
  detailError = $state<string | null>(null);

  working = $derived(
    this.view?.kind === "agent"
      ? this.detail?.agent.status !== undefined && this.detail.agent.status !== "idle"
      : this.view?.kind === "group"
        ? Boolean(this.groupDetail?.working)
        : false,
  );

  // A read of the open conversation under way, and whether one more follows it.
  private reading: Promise<void> | null = null;
  private readAgain = false;
  private stopListening: (() => void) | null = null;

  constructor(options: PersonalAgentsStoreOptions = {}) {
    this.api = options.api ?? agentsApi;
    this.listenToEvents = options.listen ?? listenToEvents;
  }

  /** Reads the lists and listens while the page is shown; returns the stop. */
  show(): () => void {
    void this.loadAll();
    if (this.stopListening) return () => this.destroy();
    // A conversation left open while the page was hidden missed what was announced meanwhile.
    void this.readOpen();
    this.stopListening = this.listenToEvents(
      (pushed) => {
        if (pushed.event === AGENT_MESSAGE_EVENT) this.onMessage(pushed.payload);
        else if (pushed.event === AGENT_STATE_EVENT) this.onState(pushed.payload);
      },
      {
        // What was announced while the connection was down is read with the lists and the open conversation.
        onReopen: () => {
          void this.loadAll();
          void this.readOpen();
        },
      },
    );
    return () => this.destroy();
  }

  /** Stops listening; a later show starts again. */
  destroy(): void {
    this.stopListening?.();
    this.stopListening = null;
  }

  async loadAll(): Promise<void> {
    const loaded = await attempt("Personal agents could not be loaded", async () => {
      const [agents, groups, schedules, runtimes] = await Promise.all([this.api.list(), this.api.groups(), this.api.schedules(), this.api.runtimes()]);
      this.agents = sortByName(agents);
      this.groups = sortByName(groups);
      this.schedules = schedules;
      this.runtimes = runtimes;
    });
    this.loadError = loaded.ok ? null : loaded.error;
  }

  async loadCapabilities(): Promise<void> {
    const read = await settle(() => this.api.capabilities());
    if (read.ok) this.capabilities = read.value;
    this.capabilitiesError = read.ok ? null : read.error;
  }

  async refreshList(): Promise<void> {
    await attempt("The agents could not be listed", async () => (this.agents = sortByName(await this.api.list())));
  }

  async refreshRuntimes(): Promise<void> {
    await attempt("The runtimes could not be checked", async () => (this.runtimes = await this.api.runtimes()));
  }

  open(view: AgentView): void {
    this.#view = view;
    this.detail = null;
    this.groupDetail = null;
    this.detailError = null;
    if (view.kind === "agent" || view.kind === "group") void this.readOpen();
    if (view.kind === "schedules") void this.refreshSchedules();
  }

  /**
   * Reads the open conversation once. Asked again during a read (which may
   * have begun before the change), one more read follows it, not one beside it.
   */
  readOpen(): Promise<void> {
    if (this.view?.kind !== "agent" && this.view?.kind !== "group") return Promise.resolve();
    if (this.reading) {
      this.readAgain = true;
      return this.reading;
    }
    const read = async () => {
      do {
        this.readAgain = false;
        await this.readOpenOnce();
      } while (this.readAgain);
      this.reading = null;
    };
    this.reading = read();
    return this.reading;
  }

  private async readOpenOnce(): Promise<void> {
    const view = this.view;
    if (!view || (view.kind !== "agent" && view.kind !== "group")) return;
    try {
      if (view.kind === "agent") {
        const detail = await this.api.detail(view.id);
        // Another view was opened meanwhile: its own read follows this one.
        if (this.view !== view) return;
        this.detail = detail;
        this.agents = this.agents.map((agent) => (agent.id === detail.agent.id ? detail.agent : agent));
      } else {
        const detail = await this.api.groupDetail(view.id);
        if (this.view !== view) return;
        this.groupDetail = detail;
      }
      this.detailError = null;
    } catch (error) {
      // A read for a conversation no longer shown is dropped, its failure too.
      if (this.view === view) this.detailError = toasts.failure("The conversation could not be read", error);
    }
  }

  private onMessage(event: AgentMessageEvent): void {
    const entry = chatMessageOf(event.entry);
    if (!entry) return;
    const view = this.view;
    if (view?.kind === "agent" && belongsTo(event, view) && this.detail) {
      this.detail = { ...this.detail, messages: mergeMessage(this.detail.messages, entry) };
    } else if (view?.kind === "group" && belongsTo(event, view) && this.groupDetail) {
      this.groupDetail = { ...this.groupDetail, messages: mergeMessage(this.groupDetail.messages, entry) };
    }
  }

  /**
   * A turn's state changed: the list shows the agent's new status at once,
   * and its preview once the turn ended; the open conversation it concerns
   * is read once for the step, the permission request and what ended. A
   * running turn of the open agent may wait on others it consulted, whose
   * requests it shows too.
   */
  private onState(event: AgentStateEvent): void {
    const status = event.status as AgentEntry["status"];
    if (event.agentId !== null) {
      const id = event.agentId;
      if (this.agents.some((agent) => agent.id === id && agent.status !== status))
        this.agents = this.agents.map((agent) => (agent.id === id ? { ...agent, status } : agent));
      if (status === "idle") void this.refreshList();
    }
    const view = this.view;
    const concerned =
      view?.kind === "agent"
        ? event.agentId === view.id || this.working
        : view?.kind === "group"
          ? event.groupId === view.id || (event.agentId !== null && Boolean(this.groupDetail?.group.memberIds.includes(event.agentId)))
          : false;
    if (concerned) void this.readOpen();
  }

  private async attempt<T>(what: string, command: () => Promise<T>): Promise<T | undefined> {
    return attemptOr(what, command, undefined);
  }

  async save(draft: AgentDraft, id?: string): Promise<AgentEntry | undefined> {
    const saved = await this.attempt("The agent could not be saved", () => this.api.save(draft, id));
    if (saved) {
      await this.refreshList();
      this.open({ kind: "agent", id: saved.id });
    }
    return saved;
  }

  async send(message: string): Promise<boolean> {
    const view = this.view;
    if (view?.kind === "agent") {
      const sent = await this.attempt("The message could not be sent", () => this.api.send(view.id, message));
      if (sent === undefined) return false;
    } else if (view?.kind === "group") {
      const sent = await this.attempt("The message could not be sent", () => this.api.sendGroup(view.id, message));
      if (sent === undefined) return false;
    } else return false;
    // The message and the turn's start are announced.
    return true;
  }

  async stop(): Promise<void> {
    const view = this.view;
    if (view?.kind === "agent") await this.attempt("The turn could not be stopped", () => this.api.stop(view.id));
    else if (view?.kind === "group") await this.attempt("The group could not be stopped", () => this.api.stopGroup(view.id));
  }

  async approve(agentId: string, requestId: string, optionId: string): Promise<boolean> {
    // The answer is taken: the card may leave now; the request's end is announced.
    const done = await this.attempt("The answer could not be given", () => this.api.approve(agentId, requestId, optionId));
    return done !== undefined;
  }

  async archive(id: string): Promise<boolean> {
    const done = await this.attempt("The agent could not be archived", () => this.api.archive(id));
    if (done === undefined) return false;
    this.#view = null;
    this.detail = null;
    await this.refreshList();
    return true;
  }

  async remove(id: string): Promise<boolean> {
    const done = await this.attempt("The agent could not be deleted", () => this.api.remove(id));
    if (done === undefined) return false;
    this.#view = null;
    this.detail = null;
    await this.loadAll();
    return true;
  }

  async saveGroup(name: string, memberIds: string[], id?: string): Promise<AgentGroup | undefined> {
    const saved = await this.attempt("The group could not be saved", () => this.api.saveGroup(name, memberIds, id));
    if (saved) {
      this.groups = sortByName([...this.groups.filter((group) => group.id !== saved.id), saved]);
      this.open({ kind: "group", id: saved.id });
    }
    return saved;
  }

  async refreshSchedules(): Promise<void> {
    const schedules = await this.attempt("The schedules could not be read", () => this.api.schedules());
    if (schedules) this.schedules = schedules;
  }

  async saveSchedule(draft: ScheduleDraft): Promise<boolean> {
    const saved = await this.attempt("The schedule could not be saved", () => this.api.saveSchedule(draft));
    await this.refreshSchedules();
    return saved !== undefined;
  }

  async toggleSchedule(id: string, enabled: boolean): Promise<void> {
    await this.attempt("The schedule could not be changed", () => this.api.toggleSchedule(id, enabled));
    await this.refreshSchedules();
  }

  async runSchedule(id: string): Promise<void> {
    await this.attempt("The schedule could not run", () => this.api.runSchedule(id));
    await this.refreshSchedules();
  }

  async removeSchedule(id: string): Promise<void> {
    await this.attempt("The schedule could not be removed", () => this.api.removeSchedule(id));
    await this.refreshSchedules();
  }

  /** The models a runtime offers (for an agent, as its settings reach them); a failure is the caller's to show. */
  models(runtime: RuntimeId, agentId?: string): Promise<ModelList> {
    return this.api.models(runtime, agentId);
  }

  /** The files of an agent's folder; a failure is the caller's to show. */
  files(agentId: string): Promise<string[]> {
    return this.api.files(agentId);
  }

  /** One file of an agent's folder; a failure is the caller's to show. */
  readFile(agentId: string, path: string): Promise<AgentFile> {
    return this.api.read(agentId, path);
  }

  /** A picture of the page the agent's own browser shows, if any; a failure is the caller's to show. */
  browserPreview(agentId: string): Promise<BrowserPreview | null> {
    return this.api.browserPreview(agentId);
  }
}

function sortByName<T extends { name: string }>(items: T[]): T[] {
  return [...items].sort((a, b) => a.name.localeCompare(b.name));
}

export const personalAgents = new PersonalAgentsStore();

// A talk with each agent the page has listed, in the palette from any page.
palette.register(() =>
  personalAgents.agents.map((item) => ({
    id: `agents.open.${item.id}`,
    title: `Talk to ${isolatedName(item.name)}`,
    group: "Personal agents",
    run: () => navigation.ask("personal-agents", `agent:${item.id}`),
  })),
);
