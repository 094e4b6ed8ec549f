// The history commands: pages of every recorded event newest first, the
// storage figures, the clean-up by the retention period, and the export
// written where the user chooses.

import { call } from "../transport/command";
import type {
  ListTimelineRequest,
  SaveTimelineExportRequest,
  TimelineCleanup as CleanupResult,
  TimelinePage,
  TimelineStorageDiagnostics as StorageDiagnostics,
} from "../transport/wire.generated";

export type {
  TimelineCleanup as CleanupResult,
  TimelineEvent,
  TimelinePage,
  TimelineStorageDiagnostics as StorageDiagnostics,
  TimelineWorkspaceUsage as WorkspaceUsage,
} from "../transport/wire.generated";

export type { ListTimelineRequest as TimelineRequest, SaveTimelineExportRequest as ExportRequest };

export const timelineApi = {
  list: (request: ListTimelineRequest) => call<"phase_ten_list_blackbox_timeline", TimelinePage>("phase_ten_list_blackbox_timeline", request),
  diagnostics: () => call<"phase_ten_get_blackbox_storage_diagnostics", StorageDiagnostics>("phase_ten_get_blackbox_storage_diagnostics", {}),
  cleanup: () => call<"phase_ten_cleanup_blackbox_history", CleanupResult>("phase_ten_cleanup_blackbox_history", {}),
  /** Asks the window's save dialog where to write; the path written, or null when the dialog was closed without a choice. */
  saveExport: (request: SaveTimelineExportRequest) => call<"phase_ten_save_blackbox_export", string | null>("phase_ten_save_blackbox_export", request),
};
