// The one rule by which snapshot answers reach the screen. Commands answer
// out of order, so each answer carries the back end's revision as its
// reading began: every change of what the snapshot shows, from the store or
// from memory, raises it before anyone is told of the change, so an answer
// shows at least the state of its revision (a change made while it was read
// may show too). A state is never replaced by an older one: an answer with a
// lower revision than the one shown is dropped. One with the same revision
// is taken: its read began after every change that revision counts, so it
// shows all of them (a read begun before a pause carries the revision before
// it, lower than the pause's answer, and is dropped). A tab write's answer
// carries only the workspaces part of the snapshot, so that part and the
// rest keep their revisions apart. Tabs the page changed and the back end
// has not yet answered are laid over whatever is shown until their write is
// answered. A read of what changed after the revision shown (`since`) is
// merged over the stored state, whose members it leaves out are the same at
// the answer's revision, and then taken by the same rule; its tasks are the
// list of ids it names, each its changed task or else the stored one.

import { SNAPSHOT_REVISION } from "../base/ordering_keys";
import type { DesktopSnapshot, DesktopSnapshotChanges, WorkspaceRuntimeReply, WorkspaceSummary } from "./api";

/** A workspace's tabs and layout, as a tab write sends them. */
export type WorkspaceTabs = Pick<WorkspaceSummary, "tabs" | "activeTabId" | "paneLayout">;

/** The members a tab write's answer carries as well as the whole snapshot. */
type WorkspacesPart = Pick<DesktopSnapshot, "workspaces" | "runningWorkspaceIds" | "pausedWorkspaceIds" | "terminals" | "resources">;

function workspacesPart(from: WorkspacesPart): WorkspacesPart {
  return {
    workspaces: from.workspaces,
    runningWorkspaceIds: from.runningWorkspaceIds,
    pausedWorkspaceIds: from.pausedWorkspaceIds,
    terminals: from.terminals,
    resources: from.resources,
  };
}

// An answer without a revision (none of the back end's) cannot be placed:
// it is shown, and moves no revision.
function revisionOf(answer: { revision?: unknown }): number | undefined {
  return typeof answer.revision === "number" ? answer.revision : undefined;
}

interface TabWrite {
  id: number;
  workspaceId: string;
  tabs: WorkspaceTabs;
}

export class SnapshotOrder {
  /** The newest state the back end answered, without the page's own tab changes. */
  private stored: DesktopSnapshot | null = null;
  private workspacesAt = SNAPSHOT_REVISION.none;
  private restAt = SNAPSHOT_REVISION.none;
  /** Tab writes sent and not answered yet, in the order they were made. */
  private writes: TabWrite[] = [];
  private nextWrite = 0;

  /** The revision of the oldest part shown: a newer announced one is read. */
  revision(): number {
    return Math.min(this.workspacesAt, this.restAt);
  }

  /** What the screen shows: the stored state with the tab writes on their way over it. */
  shown(): DesktopSnapshot | null {
    if (!this.stored || this.writes.length === 0) return this.stored;
    const writes = this.writes;
    const workspaces = this.stored.workspaces.map((workspace) => {
      let shown = workspace;
      for (const write of writes) if (write.workspaceId === workspace.id) shown = { ...shown, ...write.tabs };
      return shown;
    });
    return { ...this.stored, workspaces };
  }

  /** Takes a whole snapshot answer; false when every part of it is older than what is shown. */
  snapshot(answer: DesktopSnapshot): boolean {
    const revision = revisionOf(answer);
    const workspaces = this.stored === null || revision === undefined || !SNAPSHOT_REVISION.before(revision, this.workspacesAt);
    const rest = this.stored === null || revision === undefined || !SNAPSHOT_REVISION.before(revision, this.restAt);
    if (!workspaces && !rest) return false;
    if (workspaces && rest) this.stored = answer;
    else if (workspaces) this.stored = { ...this.stored!, ...workspacesPart(answer), workspace: answer.workspace };
    else this.stored = { ...answer, ...workspacesPart(this.stored!), workspace: this.stored!.workspace };
    if (revision !== undefined) {
      if (workspaces) this.workspacesAt = revision;
      if (rest) this.restAt = revision;
    }
    return true;
  }

  /**
   * The revision to read the changes after: that of the oldest part stored,
   * none before a snapshot with a revision is stored.
   */
  since(): number | undefined {
    const revision = this.revision();
    return this.stored && Number.isFinite(revision) ? revision : undefined;
  }

  /**
   * Takes the members changed after `since`; false when nothing stored can
   * take them: every part shown is newer, or one is older than `since` (what
   * it left out may have changed before).
   */
  changes(answer: DesktopSnapshotChanges): boolean {
    if (!this.stored || SNAPSHOT_REVISION.before(this.revision(), answer.since)) return false;
    const { since: _since, changedTasks: _changed, taskIds: _ids, threads: _threads, ...members } = answer;
    const tasks = this.tasksOf(answer);
    if (tasks === null) return false;
    return this.snapshot({ ...this.stored, ...members, ...(tasks ? { tasks } : {}) });
  }

  /**
   * Whether the answer's task list names a task that neither it nor the
   * stored state holds (one that came back into the list unchanged): only a
   * whole read can show it.
   */
  lacksTasks(answer: DesktopSnapshotChanges): boolean {
    return this.stored !== null && this.tasksOf(answer) === null;
  }

  /**
   * The task list an answer makes: each listed id's changed task, else the
   * stored one; none when it names no tasks, null when one is missing.
   */
  private tasksOf(answer: DesktopSnapshotChanges): DesktopSnapshot["tasks"] | undefined | null {
    if (!this.stored || answer.taskIds === undefined) return undefined;
    const byId = new Map(this.stored.tasks.map((task) => [task.id, task]));
    for (const task of answer.changedTasks ?? []) byId.set(task.id, task);
    const tasks: DesktopSnapshot["tasks"] = [];
    for (const id of answer.taskIds) {
      const task = byId.get(id);
      if (task === undefined) return null;
      tasks.push(task);
    }
    return tasks;
  }

  /** Takes a tab write's (or a start's) answer; false when it is older than what is shown. */
  runtime(answer: WorkspaceRuntimeReply): boolean {
    if (!this.stored) return false;
    const revision = revisionOf(answer);
    if (revision !== undefined && SNAPSHOT_REVISION.before(revision, this.workspacesAt)) return false;
    this.stored = { ...this.stored, ...workspacesPart(answer) };
    if (revision !== undefined) this.workspacesAt = revision;
    return true;
  }

  /** A tab write about to be sent: shown from now until `settle` with its number. */
  write(workspaceId: string, tabs: WorkspaceTabs): number {
    const id = ++this.nextWrite;
    this.writes = [...this.writes, { id, workspaceId, tabs }];
    return id;
  }

  /** The write's answer (taken by `runtime` first) or refusal has come: the stored state shows it now, or not. */
  settle(id: number): void {
    this.writes = this.writes.filter((write) => write.id !== id);
  }
}
