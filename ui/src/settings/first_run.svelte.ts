// Whether the welcome has been completed, as the shell stores it; and, read
// with it at start, whether the store was found damaged and what to do.

import { desktopShellApi } from "../desktop_shell/api";
import { toasts } from "../base/toasts.svelte";
import { errorText } from "../transport/errors";

/** What a FirstRun works with; each defaults to the window's own. */
export interface FirstRunOptions {
  shell?: typeof desktopShellApi;
}

export class FirstRun {
  private readonly shell: typeof desktopShellApi;

  completed = $state<boolean | null>(null);
  error = $state<string | null>(null);
  /** What to do about a store the start found damaged; null when it is sound or the notice was put away. */
  storeDamaged = $state<string | null>(null);

  constructor(options: FirstRunOptions = {}) {
    this.shell = options.shell ?? desktopShellApi;
  }

  async load(): Promise<void> {
    try {
      const status = await this.shell.firstRunStatus();
      this.completed = status.completed;
      this.storeDamaged = status.storeDamaged ?? null;
      this.error = null;
    } catch (error) {
      this.error = errorText(error);
    }
  }

  async complete(): Promise<void> {
    try {
      await this.shell.completeFirstRun();
      this.completed = true;
    } catch (error) {
      toasts.failure("The welcome could not be marked as done", error);
    }
  }
}

export const firstRun = new FirstRun();
