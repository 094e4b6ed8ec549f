// The project and workspace commands. Most answer with the whole desktop
// snapshot; the tab update answers with the workspace runtime reply.

import { call } from "../transport/command";
import type { CreateProjectRequest, CreateProjectWorkspaceRequest, CreateWorkspaceRequest } from "../transport/wire.generated";

export interface ProjectSummary {
  kind: string;
  createdAt: string;
  defaultBranch: string | null;
  id: string;
  name: string;
  path: string;
  repositoryPath: string | null;
}

export interface PaneLeaf {
  type: "leaf";
  activeTabId?: string | null;
  id: string;
  tabIds: string[];
}

export interface PaneSplit {
  type: "split";
  children: [PaneNode, PaneNode];
  direction: "horizontal" | "vertical";
  id: string;
  ratio: number;
}

export type PaneNode = PaneLeaf | PaneSplit;

export interface PaneLayout {
  activePaneId: string;
  root: PaneNode;
}

/** A stored tab; `type` names its kind, the rest is kept as the back end wrote it. */
export interface WorkspaceTab {
  type: "terminal" | "browser" | "editor" | "result";
  id: string;
  name: string;
  [member: string]: unknown;
}

export interface WorkspaceSummary {
  activeTabId: string;
  branch: string;
  dirtyFiles: number;
  headCommit: string;
  id: string;
  isGitRepository: boolean;
  name: string;
  paneLayout?: PaneLayout;
  path: string;
  projectId?: string;
  repositoryPath: string | null;
  tabs: WorkspaceTab[];
}

/** A terminal profile a workspace's terminals can start from (shells, agents, custom). */
export interface TerminalProfileOption {
  id: string;
  kind: string;
  name: string;
  availability: string;
  builtIn: boolean;
  command: string;
  icon: string;
}

/** The desktop snapshot; the members other areas read are typed by those areas. */
export interface DesktopSnapshot {
  agents: unknown[];
  /** What each agent's recent runs used, per quarter hour: the usage budgets count it. */
  agentUsage?: unknown[];
  checks: unknown[];
  events: unknown[];
  preferences: Record<string, unknown>;
  projects: ProjectSummary[];
  resources: Record<string, unknown>;
  /** The back end's state revision this snapshot shows: higher is newer. */
  revision: number;
  runtime: Record<string, unknown>;
  runningWorkspaceIds: string[];
  teamRuns: unknown[];
  teamBoards: unknown[];
  teams: unknown[];
  tasks: unknown[];
  terminalProfiles: TerminalProfileOption[];
  terminals: unknown[];
  usageLimits: Record<string, unknown>;
  workspace: WorkspaceSummary | null;
  workspaces: WorkspaceSummary[];
}

/** The reply of a tab update: the workspaces part of the snapshot. */
export interface WorkspaceRuntimeReply {
  event: unknown;
  resources: Record<string, unknown>;
  /** As the snapshot's: the back end's state revision the reply shows. */
  revision: number;
  runningWorkspaceIds: string[];
  terminals: unknown[];
  workspace: WorkspaceSummary | null;
  workspaces: WorkspaceSummary[];
}

// A `CreateWorkspaceRequest` makes a workspace of its own from a folder, outside any project.
export type { CreateProjectRequest, CreateProjectWorkspaceRequest, CreateWorkspaceRequest };

export const projectsApi = {
  snapshot: () => call<"phase_five_snapshot", DesktopSnapshot>("phase_five_snapshot", {}),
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
