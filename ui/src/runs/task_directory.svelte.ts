// Every task of the document by the name a user knows it by, for the task
// lists and the palette. A routine's task is named by its routine, which the
// connectors snapshot holds: it is read when such a task is first listed.

import { desktopDocument } from "../document/store.svelte";
import { connectors } from "../plugins/store.svelte";
import { runs } from "./store.svelte";
import { listedTasks, type ListedTask } from "./task_list";

export class TaskDirectory {
  private routinesAsked = false;

  /** Every task, newest first. */
  listed = $derived.by(() =>
    listedTasks(runs.tasks, {
      teamRuns: desktopDocument.snapshot?.teamRuns ?? [],
      routines: connectors.snapshot?.routines ?? [],
      routineRuns: connectors.snapshot?.routineRuns ?? [],
    }),
  );

  private byWorkspace = $derived.by(() => {
    const grouped = new Map<string, ListedTask[]>();
    for (const entry of this.listed) {
      const list = grouped.get(entry.task.workspaceId);
      if (list) list.push(entry);
      else grouped.set(entry.task.workspaceId, [entry]);
    }
    return grouped;
  });

  /** The tasks of one workspace, newest first. */
  of(workspaceId: string): ListedTask[] {
    return this.byWorkspace.get(workspaceId) ?? [];
  }

  /** Reads the routines once, when a listed task is a routine's and they are not known yet. */
  learnRoutines(listed: readonly ListedTask[]): void {
    if (this.routinesAsked || connectors.snapshot || !listed.some((entry) => entry.origin === "routine")) return;
    this.routinesAsked = true;
    void connectors.load();
  }
}

export const taskDirectory = new TaskDirectory();
