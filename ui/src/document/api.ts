// The desktop document's commands and types: the snapshot's reads, the
// workspace put in front, which answers with the snapshot, and the tab
// update, which answers with the workspace runtime reply. The projects' and
// workspaces' own commands are in projects/api.ts.

import { call } from "../transport/command";
import type {
  DesktopSnapshotPageDocument,
  WorkspacePaneLayout as PaneLayout,
  WorkspacePaneNode as PaneNode,
  WorkspaceRuntimeReply as StoredWorkspaceRuntimeReply,
  WorkspaceSummary as StoredWorkspaceSummary,
  TerminalPaneSize,
  WorkspaceTabInput,
  WorkspaceThread,
} from "../transport/wire.generated";

export type { ProjectSummary, TerminalProfileOption, WorkspacePaneLayout as PaneLayout, WorkspacePaneNode as PaneNode } from "../transport/wire.generated";

/**
 * A tab as the page holds it: what the tab update reads, which every tab the
 * back end wrote is too, so that a tab the page changed is shown before the
 * back end has read and checked it.
 */
export type WorkspaceTab = WorkspaceTabInput;

/** A workspace as the page shows it: a tab the page changed is shown before the back end has read and checked it. */
export type WorkspaceSummary = Omit<StoredWorkspaceSummary, "tabs"> & { tabs: WorkspaceTab[] };

/** The desktop snapshot in the page's form (runs without their rows), its workspaces as the page shows them. */
export type DesktopSnapshot = Omit<DesktopSnapshotPageDocument, "workspace" | "workspaces"> & {
  workspace: WorkspaceSummary | null;
  workspaces: WorkspaceSummary[];
};

/**
 * The snapshot read after a revision the page shows (`since`): the members
 * that may have changed after it, at `revision`; a member left out is the
 * same at `revision` as at `since`. The tasks come as those changed after
 * `since` and the ids of every listed task in order. `threads`, the listed
 * threads of every workspace, comes when a thread list or a thread folder
 * changed after `since`: the threads' own store reads them again.
 */
export type DesktopSnapshotChanges = Partial<Omit<DesktopSnapshot, "tasks">> & {
  revision: number;
  since: number;
  changedTasks?: DesktopSnapshot["tasks"];
  taskIds?: string[];
  threads?: WorkspaceThread[];
};

/** A tab write's answer, its workspaces as the page shows them. */
export type WorkspaceRuntimeReply = Omit<StoredWorkspaceRuntimeReply, "workspace" | "workspaces"> & {
  workspace: WorkspaceSummary | null;
  workspaces: WorkspaceSummary[];
};

/** A pane that shows a stack of tabs. */
export type PaneLeaf = Extract<PaneNode, { type: "leaf" }>;
/** A pane divided in two. */
export type PaneSplit = Extract<PaneNode, { type: "split" }>;

export const documentApi = {
  snapshot: () => call<"phase_five_snapshot", DesktopSnapshot>("phase_five_snapshot", {}),
  /**
   * The members changed after `since`; the whole snapshot when the back end
   * cannot count from it. The wire types declare the command's whole answer
   * only: the back end writes both forms by hand.
   */
  snapshotSince: (since: number) =>
    call<"phase_five_snapshot">("phase_five_snapshot", { since }) as Promise<unknown> as Promise<DesktopSnapshot | DesktopSnapshotChanges>,
  activateWorkspace: (workspaceId: string) => call<"phase_five_activate_workspace", DesktopSnapshot>("phase_five_activate_workspace", { workspaceId }),
  /** `terminalSizes`: the sizes of the panes of the terminals the update may start. */
  updateWorkspaceTabs: (
    workspaceId: string,
    tabs: WorkspaceTab[],
    activeTabId: string,
    paneLayout: PaneLayout | null,
    terminalSizes: TerminalPaneSize[] = [],
  ) =>
    call<"phase_five_update_workspace_tabs", WorkspaceRuntimeReply>("phase_five_update_workspace_tabs", {
      workspaceId,
      tabs,
      activeTabId,
      paneLayout,
      terminalSizes,
    }),
};
