// The team commands: teams with their members and policy, the team's
// project board, planning (approve, revise) and the orchestrator
// conversation. They answer with the desktop snapshot, whose `teams`,
// `teamRuns` and `teamBoards` this module types.

import type { DesktopSnapshot } from "../projects/api";
import { call } from "../transport/command";
import type {
  CreateTeamRequest,
  TeamBoardColumn,
  TeamGitHubConnection,
  TeamMember,
  TeamMemberRole,
  TeamMessageDelivery,
  TeamPlan,
  TeamPlanWorkItem,
  TeamPolicy,
  TeamRolePreset,
} from "../transport/wire.generated";

export type {
  TeamBoardColumn as BoardColumn,
  TeamMemberRole as MemberRole,
  TeamPlanWorkItem as PlannedWorkItem,
  TeamRolePreset as RolePreset,
  TeamGitHubConnection,
  TeamMember,
  TeamPlan,
  TeamPolicy,
};
/** A team as created or updated: its members, policy and project board connection. */
export type { CreateTeamRequest as TeamDefinition };

export const ROLE_PRESETS: TeamRolePreset[] = [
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

export interface WorkItem extends TeamPlanWorkItem {
  agentRunId: string | null;
  finishedAt: string | null;
  startedAt: string | null;
  status: "queued" | "running" | "completed" | "failed" | "blocked" | "cancelled";
  summary: string | null;
}

export interface OrchestratorMessage {
  createdAt: string;
  deliveredAt: string | null;
  delivery: TeamMessageDelivery;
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

export const BOARD_COLUMNS: { id: TeamBoardColumn; label: string }[] = [
  { id: "backlog", label: "Backlog" },
  { id: "ready", label: "Ready" },
  { id: "in-progress", label: "In progress" },
  { id: "review", label: "Review" },
  { id: "done", label: "Done" },
];

export interface BoardItem {
  assignee: string | null;
  body: string;
  column: TeamBoardColumn;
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

export const teamsApi = {
  /** Detects the agents again; the snapshot with what was found. */
  refresh: () => call<"phase_seven_refresh_agents", DesktopSnapshot>("phase_seven_refresh_agents", {}),
  create: (team: CreateTeamRequest) => call<"phase_seven_create_team", DesktopSnapshot>("phase_seven_create_team", team),
  update: (id: string, team: CreateTeamRequest) => call<"phase_seven_update_team", DesktopSnapshot>("phase_seven_update_team", { ...team, id }),
  remove: (teamId: string) => call<"phase_seven_remove_team", DesktopSnapshot>("phase_seven_remove_team", { teamId }),
  refreshBoard: (teamId: string) => call<"phase_seven_refresh_team_board", DesktopSnapshot>("phase_seven_refresh_team_board", { teamId }),
  moveBoardItem: (teamId: string, itemId: string, column: TeamBoardColumn) =>
    call<"phase_seven_move_team_board_item", DesktopSnapshot>("phase_seven_move_team_board_item", { teamId, itemId, column }),
  dismissBoardItem: (teamId: string, itemId: string) =>
    call<"phase_seven_dismiss_team_board_item", DesktopSnapshot>("phase_seven_dismiss_team_board_item", { teamId, itemId }),
  startBoardItem: (teamId: string, itemId: string) =>
    call<"phase_seven_start_team_board_item", DesktopSnapshot>("phase_seven_start_team_board_item", { teamId, itemId }),
  approvePlan: (runId: string, plan: TeamPlan | null) =>
    call<"phase_seven_approve_team_plan", DesktopSnapshot>("phase_seven_approve_team_plan", { runId, plan }),
  revisePlan: (runId: string, message: string) => call<"phase_seven_revise_team_plan", DesktopSnapshot>("phase_seven_revise_team_plan", { runId, message }),
  sendMessage: (runId: string, message: string, delivery: TeamMessageDelivery, targetMemberId?: string) =>
    call<"phase_seven_send_team_orchestrator_message", DesktopSnapshot>("phase_seven_send_team_orchestrator_message", {
      runId,
      message,
      delivery,
      targetMemberId,
    }),
  cancelMessage: (runId: string, messageId: string) =>
    call<"phase_seven_cancel_team_orchestrator_message", DesktopSnapshot>("phase_seven_cancel_team_orchestrator_message", { runId, messageId }),
};
