// Self-update: check the feed, install with progress events.

import { invoke, onEvent } from "../transport/bridge";
import type { DesktopUpdateStatus } from "../transport/wire.generated";

export type { DesktopUpdateStatus };

export const DESKTOP_UPDATE_PROGRESS_EVENT = "quillmarrow://desktop-update-progress";

export const desktopUpdateApi = {
  check: () => invoke<DesktopUpdateStatus>("check_desktop_update", { request: { force: true } }),
  install: (version: string) => invoke<unknown>("install_desktop_update", { request: { confirmed: true, version } }),
  onProgress: (handler: (progress: Record<string, unknown>) => void) => onEvent<Record<string, unknown>>(DESKTOP_UPDATE_PROGRESS_EVENT, handler),
};
