// The GitHub sign-in status, and the pull requests and project catalogue
// of the workspace the page shows. The status is asked for again while a
// device sign-in runs (no event announces its end).

import { Poller } from "../frame/poller";
import { toasts } from "../frame/toasts.svelte";
import { errorText } from "../transport/errors";
import { githubApi, type GitHubStatus, type ProjectCatalog, type PullRequest } from "./api";

const SIGN_IN_POLL_MS = 2000;

class GitHubStore {
  status = $state.raw<GitHubStatus | null>(null);
  statusError = $state<string | null>(null);
  pullRequests = $state.raw<PullRequest[] | null>(null);
  pullRequestsError = $state<string | null>(null);
  catalog = $state.raw<ProjectCatalog | null>(null);
  catalogError = $state<string | null>(null);
  private watching = false;
  // Reads the status; it is read again only while a sign-in runs.
  private readonly signInPoller = new Poller(async () => {
    try {
      this.status = await githubApi.status();
      this.statusError = null;
    } catch (error) {
      this.statusError = errorText(error);
    }
    return this.watching && this.status?.authInProgress === true;
  }, SIGN_IN_POLL_MS);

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
    try {
      this.status = await (projects ? githubApi.authorizeProjects() : githubApi.login());
      this.schedule();
    } catch (error) {
      toasts.failure(projects ? "GitHub Projects authorization" : "GitHub sign-in", error);
    }
  }

  async loadPullRequests(workspaceId: string): Promise<void> {
    try {
      this.pullRequests = await githubApi.pullRequests(workspaceId);
      this.pullRequestsError = null;
    } catch (error) {
      this.pullRequests = null;
      this.pullRequestsError = errorText(error);
    }
  }

  async loadCatalog(workspaceId: string, owner?: string): Promise<void> {
    try {
      this.catalog = await githubApi.projectsCatalog(workspaceId, owner || undefined);
      this.catalogError = null;
    } catch (error) {
      this.catalog = null;
      this.catalogError = errorText(error);
    }
  }
}

export const github = new GitHubStore();
