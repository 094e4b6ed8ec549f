// The projects and workspaces as the interface shows them: filled from the
// desktop snapshot, replaced by every command reply that carries it. Tab and
// pane changes are shown at once and written back; a refused write puts the
// stored state back.

import { tick } from "svelte";
import { toasts } from "../frame/toasts.svelte";
import type { TabState } from "../workspaces/layout";
import { tabStateOf } from "../workspaces/layout";
import { OrderedWrites } from "./ordered_writes";
import { moveInList } from "./order";
import {
  projectsApi,
  type CreateProjectRequest,
  type CreateProjectWorkspaceRequest,
  type CreateWorkspaceRequest,
  type DesktopSnapshot,
  type ProjectSummary,
  type WorkspaceRuntimeReply,
  type WorkspaceSummary,
} from "./api";

/** When a command started, to tell whether its answer is older than what is shown now. */
export interface StateMark {
  /** The command's place among the commands started and the changes made here. */
  sequence: number;
  /** Whether tabs were being written as it started. */
  writing: boolean;
  /** A read of the snapshot, which changes nothing: it never makes a command's answer older. */
  read: boolean;
}

export interface ProjectGroup {
  project: ProjectSummary | null;
  workspaces: WorkspaceSummary[];
}

class ProjectsStore {
  // Replaced whole by every reply, never changed in place: no deep proxies over a large document.
  snapshot = $state.raw<DesktopSnapshot | null>(null);
  loading = $state(false);
  loadError = $state<string | null>(null);
  /** The workspace in front; the snapshot's own choice until the user picks one. */
  activeWorkspaceId = $state<string | null>(null);
  private readonly tabWrites = new OrderedWrites();
  /** Counts the states shown, so a read can tell whether a command's answer overtook it. */
  private shown = 0;
  /** Counts the commands started and the tab changes made here, in order. */
  private sequence = 0;
  /** The place of the newest command whose answer's projects and workspaces are shown. */
  private shownSequence = 0;
  /** The place of the newest tab change made here. */
  private tabsChangedAt = 0;
  /** Tab writes sent and not answered yet. */
  private tabWritesOnTheirWay = 0;

  projects = $derived(this.snapshot?.projects ?? []);
  workspaces = $derived(this.snapshot?.workspaces ?? []);
  activeWorkspace = $derived(this.workspaces.find((workspace) => workspace.id === this.activeWorkspaceId) ?? null);
  running = $derived(new Set(this.snapshot?.runningWorkspaceIds ?? []));
  /**
   * The listed workspaces with live terminals. The back end's running keys
   * also name the previews of team runs and threads, which are no workspaces.
   */
  runningWorkspaces = $derived(this.workspaces.filter((workspace) => this.running.has(workspace.id)));

  /** Projects in their stored order, each with its workspaces; loose workspaces last. */
  groups = $derived.by((): ProjectGroup[] => {
    const byProject = new Map<string, WorkspaceSummary[]>();
    const loose: WorkspaceSummary[] = [];
    for (const workspace of this.workspaces) {
      const list = workspace.projectId ? byProject.get(workspace.projectId) : undefined;
      if (list) list.push(workspace);
      else if (workspace.projectId && this.projects.some((project) => project.id === workspace.projectId))
        byProject.set(workspace.projectId, [workspace]);
      else loose.push(workspace);
    }
    const groups: ProjectGroup[] = this.projects.map((project) => ({
      project,
      workspaces: byProject.get(project.id) ?? [],
    }));
    if (loose.length) groups.push({ project: null, workspaces: loose });
    return groups;
  });

  /**
   * Runs a command that answers with the snapshot and shows its answer by the
   * rule of `apply`, with the mark taken as it starts.
   */
  async showAnswer(command: () => Promise<DesktopSnapshot>): Promise<DesktopSnapshot> {
    const since = this.mark();
    return this.apply(await command(), since);
  }

  /** The same for a start or pause of a workspace's terminals. */
  async showRuntimeAnswer(command: () => Promise<WorkspaceRuntimeReply>): Promise<void> {
    const since = this.mark();
    this.applyRuntime(await command(), since);
  }

  /** Marks a command (or a read) about to start. */
  private mark(read = false): StateMark {
    return { sequence: ++this.sequence, writing: this.tabWritesOnTheirWay > 0, read };
  }

