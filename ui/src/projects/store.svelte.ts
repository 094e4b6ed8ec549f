// The projects' and workspaces' own commands: create, rename, remove,
// reorder, and the folder a new one starts from. Each answers with the
// desktop snapshot, which the document's store shows by its one ordering
// rule; a refusal becomes a toast.

import { attempt, attemptOr, type Attempt } from "../base/attempt";
import { desktopShellApi } from "../desktop_shell/api";
import type { DesktopSnapshot } from "../document/api";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { projectsApi, type CreateProjectRequest, type CreateProjectWorkspaceRequest, type CreateWorkspaceRequest } from "./api";
import { moveInList } from "./order";

/** What a ProjectsStore works with; each defaults to the window's own. */
export interface ProjectsStoreOptions {
  document?: DocumentStore;
  api?: typeof projectsApi;
  shell?: typeof desktopShellApi;
}

export class ProjectsStore {
  private readonly document: DocumentStore;
  private readonly api: typeof projectsApi;
  private readonly shell: typeof desktopShellApi;

  constructor(options: ProjectsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? projectsApi;
    this.shell = options.shell ?? desktopShellApi;
  }

  /** Runs a command that answers with the snapshot and shows its answer; a failure becomes a toast and `false`. */
  private async run(what: string, command: () => Promise<DesktopSnapshot>): Promise<boolean> {
    return (await attempt(what, () => this.document.showAnswer(command))).ok;
  }

  createProject(request: CreateProjectRequest) {
    return this.run("The project could not be created", () => this.api.createProject(request));
  }

  /** Creates a workspace and shows it; a refusal is a toast, and its text is answered for the form to tell what to do. */
  async createWorkspace(request: CreateProjectWorkspaceRequest | CreateWorkspaceRequest): Promise<Attempt<DesktopSnapshot>> {
    const before = new Set(this.document.workspaces.map((workspace) => workspace.id));
    const done = await attempt("The workspace could not be created", () =>
      this.document.showAnswer(() => ("projectId" in request ? this.api.createProjectWorkspace(request) : this.api.createWorkspace(request))),
    );
    const created = this.document.workspaces.find((workspace) => !before.has(workspace.id));
    if (done.ok && created) await this.document.activate(created.id);
    return done;
  }

  renameProject(projectId: string, name: string) {
    return this.run("The project could not be renamed", () => this.api.renameProject(projectId, name));
  }

  renameWorkspace(workspaceId: string, name: string) {
    return this.run("The workspace could not be renamed", () => this.api.renameWorkspace(workspaceId, name));
  }

  removeProject(projectId: string) {
    return this.run("The project could not be removed", () => this.api.removeProject(projectId));
  }

  removeWorkspace(workspaceId: string) {
    return this.run("The workspace could not be removed", () => this.api.removeWorkspace(workspaceId));
  }

  /** Moves a project one place up (-1) or down (+1), or to an index. */
  moveProject(projectId: string, to: number) {
    const ids = this.document.projects.map((project) => project.id);
    const order = moveInList(ids, projectId, to);
    if (!order) return Promise.resolve(false);
    return this.run("The projects could not be reordered", () => this.api.reorderProjects(order));
  }

  /** Moves a workspace within its project's list to an index. */
  moveWorkspace(workspaceId: string, to: number) {
    const workspaces = this.document.workspaces;
    const workspace = workspaces.find((candidate) => candidate.id === workspaceId);
    if (!workspace) return Promise.resolve(false);
    const siblings = workspaces.filter((candidate) => candidate.projectId === workspace.projectId);
    const order = moveInList(
      siblings.map((candidate) => candidate.id),
      workspaceId,
      to,
    );
    if (!order) return Promise.resolve(false);
    // The command takes the whole order: the other projects' workspaces keep their places.
    const queue = [...order];
    const whole = workspaces.map((candidate) => (candidate.projectId === workspace.projectId ? queue.shift()! : candidate.id));
    return this.run("The workspaces could not be reordered", () => this.api.reorderWorkspaces(whole));
  }

  /** A folder chosen in the desktop's folder dialog; null when the user cancelled or the dialog failed (a toast says why). */
  async chooseFolder(): Promise<string | null> {
    return attemptOr("The folder dialog could not be shown", () => this.shell.selectFolder(), null);
  }
}

export const projects = new ProjectsStore();
