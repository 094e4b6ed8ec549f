// The project and workspace commands. Each answers with the whole desktop
// snapshot, as the wire types declare it; the projects' store sends them and
// the document's store shows the answer.

import { call } from "../transport/command";
import type { CreateProjectRequest, CreateProjectWorkspaceRequest, CreateWorkspaceRequest } from "../transport/wire.generated";

// A `CreateWorkspaceRequest` makes a workspace of its own from a folder, outside any project.
export type { CreateProjectRequest, CreateProjectWorkspaceRequest, CreateWorkspaceRequest };

export const projectsApi = {
  createProject: (request: CreateProjectRequest) => call("phase_five_create_project", request),
  createProjectWorkspace: (request: CreateProjectWorkspaceRequest) => call("phase_five_create_project_workspace", request),
  createWorkspace: (request: CreateWorkspaceRequest) => call("phase_five_create_workspace", request),
  renameProject: (projectId: string, name: string) => call("phase_five_rename_project", { projectId, name }),
  renameWorkspace: (workspaceId: string, name: string) => call("phase_five_rename_workspace", { workspaceId, name }),
  removeProject: (projectId: string) => call("phase_five_remove_project", { projectId }),
  removeWorkspace: (workspaceId: string) => call("phase_five_remove_workspace", { workspaceId }),
  reorderProjects: (projectIds: string[]) => call("phase_five_reorder_projects", { projectIds }),
  reorderWorkspaces: (workspaceIds: string[]) => call("phase_five_reorder_workspaces", { workspaceIds }),
};