  /**
   * What of the shown state an answer to a command started at `since` keeps.
   * Commands can answer out of order (opening a workspace and moving it at
   * once may answer the move first): where the answer of a command started
   * later is shown already, the answer is older than what is shown, and the
   * projects and workspaces shown stay. Where tabs were changed here after
   * the command started, or were being written, the back end may have
   * answered before it had them: the tabs shown stay. A command's answer
   * that is not older becomes the newest shown.
   */
  private kept(since: StateMark | undefined): "workspaces" | "tabs" | null {
    if (since === undefined) return null;
    if (since.sequence < this.shownSequence) return "workspaces";
    if (!since.read) this.shownSequence = since.sequence;
    return since.sequence < this.tabsChangedAt || since.writing || this.tabWritesOnTheirWay > 0 ? "tabs" : null;
  }

  /** An answer's workspaces with what `kept` says stays as shown. */
  private keeping(workspaces: WorkspaceSummary[], kept: "workspaces" | "tabs" | null): WorkspaceSummary[] {
    if (!this.snapshot || kept === null) return workspaces;
    if (kept === "workspaces") return this.snapshot.workspaces;
    const shown = new Map(this.snapshot.workspaces.map((workspace) => [workspace.id, workspace]));
    return workspaces.map((workspace) => {
      const own = shown.get(workspace.id);
      return own ? { ...workspace, tabs: own.tabs, activeTabId: own.activeTabId, paneLayout: own.paneLayout } : workspace;
    });
  }

  /**
   * Shows a snapshot; with the mark taken when its command started, by the
   * rule of `kept`: the rest (tasks, runs, terminals) comes from the answer.
   */
  apply(snapshot: DesktopSnapshot, since?: StateMark): DesktopSnapshot {
    const kept = this.kept(since);
    if (kept !== null && this.snapshot)
      snapshot = {
        ...snapshot,
        projects: kept === "workspaces" ? this.snapshot.projects : snapshot.projects,
        workspaces: this.keeping(snapshot.workspaces, kept),
      };
    this.shown += 1;
    this.snapshot = snapshot;
    const known = (id: string | null) => id !== null && snapshot.workspaces.some((workspace) => workspace.id === id);
    if (!known(this.activeWorkspaceId)) this.activeWorkspaceId = snapshot.workspace?.id ?? null;
    if (!known(this.activeWorkspaceId)) this.activeWorkspaceId = snapshot.workspaces[0]?.id ?? null;
    return snapshot;
  }

  /** Shows a start, pause or tab write's answer; `since` as for `apply`. */
  applyRuntime(reply: WorkspaceRuntimeReply, since?: StateMark): void {
    if (!this.snapshot) return;
    const workspaces = this.keeping(reply.workspaces, this.kept(since));
    this.shown += 1;
    this.snapshot = {
      ...this.snapshot,
      workspaces,
      runningWorkspaceIds: reply.runningWorkspaceIds,
      terminals: reply.terminals,
      resources: reply.resources,
    };
  }

  async load(): Promise<void> {
    this.loading = true;
    try {
      await this.read();
      this.loadError = null;
      // The benchmarks read when the first snapshot is on screen.
      void tick().then(() => performance.mark("quillmarrow:workspaces-shown"));
    } catch (error) {
      this.loadError = toasts.failure("The workspaces could not be loaded", error);
    } finally {
      this.loading = false;
    }
  }

  /**
   * Reads the snapshot and shows it, unless a command's answer was shown while
   * the read was on its way: that answer may be the newer state (a task just
   * created), and the read's older one would take it away again. While tabs
   * are being written, the back end may answer before it has them: the tabs
   * shown stay, the rest comes from the read.
   */
  async read(): Promise<void> {
    const since = this.mark(true);
    const shown = this.shown;
    const snapshot = await projectsApi.snapshot();
    if (this.shown !== shown) return;
    this.apply(snapshot, since);
  }

  /** Reads the snapshot again in place (what no event announces, such as terminals that ended). */
  async refresh(): Promise<boolean> {
    try {
      await this.read();
      return true;
    } catch (error) {
      toasts.failure("The workspaces could not be read", error);
      return false;
    }
  }

  /**
   * Runs a command that answers with the snapshot, shown by the rule of
   * `apply`; a failure becomes a toast and `false`.
   */
  private async run(what: string, command: () => Promise<DesktopSnapshot>): Promise<boolean> {
    try {
      await this.showAnswer(command);
      return true;
    } catch (error) {
      toasts.failure(what, error);
      return false;
    }
  }

  createProject(request: CreateProjectRequest) {
    return this.run("The project could not be created", () => projectsApi.createProject(request));
  }

