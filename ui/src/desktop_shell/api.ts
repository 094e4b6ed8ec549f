// The desktop shell's own commands: paths, first run, dialogs, opening paths
// and URLs, clipboard, notifications, theme export, UI scale, the main
// window's close choice, and the workspace in the file manager.

import { invoke } from "../transport/bridge";
import type { ApplicationPaths, FirstRunStatus } from "../transport/wire.generated";

/** `dataDir` is the folder this run keeps its store in; `appDataDir` holds the first-run marker. */
export type { ApplicationPaths };

export interface SaveFilter {
  name: string;
  extensions: string[];
}

/** Where a notification's click leads; also the payload of the click event. */
export interface NotificationNavigation {
  view: "workspace" | "mission-control";
  runId?: string;
  taskId?: string;
  workspaceId?: string;
  threadId?: string;
  terminalId?: string;
}

export interface NotificationRequest {
  title: string;
  body: string;
  navigation?: NotificationNavigation | null;
}

export type CloseAction = "quit" | "background";

const call = <T>(command: string, request: object = {}) => invoke<T>(command, { request });

export const desktopShellApi = {
  applicationPaths: () => call<ApplicationPaths>("phase_three_application_paths"),
  firstRunStatus: () => call<FirstRunStatus>("phase_three_first_run_status"),
  completeFirstRun: () => call<null>("phase_three_complete_first_run"),
  /** The chosen path, or null when the user cancelled. */
  saveDialog: (title: string, defaultName: string | undefined, filters: SaveFilter[]) =>
    call<string | null>("phase_three_save_dialog", { title, defaultName, filters }),
  /** The chosen folder, or null when the user cancelled. */
  selectFolder: () => call<string | null>("phase_three_select_folder"),
  openPath: (path: string) => call<null>("phase_three_open_path", { path }),
  openExternalUrl: (url: string) => call<null>("phase_three_open_external_url", { url }),
  copyText: (text: string) => call<null>("phase_three_copy_text", { text }),
  showNotification: (request: NotificationRequest) => call<unknown>("phase_three_show_notification", request),
  /** True when the theme file was written, false when the user cancelled. */
  exportTheme: (text: string) => call<boolean>("phase_three_export_theme", { text }),
  setUiScale: (factor: number) => call<null>("phase_three_set_ui_scale", { factor }),
  resolveMainWindowClose: (action: CloseAction) => call<null>("resolve_main_window_close", { action }),
  showWorkspaceInExplorer: (workspaceId: string) => call<null>("phase_ten_show_workspace_in_explorer", { workspaceId }),
};
