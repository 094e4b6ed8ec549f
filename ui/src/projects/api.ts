// The project and workspace commands. Most answer with the whole desktop
// snapshot; the tab update answers with the workspace runtime reply.

import { call } from "../transport/command";
import type {
  CreateProjectRequest,
  CreateProjectWorkspaceRequest,
  CreateWorkspaceRequest,
  DesktopSnapshotPageDocument,
  WorkspacePaneLayout as PaneLayout,
  WorkspacePaneNode as PaneNode,
  WorkspaceRuntimeReply as StoredWorkspaceRuntimeReply,
  WorkspaceSummary as StoredWorkspaceSummary,
  WorkspaceTabInput,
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
 * `since` and the ids of every listed task in order.
 */
export type DesktopSnapshotChanges = Partial<Omit<DesktopSnapshot, "tasks">> & {
  revision: number;
  since: number;
  changedTasks?: DesktopSnapshot["tasks"];
  taskIds?: string[];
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

// A `CreateWorkspaceRequest` makes a workspace of its own from a folder, outside any project.
export type { CreateProjectRequest, CreateProjectWorkspaceRequest, CreateWorkspaceRequest };

export const projectsApi = {
  snapshot: () => call<"phase_five_snapshot", DesktopSnapshot>("phase_five_snapshot", {}),
  /**
   * The members changed after `since`; the whole snapshot when the back end
   * cannot count from it. The wire types declare the command's whole answer
   * only: the back end writes both forms by hand.
   */
  snapshotSince: (since: number) =>
    call<"phase_five_snapshot">("phase_five_snapshot", { since }) as Promise<unknown> as Promise<DesktopSnapshot | DesktopSnapshotChanges>,
  createProject: (request: CreateProjectRequest) => call<"phase_five_create_project", DesktopSnapshot>("phase_five_create_project", request),
  createProjectWorkspace: (request: CreateProjectWorkspaceRequest) =>
    call<"phase_five_create_project_workspace", DesktopSnapshot>("phase_five_create_project_workspace", request),
  createWorkspace: (request: CreateWorkspaceRequest) => call<"phase_five_create_workspace", DesktopSnapshot>("phase_five_create_workspace", request),
  renameProject: (projectId: string, name: string) => call<"phase_five_rename_project", DesktopSnapshot>("phase_five_rename_project", { projectId, name }),
  renameWorkspace: (workspaceId: string, name: string) =>
    call<"phase_five_rename_workspace", DesktopSnapshot>("phase_five_rename_workspace", { workspaceId, name }),
  removeProject: (projectId: string) => call<"phase_five_remove_project", DesktopSnapshot>("phase_five_remove_project", { projectId }),
  removeWorkspace: (workspaceId: string) => call<"phase_five_remove_workspace", DesktopSnapshot>("phase_five_remove_workspace", { workspaceId }),
  reorderProjects: (projectIds: string[]) => call<"phase_five_reorder_projects", DesktopSnapshot>("phase_five_reorder_projects", { projectIds }),
  reorderWorkspaces: (workspaceIds: string[]) => call<"phase_five_reorder_workspaces", DesktopSnapshot>("phase_five_reorder_workspaces", { workspaceIds }),
  activateWorkspace: (workspaceId: string) => call<"phase_five_activate_workspace", DesktopSnapshot>("phase_five_activate_workspace", { workspaceId }),
  updateWorkspaceTabs: (workspaceId: string, tabs: WorkspaceTab[], activeTabId: string, paneLayout: PaneLayout | null) =>
    call<"phase_five_update_workspace_tabs", WorkspaceRuntimeReply>("phase_five_update_workspace_tabs", { workspaceId, tabs, activeTabId, paneLayout }),
};
