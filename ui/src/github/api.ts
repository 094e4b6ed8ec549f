// The GitHub commands, all through GitHub's own command-line program: the
// sign-in (its device code comes in the status), repositories, pull
// requests and projects. Failures are { code, message }.

import type { DesktopSnapshot } from "../projects/api";
import { invoke } from "../transport/bridge";
import type { GitHubProject, GitHubProjectCatalog, GitHubProjectStatusOption, GitHubRepositorySummary, GitHubStatus } from "../transport/wire.generated";

export type { GitHubProject, GitHubStatus };
export type ProjectStatusOption = GitHubProjectStatusOption;
export type RepositorySummary = GitHubRepositorySummary;
export type ProjectCatalog = GitHubProjectCatalog;

export interface PullRequest {
  baseRefName: string;
  checksStatus: "success" | "failure" | "pending" | "none";
  checksTotal: number;
  headRefName: string;
  isDraft: boolean;
  mergeStateStatus: string;
  number: number;
  reviewDecision: string | null;
  state: string;
  title: string;
  url: string;
}

export interface TerminalSelection {
  profileId: string;
  model?: string | null;
  effort?: string | null;
}

export interface CloneRequest {
  repository: string;
  path: string;
  name: string;
  terminals: TerminalSelection[];
  startWorkspace?: boolean;
  createInitialCommit?: boolean;
}

export interface CreateRepositoryRequest {
  workspaceId: string;
  name: string;
  owner?: string;
  description: string;
  visibility: "private" | "public";
}

export interface CreatePullRequestRequest {
  workspaceId: string;
  title: string;
  body: string;
  draft: boolean;
  base?: string;
}

const call = <T>(command: string, request: object = {}) => invoke<T>(command, { request });

export const githubApi = {
  status: () => call<GitHubStatus>("phase_eight_github_status"),
  login: () => call<GitHubStatus>("phase_eight_github_login"),
  authorizeProjects: () => call<GitHubStatus>("phase_eight_github_projects_authorize"),
  cloneRepository: (request: CloneRequest) => call<DesktopSnapshot>("phase_eight_github_repository_clone", request),
  createRepository: (request: CreateRepositoryRequest) => call<DesktopSnapshot>("phase_eight_github_repository_create", request),
  connectRepository: (workspaceId: string, remoteName: string, remoteUrl: string) =>
    call<DesktopSnapshot>("phase_eight_github_repository_connect", { workspaceId, remoteName, remoteUrl }),
  pullRequests: (workspaceId: string) => call<PullRequest[]>("phase_eight_github_pull_requests_list", { workspaceId }),
  createPullRequest: (request: CreatePullRequestRequest) => call<PullRequest>("phase_eight_github_pull_request_create", request),
  projectsCatalog: (workspaceId: string, owner?: string, repository?: string) =>
    call<ProjectCatalog>("phase_eight_github_projects_catalog", { workspaceId, owner, repository }),
  configureProject: (workspaceId: string, projectId: string) => call<null>("phase_eight_github_projects_configure", { workspaceId, projectId }),
  createProject: (workspaceId: string, owner: string, title: string, repository?: string) =>
    call<ProjectCatalog>("phase_eight_github_projects_create", { workspaceId, owner, title, repository }),
};
