// The GitHub sign-in status, and the pull requests and project catalogue
// of the workspace the page shows. The status is asked for again while a
// device sign-in runs (no event announces its end). The page's forms run
// one at a time, each failure shown beside its own form.

import { attempt, settle } from "../base/attempt";
import { desktopShellApi } from "../desktop_shell/api";
import { toasts } from "../base/toasts.svelte";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { Poller } from "../base/poller";
import {
  githubApi,
  type CloneRequest,
  type CreatePullRequestRequest,
  type CreateRepositoryRequest,
  type GitHubStatus,
  type ProjectCatalog,
  type PullRequest,
} from "./api";

const SIGN_IN_POLL_MS = 2000;

/** What a GitHubStore works with; each defaults to the window's own. */
export interface GitHubStoreOptions {
  document?: DocumentStore;
  api?: typeof githubApi;
  shell?: typeof desktopShellApi;
}

export class GitHubStore {
  private readonly document: DocumentStore;
  private readonly api: typeof githubApi;
  private readonly shell: typeof desktopShellApi;

  status = $state.raw<GitHubStatus | null>(null);
  statusError = $state<string | null>(null);
  pullRequests = $state.raw<PullRequest[] | null>(null);
  pullRequestsError = $state<string | null>(null);
  catalog = $state.raw<ProjectCatalog | null>(null);
  catalogError = $state<string | null>(null);
  /** The form whose request is on its way, if any. */
  #busy = $state<GitHubForm | null>(null);
  get busy() {
    return this.#busy;
  }
  /** Each form's last failure, in the command's own words. */
  failures = $state.raw<Partial<Record<GitHubForm, string>>>({});
  private watching = false;
  // Reads the status; it is read again only while a sign-in runs.
  private readonly signInPoller = new Poller(async () => {
    const read = await settle(() => this.api.status());
    if (read.ok) this.status = read.value;
    this.statusError = read.ok ? null : read.error;
    return this.watching && this.status?.authInProgress === true;
  }, SIGN_IN_POLL_MS);

  constructor(options: GitHubStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? githubApi;
    this.shell = options.shell ?? desktopShellApi;
  }

  async refreshStatus(): Promise<void> {
    await this.signInPoller.now();
  }

  /** Follows the status while the page is shown and a sign-in runs. */
  watch(): () => void {
    this.watching = true;
    void this.refreshStatus();
    return () => {
      this.watching = false;
      this.signInPoller.stop();
    };
  }

  private schedule(): void {
    if (this.watching && this.status?.authInProgress) this.signInPoller.start();
  }

  async signIn(projects = false): Promise<void> {
    await attempt(projects ? "GitHub Projects authorization" : "GitHub sign-in", async () => {
      this.status = await (projects ? this.api.authorizeProjects() : this.api.login());
      this.schedule();
    });
  }

  async loadPullRequests(workspaceId: string): Promise<void> {
    const read = await settle(() => this.api.pullRequests(workspaceId));
    this.pullRequests = read.ok ? read.value : null;
    this.pullRequestsError = read.ok ? null : read.error;
  }

  async loadCatalog(workspaceId: string, owner?: string): Promise<void> {
    const read = await settle(() => this.api.projectsCatalog(workspaceId, owner || undefined));
    this.catalog = read.ok ? read.value : null;
    this.catalogError = read.ok ? null : read.error;
  }

  async copyDeviceCode(code: string): Promise<void> {
    const copied = await attempt("The code could not be copied", () => this.shell.copyText(code));
    if (copied.ok) toasts.info("The code was copied");
  }

  cloneRepository(request: CloneRequest): Promise<void> {
    return this.act(
      "clone",
      () => this.api.cloneRepository(request),
      (snapshot) => {
        this.document.apply(snapshot);
        toasts.info("The repository was cloned into a new workspace");
      },
    );
  }

  createRepository(request: CreateRepositoryRequest): Promise<void> {
    return this.act(
      "create",
      () => this.api.createRepository(request),
      (snapshot) => {
        this.document.apply(snapshot);
        toasts.info("The repository was created and pushed");
      },
    );
  }

  connectRepository(workspaceId: string, remoteName: string, remoteUrl: string): Promise<void> {
    return this.act(
      "connect",
      () => this.api.connectRepository(workspaceId, remoteName, remoteUrl),
      (snapshot) => {
        this.document.apply(snapshot);
        toasts.info("The remote was added");
      },
    );
  }

  createPullRequest(request: CreatePullRequestRequest): Promise<void> {
    return this.act(
      "pull",
      () => this.api.createPullRequest(request),
      (created) => {
        toasts.info(`Pull request #${created.number} was opened`);
        void this.loadPullRequests(request.workspaceId);
      },
    );
  }

  configureProject(workspaceId: string, projectId: string, title: string): Promise<void> {
    return this.act(
      "configure",
      () => this.api.configureProject(workspaceId, projectId),
      () => toasts.info(`${title} was configured as a board`),
    );
  }

  createProject(workspaceId: string, owner: string, title: string): Promise<void> {
    const chosenOwner = owner || this.catalog?.owners[0] || "";
    const repository = this.catalog?.repository ?? undefined;
    return this.act(
      "project",
      () => this.api.createProject(workspaceId, chosenOwner, title, repository),
      (catalog) => {
        this.catalog = catalog;
        toasts.info("The project is ready");
      },
    );
  }

  private async act<T>(form: GitHubForm, run: () => Promise<T>, done: (value: T) => void): Promise<void> {
    this.#busy = form;
    const { [form]: _, ...rest } = this.failures;
    this.failures = rest;
    const acted = await settle(async () => done(await run()));
    if (!acted.ok) this.failures = { ...this.failures, [form]: acted.error };
    this.#busy = null;
  }
}

export type GitHubForm = "clone" | "create" | "connect" | "pull" | "configure" | "project";

export const github = new GitHubStore();
