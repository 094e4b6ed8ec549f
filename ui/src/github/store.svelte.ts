// The GitHub sign-in status, and the pull requests and project catalogue
// of the workspace the page shows. The status is asked for again while a
// device sign-in runs (no event announces its end).

import { toasts } from "../base/toasts.svelte";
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
  private timer: ReturnType<typeof setTimeout> | null = null;
  private watching = false;

  async refreshStatus(): Promise<void> {
    try {
      this.status = await githubApi.status();
      this.statusError = null;
    } catch (error) {
      this.statusError = errorText(error);
    }
    this.schedule();
  }

  /** Follows the status while the page is shown and a sign-in runs. */
  watch(): () => void {
    this.watching = true;
    void this.refreshStatus();
    return () => {
      this.watching = false;
      if (this.timer) clearTimeout(this.timer);
      this.timer = null;
    };
  }

  private schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.watching && this.status?.authInProgress)
      this.timer = setTimeout(() => void this.refreshStatus(), SIGN_IN_POLL_MS);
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
