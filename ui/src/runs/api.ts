// The task and run commands. Every task command answers with the desktop
// snapshot in the page's form (each run with the count and last sequence of
// its stored rows, not the rows: `runRows` reads them); the review, file,
// diff, apply and preview commands answer with their own records.

import type { DesktopSnapshot } from "../document/api";
import { pluginsApi } from "../plugins/api";
import { invoke } from "../transport/bridge";
import { call } from "../transport/command";
import type {
  AgentConfigurationRequest,
  AgentRunEvent,
  ConflictStrategy,
  CreateTaskRequest,
  PageAgentRun,
  PageAgentTask as AgentTask,
  PreviewTerminalReply as RunPreview,
  RunApplyReply,
  RunOutputChunk,
  RunRowsPage,
  RunRowsRequest,
} from "../transport/wire.generated";

export type { PreviewTerminalReply as RunPreview } from "../transport/wire.generated";

/**
 * A task and its runs as the document gives them (`PageAgentRun`): a run's `output` is empty, its events left out
 * and `storedRows` says what is stored; `RunRowsPage` is one page of its rows, as `plugin:document|run_rows`
 * answers it.
 */
export type {
  PageAgentRun,
  PageAgentTask as AgentTask,
  RunRowsPage,
  StoredRunRows as StoredRows,
  AgentRunStatus as RunStatus,
  AgentRunEvent as RunEvent,
  AgentRunUpdateEvent as RunUpdate,
  RunOutputChunk,
  TaskStatus,
  VerificationCheck as FoundryCheck,
  VerificationStatus as FoundryStatus,
  RunVerification as FoundryVerification,
} from "../transport/wire.generated";

/** A run as a view shows it: the document's run with the rows read of it so far. */
export type AgentRun = Omit<PageAgentRun, "output"> & { output: RunOutputChunk[]; events?: AgentRunEvent[] };

/** One chosen agent's model, effort and provider, where any is set. */
export type { AgentConfigurationRequest as AgentConfiguration, CreateTaskRequest };

// The review, the diff, a file and a folder have the same form for an agent
// run and for a team run's integration; the team run module uses these.
export type {
  RunReview,
  RunReviewFile as ReviewFile,
  RunDiff,
  WorkspaceFileContent as RunFile,
  WorkspaceDirectoryEntry as DirectoryEntry,
} from "../transport/wire.generated";

export type { ConflictStrategy };

/** An apply's answer, its snapshot as the page shows it. */
export type ApplyResult = Omit<RunApplyReply, "snapshot"> & { snapshot: DesktopSnapshot };

/** A preview's terminal, the command it runs and the page it serves: one form for runs, team runs and threads. */
/** A skill or connector a task can be bound to. */
export interface CapabilityChoice {
  id: string;
  name: string;
  enabled: boolean;
}

export const runsApi = {
  createTask: (request: CreateTaskRequest) => call<"phase_seven_create_task", DesktopSnapshot>("phase_seven_create_task", request),
  cancelTask: (taskId: string) => call<"phase_seven_cancel_task", DesktopSnapshot>("phase_seven_cancel_task", { taskId }),
  removeTask: (taskId: string) => call<"phase_seven_remove_task", DesktopSnapshot>("phase_seven_remove_task", { taskId }),
  reply: (runId: string, message: string) => call<"phase_seven_reply_agent_run", DesktopSnapshot>("phase_seven_reply_agent_run", { runId, message }),
  retry: (runId: string, prompt: string) => call<"phase_seven_retry_agent_run", DesktopSnapshot>("phase_seven_retry_agent_run", { runId, prompt }),
  /** Runs the checks of a finished run; the snapshot it answers with holds their outcome in the run. */
  runChecks: (runId: string) => call<"phase_seven_run_foundry_verification", DesktopSnapshot>("phase_seven_run_foundry_verification", { runId }),
  repair: (runId: string, checkId: string) => call<"phase_seven_repair_agent_run", DesktopSnapshot>("phase_seven_repair_agent_run", { runId, checkId }),
  hibernate: (runId: string) => call<"phase_seven_hibernate_agent_run", DesktopSnapshot>("phase_seven_hibernate_agent_run", { runId }),
  resume: (runId: string) => call<"phase_seven_resume_agent_run", DesktopSnapshot>("phase_seven_resume_agent_run", { runId }),
  cleanup: (runId: string) => call<"phase_seven_cleanup_agent_run", DesktopSnapshot>("phase_seven_cleanup_agent_run", { runId }),
  removeRun: (runId: string) => call<"phase_seven_remove_agent_run", DesktopSnapshot>("phase_seven_remove_agent_run", { runId }),
  attention: (runIds: string[], unread: boolean) =>
    call<"phase_seven_update_agent_run_attention", DesktopSnapshot>("phase_seven_update_agent_run_attention", { runIds, unread }),
  review: (runId: string) => call("phase_seven_review_agent_run", { runId }),
  diff: (runId: string, path: string) => call("phase_seven_get_agent_run_diff", { runId, path }),
  file: (runId: string, relativePath: string) => call("phase_seven_get_agent_run_file", { runId, relativePath }),
  directory: (runId: string, relativePath: string) => call("phase_ten_list_agent_run_directory", { runId, relativePath }),
  apply: (runId: string, conflictStrategy: ConflictStrategy, allowUnverified: boolean) =>
    call<"phase_seven_apply_agent_run", ApplyResult>("phase_seven_apply_agent_run", { runId, conflictStrategy, allowUnverified }),
  startPreview: (runId: string, taskPrompt: string, changedPaths: string[]) =>
    call<"phase_seven_start_agent_run_preview", RunPreview>("phase_seven_start_agent_run_preview", { runId, taskPrompt, changedPaths }),
  stopPreview: (runId: string) => call("phase_seven_stop_agent_run_preview", { runId }),
  /** One page of a run's stored output and events after the given sequences (a shell command of its own, not one of the table's). */
  runRows: (runId: string, outputAfter: number, eventsAfter: number) =>
    invoke<RunRowsPage>("plugin:document|run_rows", { runId, outputAfter, eventsAfter } satisfies RunRowsRequest),
  /** The skills and connectors there are (bound to a task when it is created). */
  capabilities: async () => {
    const found = await pluginsApi.snapshot();
    const pick = (item: CapabilityChoice) => ({ id: item.id, name: item.name, enabled: item.enabled !== false });
    return { skills: found.skills.map(pick), plugins: found.plugins.map(pick) };
  },
};

/** The tasks in a snapshot. */
export function tasksOf(snapshot: DesktopSnapshot | null): AgentTask[] {
  return snapshot?.tasks ?? [];
}
