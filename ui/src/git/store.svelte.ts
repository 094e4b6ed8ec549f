// The git state of the workspace in front: its status and checkpoints,
// fetched by their commands when the panel opens, when the window regains
// focus and after every change, the panel's own or one announced by other
// work; and the changes themselves, whose snapshot replies go to the
// document's store.

import { toasts } from "../base/toasts.svelte";
import { attempt, attemptOr } from "../base/attempt";
import { LatestAnswer } from "../base/latest_answer";
import { Loadable } from "../base/loadable.svelte";
import { repositoryChanges, type RepositoryChanges } from "../base/repository_changes";
import type { DesktopSnapshot } from "../document/api";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { githubApi } from "../github/api";
import { CommandFailure, errorText } from "../transport/errors";
import { gitApi, type CheckpointPreview, type FileDiff, type GitCheckpoint, type GitHubCommitIdentity, type GitStatus } from "./api";

/** What a GitStore works with; each defaults to the window's own. */
export interface GitStoreOptions {
  document?: DocumentStore;
  api?: typeof gitApi;
  github?: typeof githubApi;
  changes?: RepositoryChanges;
}

export class GitStore extends Loadable {
  private readonly document: DocumentStore;
  private readonly api: typeof gitApi;
  private readonly github: typeof githubApi;

  /** Whether the side panel shows Git. */
  #open = $state(false);
  get open() {
    return this.#open;
  }
  show(open: boolean): void {
    this.#open = open;
  }
  /** The control of the panel that takes the focus once the panel is drawn (a selector). */
  #focusRequest = $state<string | null>(null);
  get focusRequest() {
    return this.#focusRequest;
  }
  requestFocus(focusRequest: string | null): void {
    this.#focusRequest = focusRequest;
  }
  workspaceId = $state<string | null>(null);
  status = $state.raw<GitStatus | null>(null);
  checkpoints = $state.raw<GitCheckpoint[]>([]);
  /** The command running now, named for the person waiting on it. */
  working = $state<string | null>(null);
  /** The refusal of the last commit, in the command's own words. */
  commitError = $state<string | null>(null);
  /**
   * Set when git itself refused the last commit. The refusal never carries
   * git's words; the usual cause for a new user is a git without an author
   * name and e-mail, which a signed-in GitHub account can stand in for.
   */
  commitRefusedByGit = $state(false);
  /** The signed-in GitHub account a refused commit may be made as, if any. */
  commitIdentity = $state.raw<GitHubCommitIdentity | null>(null);
  private latest = new LatestAnswer();

  constructor(options: GitStoreOptions = {}) {
    super();
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? gitApi;
    this.github = options.github ?? githubApi;
    (options.changes ?? repositoryChanges).listen(() => {
      if (this.workspaceId) void this.refresh(this.workspaceId);
    });
  }

  /** Reads the status and checkpoints of `workspaceId` (the one in front). */
  async refresh(workspaceId: string | null = this.document.activeWorkspaceId): Promise<void> {
    const ticket = this.latest.begin();
    if (workspaceId !== this.workspaceId) {
      this.status = null;
      this.checkpoints = [];
      this.commitError = null;
      this.commitRefusedByGit = false;
    }
    this.workspaceId = workspaceId;
    if (!workspaceId) return;
    this.loadBegan();
    let failure: string | null = null;
    try {
      const status = await this.api.status(workspaceId);
      const checkpoints = status.isRepository ? await this.api.listCheckpoints(workspaceId) : [];
      if (!ticket.current) return;
      this.status = status;
      this.checkpoints = checkpoints;
    } catch (error) {
      failure = errorText(error);
    } finally {
      if (ticket.current) this.loadEnded(failure);
    }
  }