  async createWorkspace(request: CreateProjectWorkspaceRequest | CreateWorkspaceRequest) {
    const before = new Set(this.workspaces.map((workspace) => workspace.id));
    const done = await this.run("The workspace could not be created", () =>
      "projectId" in request ? projectsApi.createProjectWorkspace(request) : projectsApi.createWorkspace(request),
    );
    const created = this.workspaces.find((workspace) => !before.has(workspace.id));
    if (done && created) await this.activate(created.id);
    return done;
  }

  renameProject(projectId: string, name: string) {
    return this.run("The project could not be renamed", () => projectsApi.renameProject(projectId, name));
  }

  renameWorkspace(workspaceId: string, name: string) {
    return this.run("The workspace could not be renamed", () => projectsApi.renameWorkspace(workspaceId, name));
  }

  removeProject(projectId: string) {
    return this.run("The project could not be removed", () => projectsApi.removeProject(projectId));
  }

  removeWorkspace(workspaceId: string) {
    return this.run("The workspace could not be removed", () => projectsApi.removeWorkspace(workspaceId));
  }

  /** Moves a project one place up (-1) or down (+1), or to an index. */
  moveProject(projectId: string, to: number) {
    const ids = this.projects.map((project) => project.id);
    const order = moveInList(ids, projectId, to);
    if (!order) return Promise.resolve(false);
    return this.run("The projects could not be reordered", () => projectsApi.reorderProjects(order));
  }

  /** Moves a workspace within its project's list to an index. */
  moveWorkspace(workspaceId: string, to: number) {
    const workspace = this.workspaces.find((candidate) => candidate.id === workspaceId);
    if (!workspace) return Promise.resolve(false);
    const siblings = this.workspaces.filter((candidate) => candidate.projectId === workspace.projectId);
    const order = moveInList(
      siblings.map((candidate) => candidate.id),
      workspaceId,
      to,
    );
    if (!order) return Promise.resolve(false);
    // The command takes the whole order: the other projects' workspaces keep their places.
    const queue = [...order];
    const whole = this.workspaces.map((candidate) =>
      candidate.projectId === workspace.projectId ? queue.shift()! : candidate.id,
    );
    return this.run("The workspaces could not be reordered", () => projectsApi.reorderWorkspaces(whole));
  }

  async activate(workspaceId: string) {
    const previous = this.activeWorkspaceId;
    this.activeWorkspaceId = workspaceId;
    const done = await this.run("The workspace could not be opened", () =>
      projectsApi.activateWorkspace(workspaceId),
    );
    if (!done) this.activeWorkspaceId = previous;
    return done;
  }

  tabStateOf(workspaceId: string): TabState | null {
    const workspace = this.workspaces.find((candidate) => candidate.id === workspaceId);
    return workspace ? tabStateOf(workspace) : null;
  }

  /**
   * Shows the new tabs and layout at once and writes them back. Writes go in
   * order, and only the newest one's reply is shown: a click and a close in
   * quick succession must not end with the older reply bringing the tab back.
   */
  async writeTabs(workspaceId: string, next: TabState): Promise<boolean> {
    if (!this.snapshot) return false;
    const before = this.workspaces.find((workspace) => workspace.id === workspaceId);
    const withTabs = (tabs: Pick<WorkspaceSummary, "tabs" | "activeTabId" | "paneLayout">) => {
      if (!this.snapshot) return;
      this.shown += 1;
      this.tabsChangedAt = ++this.sequence;
      this.snapshot = {
        ...this.snapshot,
        workspaces: this.snapshot.workspaces.map((workspace) =>
          workspace.id === workspaceId ? { ...workspace, ...tabs } : workspace,
        ),
      };
    };
    withTabs({ tabs: next.tabs, activeTabId: next.activeTabId, paneLayout: next.layout });
    const since = this.mark();
    this.tabWritesOnTheirWay += 1;
    const outcome = await this.tabWrites.run(() =>
      projectsApi.updateWorkspaceTabs(workspaceId, next.tabs, next.activeTabId, next.layout),
    );
    this.tabWritesOnTheirWay -= 1;
    if (outcome.ok) {
      if (outcome.current) this.applyRuntime(outcome.value, since);
      return true;
    }
    // A later write carries its own whole state; only the newest refusal puts the stored tabs back.
    if (outcome.current && before)
      withTabs({ tabs: before.tabs, activeTabId: before.activeTabId, paneLayout: before.paneLayout });
    toasts.failure("The tabs could not be saved", outcome.error);
    return false;
  }
}

export const projects = new ProjectsStore();
