// Self-update: check the feed, install with progress events.

import { onEvent } from "../transport/bridge";
import { call } from "../transport/command";
import type { DesktopUpdateStatus } from "../transport/wire.generated";

export type { DesktopUpdateStatus };

export const DESKTOP_UPDATE_PROGRESS_EVENT = "quillmarrow://desktop-update-progress";

export const desktopUpdateApi = {
  check: () => call("check_desktop_update", { force: true }),
  install: (version: string) => call("install_desktop_update", { confirmed: true, version }),
  onProgress: (handler: (progress: Record<string, unknown>) => void) => onEvent<Record<string, unknown>>(DESKTOP_UPDATE_PROGRESS_EVENT, handler),
};