  /** Runs a command that changes the repository; its snapshot is applied and the status read again. */
  private async change(what: string, failure: string, command: (workspaceId: string) => Promise<DesktopSnapshot>) {
    const workspaceId = this.workspaceId;
    if (!workspaceId || this.working) return false;
    this.working = what;
    try {
      return (await attempt(failure, async () => this.document.apply(await command(workspaceId)))).ok;
    } finally {
      this.working = null;
      await this.refresh(workspaceId);
    }
  }

  stage(paths: string[]) {
    return this.change("Staging…", "The files could not be staged", (id) => this.api.stage(id, paths));
  }

  unstage(paths: string[]) {
    return this.change("Unstaging…", "The files could not be unstaged", (id) => this.api.unstage(id, paths));
  }

  initialize() {
    return this.change("Initialising…", "Git could not be initialised", (id) => this.api.initialize(id));
  }

  async pull() {
    const done = await this.change("Pulling…", "The pull failed", (id) => this.api.pull(id));
    if (done) toasts.info("Pulled", this.summary());
    return done;
  }

  async push() {
    const done = await this.change("Pushing…", "The push failed", (id) => this.api.push(id));
    if (done) toasts.info("Pushed", this.summary());
    return done;
  }

  /** Commits what is staged; a refusal is kept in `commitError` in the command's own words. */
  async commit(message: string, identity?: GitHubCommitIdentity): Promise<boolean> {
    const workspaceId = this.workspaceId;
    if (!workspaceId || this.working) return false;
    this.working = "Committing…";
    try {
      this.document.apply(await this.api.commit(workspaceId, message, identity));
      this.commitError = null;
      this.commitRefusedByGit = false;
      return true;
    } catch (error) {
      this.commitError = errorText(error);
      this.commitRefusedByGit = error instanceof CommandFailure && error.code === "GIT_COMMAND_FAILED";
      if (this.commitRefusedByGit) this.commitIdentity = await this.signedInIdentity();
      return false;
    } finally {
      this.working = null;
      await this.refresh(workspaceId);
    }
  }

  private async signedInIdentity(): Promise<GitHubCommitIdentity | null> {
    try {
      const status = await this.github.status();
      return status.authenticated && status.user && status.userId ? { user: status.user, userId: status.userId } : null;
    } catch {
      // Without the GitHub program the panel offers the git settings instead.
      return null;
    }
  }

  async createCheckpoint(label: string): Promise<boolean> {
    const workspaceId = this.workspaceId;
    if (!workspaceId) return false;
    const made = await attempt("The checkpoint could not be made", async () => {
      const checkpoint = await this.api.createCheckpoint(workspaceId, label);
      toasts.info("Checkpoint made", checkpoint.label);
      await this.refresh(workspaceId);
    });
    return made.ok;
  }

  async preview(checkpointId: string): Promise<CheckpointPreview | null> {
    const workspaceId = this.workspaceId;
    if (!workspaceId) return null;
    return attemptOr("The checkpoint could not be compared", () => this.api.previewCheckpoint(workspaceId, checkpointId), null);
  }

  /** Brings a checkpoint back as a new branch; the branch's name, or null. */
  async restore(checkpointId: string): Promise<string | null> {
    const workspaceId = this.workspaceId;
    if (!workspaceId) return null;
    return attemptOr(
      "The checkpoint could not be restored",
      async () => {
        const restored = await this.api.restoreCheckpoint(workspaceId, checkpointId);
        this.document.apply(restored.snapshot);
        toasts.info("Checkpoint restored", `Its files are on the branch ${restored.branchName}.`);
        await this.refresh(workspaceId);
        return restored.branchName;
      },
      null,
    );
  }

  async diff(relativePath: string): Promise<FileDiff | null> {
    const workspaceId = this.workspaceId;
    if (!workspaceId) return null;
    return attemptOr(`The diff of ${relativePath} could not be read`, () => this.api.fileDiff(workspaceId, relativePath), null);
  }

  private summary(): string {
    const workspace = this.document.activeWorkspace;
    return workspace ? `${workspace.branch} at ${workspace.headCommit}` : "";
  }
}

export const git = new GitStore();
