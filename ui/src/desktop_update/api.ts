// Self-update: check the feed, install with progress events.

import { onEvent } from "../transport/bridge";
import { call } from "../transport/command";
import type { DesktopUpdateProgress, DesktopUpdateStatus } from "../transport/wire.generated";

export type { DesktopUpdateProgress, DesktopUpdateStatus };

export const DESKTOP_UPDATE_PROGRESS_EVENT = "quillmarrow://desktop-update-progress";

export const desktopUpdateApi = {
  check: () => call("check_desktop_update", { force: true }),
  install: (version: string) => call("install_desktop_update", { confirmed: true, version }),
  // Each mark replaces the one before: the next one tells the progress.
  onProgress: (handler: (progress: DesktopUpdateProgress) => void) => onEvent(DESKTOP_UPDATE_PROGRESS_EVENT, handler, null),
};
