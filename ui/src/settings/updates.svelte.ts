// Self-update: the last check's answer and the install's progress.

import { desktopUpdateApi, type DesktopUpdateStatus } from "../desktop_update/api";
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
  progress = $state<Record<string, unknown> | null>(null);
  error = $state<string | null>(null);
  private listening = false;

  constructor(options: UpdatesOptions = {}) {
    this.api = options.api ?? desktopUpdateApi;
  }

  async check(): Promise<void> {
    this.checking = true;
    this.error = null;
    try {
      this.status = await this.api.check();
    } catch (error) {
      this.error = toasts.failure("The update check failed", error);
    } finally {
      this.checking = false;
    }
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
    try {
      await this.api.install(version);
      toasts.info("The update is installed", "Restart Quillmarrow to use it.");
    } catch (error) {
      this.error = toasts.failure("The update could not be installed", error);
    } finally {
      this.installing = false;
    }
  }
}

export const updates = new Updates();
