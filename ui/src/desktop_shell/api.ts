// The desktop shell's own commands: paths, first run, dialogs, opening paths
// and URLs, clipboard, notifications, theme export, UI scale, the main
// window's close choice, and the workspace in the file manager.

import { onEvent } from "../transport/bridge";
import { call } from "../transport/command";
import type { ApplicationPaths, MainWindowCloseRequest, NotificationNavigation, NotificationRequest, SaveFilter } from "../transport/wire.generated";

/** `dataDir` is the folder this run keeps its store in; `appDataDir` holds the first-run marker. */
export type { ApplicationPaths };
export type { SaveFilter };
// Where a notification's click leads ("workspace" or "mission-control" and
// the ids it names); also the payload of the click event.
export type { MainWindowCloseRequest, NotificationNavigation, NotificationRequest };

export type CloseAction = "quit" | "background";

export const desktopShellApi = {
  applicationPaths: () => call("phase_three_application_paths", {}),
  firstRunStatus: () => call("phase_three_first_run_status", {}),
  /** A notice about the store raised after the start (the check of the whole store found it damaged). */
  // A notice is of its moment: one missed while cut off is not told late.
  onStoreNotice: (handler: (text: string) => void) => onEvent("store-notice", handler, null),
  completeFirstRun: () => call("phase_three_complete_first_run", {}),
  /** The chosen path, or null when the user cancelled. */
  saveDialog: (title: string, defaultName: string | undefined, filters: SaveFilter[]) => call("phase_three_save_dialog", { title, defaultName, filters }),
  /** The chosen folder, or null when the user cancelled. */
  selectFolder: () => call("phase_three_select_folder", {}),
  openPath: (path: string) => call("phase_three_open_path", { path }),
  openExternalUrl: (url: string) => call("phase_three_open_external_url", { url }),
  copyText: (text: string) => call("phase_three_copy_text", { text }),
  showNotification: (request: NotificationRequest) => call("phase_three_show_notification", request),
  /** True when the theme file was written, false when the user cancelled. */
  exportTheme: (text: string) => call("phase_three_export_theme", { text }),
  setUiScale: (factor: number) => call<"phase_three_set_ui_scale", null>("phase_three_set_ui_scale", { factor }),
  resolveMainWindowClose: (action: CloseAction) => call("resolve_main_window_close", { action }),
  showWorkspaceInExplorer: (workspaceId: string) => call("phase_ten_show_workspace_in_explorer", { workspaceId }),
};
