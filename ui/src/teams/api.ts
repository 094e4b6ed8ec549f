// The team commands: teams with their members and policy, the team's
// project board, planning (approve, revise) and the orchestrator
// conversation. They answer with the desktop snapshot, whose `teams`,
// `teamRuns` and `teamBoards` this module types.

import type { DesktopSnapshot } from "../projects/api";
import { invoke } from "../transport/bridge";

export type MemberRole = "orchestrator" | "worker";
export type RolePreset = "orchestrator" | "generalist" | "frontend" | "backend" | "fullstack" | "test-engineer" | "debugger" | "documentation" | "custom";

export const ROLE_PRESETS: RolePreset[] = [
  "orchestrator",
  "generalist",
  "frontend",
  "backend",
  "fullstack",
  "test-engineer",
  "debugger",
  "documentation",
  "custom",
];

export interface TeamMember {
  agent: string;
  effort: string | null;
  enabled: boolean;
  id: string;
  instructions: string;
  model: string | null;
  name: string;
  pluginIds: string[];
  providerId: string | null;
  role: MemberRole;
  rolePreset: RolePreset;
  skillIds: string[];
  sortOrder: number;
}

export interface TeamPolicy {
  autoDispatchValidPlans: boolean;
  maxConcurrentWorkers: number;
  maxRevisionRounds: number;
  maxWorkItems: number;
}

export interface TeamGitHubConnection {
  enabled: boolean;
  projectId: string;
  projectNumber: number;
  projectOwner: string;
  projectTitle: string;
  projectUrl: string;
  repository: string;
  statusFieldId: string;
  statusMapping: Record<string, string>;
  statusNames: Record<string, string>;
}

export interface Team {
  createdAt: string;
  description: string;
  github: TeamGitHubConnection | null;
  id: string;
  members: TeamMember[];
  name: string;
  policy: TeamPolicy;
  updatedAt: string;
  workspaceId: string;
}

export type TeamRunStatus =
  | "planning"
  | "awaiting-approval"
  | "executing"
  | "integrating"
  | "synthesizing"
  | "verifying"
  | "awaiting-review"
  | "ready-to-apply"
  | "blocked"
  | "completed"
  | "failed"
  | "cancelled";

export interface PlannedWorkItem {
  assigneeMemberId: string;
  completionCriteria: string[];
  dependsOn: string[];
  fileHints: string[];
  id: string;
  instructions: string;
  title: string;
  userReviewCriteria: string[];
}

export interface TeamPlan {
  items: PlannedWorkItem[];
  summary: string;
}

export interface WorkItem extends PlannedWorkItem {
  agentRunId: string | null;
  finishedAt: string | null;
  startedAt: string | null;
  status: "queued" | "running" | "completed" | "failed" | "blocked" | "cancelled";
  summary: string | null;
}

export interface OrchestratorMessage {
  createdAt: string;
  deliveredAt: string | null;
  delivery: "queued" | "immediate";
  error: string | null;
  id: string;
  message: string;
  status: "queued" | "delivering" | "delivered" | "failed" | "cancelled";
  targetMemberId?: string;
}

export interface TeamRun {
  completedAt: string | null;
  createdAt: string;
  error: string | null;
  finalSummary: string | null;
  id: string;
  integrationBaseCommit: string | null;
  integrationWorktreePath: string | null;
  orchestratorMessages: OrchestratorMessage[];
  orchestratorAgentRunId: string | null;
  plan: TeamPlan | null;
  prompt: string;
  revisionRound: number;
  status: TeamRunStatus;
  team: Team;
  teamId: string;
  updatedAt: string;
  workItems: WorkItem[];
  workspaceId: string;
}

export type BoardColumn = "backlog" | "ready" | "in-progress" | "review" | "done";
export const BOARD_COLUMNS: { id: BoardColumn; label: string }[] = [
  { id: "backlog", label: "Backlog" },
  { id: "ready", label: "Ready" },
  { id: "in-progress", label: "In progress" },
  { id: "review", label: "Review" },
  { id: "done", label: "Done" },
];

export interface BoardItem {
  assignee: string | null;
  body: string;
  column: BoardColumn;
  id: string;
  issueNumber: number | null;
  labels: string[];
  pendingSync: boolean;
  repository: string | null;
  runId: string | null;
  source: "github" | "quillmarrow";
  teamId: string;
  title: string;
  url: string | null;
  [member: string]: unknown;
}

export interface TeamBoard {
  error: string | null;
  items: BoardItem[];
  lastSyncedAt: string | null;
  syncing: boolean;
  teamId: string;
}

export interface TeamDefinition {
  description: string;
  github: TeamGitHubConnection | null;
  members: TeamMember[];
  name: string;
  policy: TeamPolicy;
  workspaceId: string;
}

const call = (command: string, request: object) => invoke<DesktopSnapshot>(command, { request });

export const teamsApi = {
  /** Detects the agents again; the snapshot with what was found. */
  refresh: () => call("phase_seven_refresh_agents", {}),
  create: (team: TeamDefinition) => call("phase_seven_create_team", team),
  update: (id: string, team: TeamDefinition) => call("phase_seven_update_team", { ...team, id }),
  remove: (teamId: string) => call("phase_seven_remove_team", { teamId }),
  refreshBoard: (teamId: string) => call("phase_seven_refresh_team_board", { teamId }),
  moveBoardItem: (teamId: string, itemId: string, column: BoardColumn) => call("phase_seven_move_team_board_item", { teamId, itemId, column }),
  dismissBoardItem: (teamId: string, itemId: string) => call("phase_seven_dismiss_team_board_item", { teamId, itemId }),
  startBoardItem: (teamId: string, itemId: string) => call("phase_seven_start_team_board_item", { teamId, itemId }),
  approvePlan: (runId: string, plan: TeamPlan | null) => call("phase_seven_approve_team_plan", { runId, plan }),
  revisePlan: (runId: string, message: string) => call("phase_seven_revise_team_plan", { runId, message }),
  sendMessage: (runId: string, message: string, delivery: "queued" | "immediate", targetMemberId?: string) =>
    call("phase_seven_send_team_orchestrator_message", { runId, message, delivery, targetMemberId }),
  cancelMessage: (runId: string, messageId: string) => call("phase_seven_cancel_team_orchestrator_message", { runId, messageId }),
};
