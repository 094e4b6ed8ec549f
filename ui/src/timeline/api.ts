// The history commands: pages of every recorded event newest first, the
// storage figures, the clean-up by the retention period, and the export
// written where the user chooses.

import { call } from "../transport/command";
import type { ListTimelineRequest, SaveTimelineExportRequest } from "../transport/wire.generated";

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

export type { ListTimelineRequest as TimelineRequest, SaveTimelineExportRequest as ExportRequest };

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

export const timelineApi = {
  list: (request: ListTimelineRequest) => call<"phase_ten_list_blackbox_timeline", TimelinePage>("phase_ten_list_blackbox_timeline", request),
  diagnostics: () => call<"phase_ten_get_blackbox_storage_diagnostics", StorageDiagnostics>("phase_ten_get_blackbox_storage_diagnostics", {}),
  cleanup: () => call<"phase_ten_cleanup_blackbox_history", CleanupResult>("phase_ten_cleanup_blackbox_history", {}),
  /** Asks the window's save dialog where to write; the path written, or null when the dialog was closed without a choice. */
  saveExport: (request: SaveTimelineExportRequest) => call<"phase_ten_save_blackbox_export", string | null>("phase_ten_save_blackbox_export", request),
};
