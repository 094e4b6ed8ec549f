// The history commands: pages of every recorded event newest first, the
// storage figures, the clean-up by the retention period, and the export
// written where the user chooses.

import { invoke } from "../transport/bridge";

export interface TimelineEvent {
  id: string;
  sequence: number;
  occurredAt: string;
  payload: Record<string, unknown>;
  source: string;
  summary: string;
  type: string;
  workspaceId: string | null;
}

export interface TimelineRequest {
  beforeSequence?: number;
  limit?: number;
  query?: string;
  runId?: string;
  taskId?: string;
  workspaceId?: string;
}

export interface TimelinePage {
  /** The page's events, oldest first. */
  events: TimelineEvent[];
  hasMore: boolean;
  nextBeforeSequence: number | null;
  total: number;
}

export interface WorkspaceUsage {
  estimatedBytes: number;
  eventCount: number;
  newestAt: string;
  oldestAt: string;
  workspaceId: string | null;
}

export interface StorageDiagnostics {
  eligibleBytes: number;
  eligibleEventCount: number;
  estimatedBytes: number;
  eventCount: number;
  lastCleanupAt: string | null;
  newestAt: string | null;
  oldestAt: string | null;
  retentionDays: number | null;
  workspaceUsage: WorkspaceUsage[];
}

export interface CleanupResult {
  deletedEvents: number;
  estimatedBytesReclaimed: number;
  finishedAt: string;
}

export interface ExportRequest {
  content: string;
  defaultName: string;
  format: "json" | "markdown";
}

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const timelineApi = {
  list: (request: TimelineRequest) => call<TimelinePage>("phase_ten_list_blackbox_timeline", request),
  diagnostics: () => call<StorageDiagnostics>("phase_ten_get_blackbox_storage_diagnostics", {}),
  cleanup: () => call<CleanupResult>("phase_ten_cleanup_blackbox_history", {}),
  /** Asks the window's save dialog where to write; the path written, or null when the dialog was closed without a choice. */
  saveExport: (request: ExportRequest) => call<string | null>("phase_ten_save_blackbox_export", request),
};
