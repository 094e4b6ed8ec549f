// The GitHub commands, all through GitHub's own command-line program: the
// sign-in (its device code comes in the status), repositories, pull
// requests and projects. Failures are { code, message }.

import type { DesktopSnapshot } from "../document/api";
import { call } from "../transport/command";
import type {
  CloneRepositoryRequest,
  CreatePullRequestRequest,
  CreateRepositoryRequest,
  GitHubProject,
  GitHubProjectCatalog,
  GitHubProjectStatusOption,
  GitHubPullRequest,
  GitHubRepositorySummary,
  GitHubStatus,
} from "../transport/wire.generated";

export type { CreatePullRequestRequest, CreateRepositoryRequest, GitHubProject, GitHubStatus };
export type CloneRequest = CloneRepositoryRequest;
export type ProjectStatusOption = GitHubProjectStatusOption;
export type RepositorySummary = GitHubRepositorySummary;
export type ProjectCatalog = GitHubProjectCatalog;

/** A pull request as GitHub's program gives it, its checks' summary narrowed to the four the back end writes. */
export type PullRequest = Omit<GitHubPullRequest, "checksStatus"> & { checksStatus: "success" | "failure" | "pending" | "none" };

export const githubApi = {
  status: () => call("phase_eight_github_status", {}),
  login: () => call("phase_eight_github_login", {}),
  authorizeProjects: () => call("phase_eight_github_projects_authorize", {}),
  cloneRepository: (request: CloneRequest) => call<"phase_eight_github_repository_clone", DesktopSnapshot>("phase_eight_github_repository_clone", request),
  createRepository: (request: CreateRepositoryRequest) =>
    call<"phase_eight_github_repository_create", DesktopSnapshot>("phase_eight_github_repository_create", request),
  connectRepository: (workspaceId: string, remoteName: string, remoteUrl: string) =>
    call<"phase_eight_github_repository_connect", DesktopSnapshot>("phase_eight_github_repository_connect", { workspaceId, remoteName, remoteUrl }),
  pullRequests: (workspaceId: string) => call<"phase_eight_github_pull_requests_list", PullRequest[]>("phase_eight_github_pull_requests_list", { workspaceId }),
  createPullRequest: (request: CreatePullRequestRequest) =>
    call<"phase_eight_github_pull_request_create", PullRequest>("phase_eight_github_pull_request_create", request),
  projectsCatalog: (workspaceId: string, owner?: string, repository?: string) =>
    call("phase_eight_github_projects_catalog", { workspaceId, owner, repository }),
  configureProject: (workspaceId: string, projectId: string) => call("phase_eight_github_projects_configure", { workspaceId, projectId }),
  createProject: (workspaceId: string, owner: string, title: string, repository?: string) =>
    call("phase_eight_github_projects_create", { workspaceId, owner, title, repository }),
};
