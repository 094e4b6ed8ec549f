// Teams, their runs and boards as the snapshot carries them. A team run's
// progress raises the back end's revision, whose announcement has the
// document's store read the snapshot again; commands that answer with the
// snapshot replace it at once. The agents are detected again only when the
// user asks: detection starts every agent program.

import { navigation } from "../base/navigation.svelte";
import { attempt, settle } from "../base/attempt";
import type { DesktopSnapshot, WorkspaceTab } from "../document/api";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { addTab, newId } from "../document/layout";
import { teamsApi, type Team, type TeamBoard, type TeamDefinition, type TeamPlan, type TeamRun } from "./api";

/** What a TeamsStore works with; each defaults to the window's own. */
export interface TeamsStoreOptions {
  document?: DocumentStore;
  api?: typeof teamsApi;
}

export class TeamsStore {
  private readonly document: DocumentStore;
  private readonly api: typeof teamsApi;

  teams = $derived.by((): Team[] => this.document.snapshot?.teams ?? []);
  runs = $derived.by((): TeamRun[] => this.document.snapshot?.teamRuns ?? []);
  boards = $derived.by((): TeamBoard[] => this.document.snapshot?.teamBoards ?? []);

  constructor(options: TeamsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? teamsApi;
  }

  team(id: string | null): Team | undefined {
    return this.teams.find((team) => team.id === id);
  }

  run(id: string): TeamRun | undefined {
    return this.runs.find((run) => run.id === id);
  }

  /** Shows the run in a tab of its workspace. */
  async openInTab(runId: string): Promise<void> {
    const run = this.run(runId);
    if (!run) return;
    const state = this.document.tabStateOf(run.workspaceId);
    if (!state) return;
    const tab: WorkspaceTab = {
      type: "result",
      id: newId(),
      name: `Team: ${run.prompt.slice(0, 40)}`,
      panel: "overview",
      reference: { kind: "swarm", teamRunId: run.id },
    };
    await this.document.activate(run.workspaceId);
    if (await this.document.writeTabs(run.workspaceId, addTab(this.document.tabStateOf(run.workspaceId) ?? state, tab))) navigation.show("workspaces");
  }

  board(teamId: string): TeamBoard | undefined {
    return this.boards.find((board) => board.teamId === teamId);
  }

  /** Runs a command that answers with the snapshot; a failure is a toast and `false`. */
  async command(what: string, command: () => Promise<DesktopSnapshot>): Promise<boolean> {
    return (await attempt(what, async () => this.document.apply(await command()))).ok;
  }

  async create(team: TeamDefinition): Promise<Team | null> {
    const before = new Set(this.teams.map((candidate) => candidate.id));
    if (!(await this.command("The team could not be created", () => this.api.create(team)))) return null;
    return this.teams.find((candidate) => !before.has(candidate.id)) ?? null;
  }

  update(id: string, team: TeamDefinition) {
    return this.command("The team could not be saved", () => this.api.update(id, team));
  }

  remove(teamId: string) {
    return this.command("The team could not be removed", () => this.api.remove(teamId));
  }

  /** Detects the agents again (their programs, versions and accounts), on the user's request. */
  refreshAgents() {
    return this.command("The agents could not be detected", () => this.api.refresh());
  }

  refreshBoard(teamId: string) {
    return this.command("The board could not be refreshed", () => this.api.refreshBoard(teamId));
  }

  moveBoardItem(teamId: string, itemId: string, column: Parameters<typeof teamsApi.moveBoardItem>[2]) {
    return this.command("The card could not be moved", () => this.api.moveBoardItem(teamId, itemId, column));
  }

  dismissBoardItem(teamId: string, itemId: string) {
    return this.command("The card could not be dismissed", () => this.api.dismissBoardItem(teamId, itemId));
  }

  startBoardItem(teamId: string, itemId: string) {
    return this.command("The card could not be started", () => this.api.startBoardItem(teamId, itemId));
  }

  /**
   * Approves `plan`, the user's edit of the proposed plan, or the plan stored
   * on the run when null. Answers null once approved, else the refusal's
   * words, which name the work item and the rule a refused plan breaks: the
   * page shows them beside the plan, whose edits it keeps.
   */
  async approvePlan(runId: string, plan: TeamPlan | null = null): Promise<string | null> {
    const done = await settle(() => this.api.approvePlan(runId, plan));
    if (!done.ok) return done.error;
    this.document.apply(done.value);
    return null;
  }

  revisePlan(runId: string, note: string) {
    return this.command("The revision could not be asked for", () => this.api.revisePlan(runId, note));
  }

  /** Queues guidance for a member: the back end delivers nothing at once. */
  sendMessage(runId: string, message: string, targetMemberId?: string) {
    return this.command("The message could not be sent", () => this.api.sendMessage(runId, message, "queued", targetMemberId));
  }

  cancelMessage(runId: string, messageId: string) {
    return this.command("The message could not be cancelled", () => this.api.cancelMessage(runId, messageId));
  }
}

export const teams = new TeamsStore();
