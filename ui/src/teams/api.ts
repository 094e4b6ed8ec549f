// The team commands: teams with their members and policy, the team's
// project board, planning (approve, revise) and the orchestrator
// conversation. They answer with the desktop snapshot, whose `teams`,
// `teamRuns` and `teamBoards` this module types.

import type { DesktopSnapshot } from "../document/api";
import { call } from "../transport/command";
import type {
  CreateTeamRequest,
  TeamBoard,
  TeamBoardItem,
  TeamOrchestratorMessage,
  TeamRun,
  TeamRunStatus,
  TeamSummary,
  TeamWorkItemSummary,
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
  TeamBoard,
  TeamBoardItem as BoardItem,
  TeamOrchestratorMessage as OrchestratorMessage,
  TeamRun,
  TeamRunStatus,
  TeamSummary as Team,
  TeamWorkItemSummary as WorkItem,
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

export const BOARD_COLUMNS: { id: TeamBoardColumn; label: string }[] = [
  { id: "backlog", label: "Backlog" },
  { id: "ready", label: "Ready" },
  { id: "in-progress", label: "In progress" },
  { id: "review", label: "Review" },
  { id: "done", label: "Done" },
];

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
