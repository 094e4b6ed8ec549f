// Teams, their runs and boards as the snapshot carries them. No event
// announces a team run's progress, so while a team screen is shown the
// snapshot is read again every two seconds; commands that answer with the
// snapshot replace it at once. The agents are detected again only when the
// user asks: detection starts every agent program, too costly for a poll.

import { navigation } from "../base/navigation.svelte";
import { Poller } from "../base/poller";
import { attempt } from "../base/attempt";
import type { DesktopSnapshot } from "../projects/api";
import { projects } from "../projects/store.svelte";
import { addTab, newId } from "../projects/layout";
import { teamsApi, type Team, type TeamBoard, type TeamDefinition, type TeamRun } from "./api";

const POLL_MS = 2000;

class TeamsStore {
  teams = $derived((projects.snapshot?.teams ?? []) as Team[]);
  runs = $derived((projects.snapshot?.teamRuns ?? []) as TeamRun[]);
  boards = $derived((projects.snapshot?.teamBoards ?? []) as TeamBoard[]);
  private readonly poller = new Poller(async () => {
    try {
      await projects.read();
    } catch {
      // The status bar shows a lost connection; the next round tries again.
    }
  }, POLL_MS);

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
    const state = projects.tabStateOf(run.workspaceId);
    if (!state) return;
    const tab = { type: "result" as const, id: newId(), name: `Team: ${run.prompt.slice(0, 40)}`, panel: "overview", reference: { kind: "swarm", teamRunId: run.id } };
    await projects.activate(run.workspaceId);
    if (await projects.writeTabs(run.workspaceId, addTab(projects.tabStateOf(run.workspaceId) ?? state, tab))) navigation.show("workspaces");
  }

  board(teamId: string): TeamBoard | undefined {
    return this.boards.find((board) => board.teamId === teamId);
  }

  /** Keeps the snapshot fresh while the caller is shown; returns the stop. */
  watch(): () => void {
    return this.poller.watch();
  }

  /** Runs a command that answers with the snapshot; a failure is a toast and `false`. */
  async command(what: string, command: () => Promise<DesktopSnapshot>): Promise<boolean> {
    return (await attempt(what, async () => projects.apply(await command()))).ok;
  }

  async create(team: TeamDefinition): Promise<Team | null> {
    const before = new Set(this.teams.map((candidate) => candidate.id));
    if (!(await this.command("The team could not be created", () => teamsApi.create(team)))) return null;
    return this.teams.find((candidate) => !before.has(candidate.id)) ?? null;
  }

  update(id: string, team: TeamDefinition) {
    return this.command("The team could not be saved", () => teamsApi.update(id, team));
  }

  remove(teamId: string) {
    return this.command("The team could not be removed", () => teamsApi.remove(teamId));
  }

  /** Detects the agents again (their programs, versions and accounts), on the user's request. */
  refreshAgents() {
    return this.command("The agents could not be detected", () => teamsApi.refresh());
  }

  refreshBoard(teamId: string) {
    return this.command("The board could not be refreshed", () => teamsApi.refreshBoard(teamId));
  }

  moveBoardItem(teamId: string, itemId: string, column: Parameters<typeof teamsApi.moveBoardItem>[2]) {
    return this.command("The card could not be moved", () => teamsApi.moveBoardItem(teamId, itemId, column));
  }

  dismissBoardItem(teamId: string, itemId: string) {
    return this.command("The card could not be dismissed", () => teamsApi.dismissBoardItem(teamId, itemId));
  }

  startBoardItem(teamId: string, itemId: string) {
    return this.command("The card could not be started", () => teamsApi.startBoardItem(teamId, itemId));
  }

  approvePlan(runId: string) {
    return this.command("The plan could not be approved", () => teamsApi.approvePlan(runId, null));
  }

  revisePlan(runId: string, note: string) {
    return this.command("The revision could not be asked for", () => teamsApi.revisePlan(runId, note));
  }

  /** Queues guidance for a member: the back end delivers nothing at once. */
  sendMessage(runId: string, message: string, targetMemberId?: string) {
    return this.command("The message could not be sent", () => teamsApi.sendMessage(runId, message, "queued", targetMemberId));
  }

  cancelMessage(runId: string, messageId: string) {
    return this.command("The message could not be cancelled", () => teamsApi.cancelMessage(runId, messageId));
  }
}

export const teams = new TeamsStore();
