// The history commands: pages of every recorded event newest first, the
// storage figures, the clean-up by the retention period, and the export
// written where the user chooses.

import { invoke } from "../transport/bridge";
import type { TimelineCleanup as CleanupResult, TimelinePage, TimelineStorageDiagnostics as StorageDiagnostics } from "../transport/wire.generated";

export type {
  TimelineCleanup as CleanupResult,
  TimelineEvent,
  TimelinePage,
  TimelineStorageDiagnostics as StorageDiagnostics,
  TimelineWorkspaceUsage as WorkspaceUsage,
} from "../transport/wire.generated";

export interface TimelineRequest {
  beforeSequence?: number;
  limit?: number;
  query?: string;
  runId?: string;
  taskId?: string;
  workspaceId?: string;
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
