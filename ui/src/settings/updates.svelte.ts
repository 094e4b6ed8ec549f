// Self-update: the last check's answer and the install's progress.

import { attempt } from "../base/attempt";
import { desktopUpdateApi, type DesktopUpdateProgress, type DesktopUpdateStatus } from "../desktop_update/api";
import { toasts } from "../base/toasts.svelte";

/** What a Updates works with; each defaults to the window's own. */
export interface UpdatesOptions {
  api?: typeof desktopUpdateApi;
}

export class Updates {
  private readonly api: typeof desktopUpdateApi;

  status = $state<DesktopUpdateStatus | null>(null);
  checking = $state(false);
  installing = $state(false);
  progress = $state<DesktopUpdateProgress | null>(null);
  error = $state<string | null>(null);
  private listening = false;

  constructor(options: UpdatesOptions = {}) {
    this.api = options.api ?? desktopUpdateApi;
  }

  /** How much of the download is in, in whole percent; null while its size is unknown. */
  get percent(): number | null {
    const percent = this.progress?.percent;
    return percent === null || percent === undefined ? null : Math.round(percent);
  }

  async check(): Promise<void> {
    this.checking = true;
    this.error = null;
    const checked = await attempt("The update check failed", () => this.api.check());
    if (checked.ok) this.status = checked.value;
    else this.error = checked.error;
    this.checking = false;
  }

  async install(): Promise<void> {
    const version = this.status?.version;
    if (!version) return;
    if (!this.listening) {
      this.listening = true;
      this.api.onProgress((progress) => (this.progress = progress));
    }
    this.installing = true;
    this.error = null;
    const installed = await attempt("The update could not be installed", () => this.api.install(version));
    if (installed.ok) toasts.info("The update is installed", "Restart Quillmarrow to use it.");
    else this.error = installed.error;
    this.installing = false;
  }
}

export const updates = new Updates();
