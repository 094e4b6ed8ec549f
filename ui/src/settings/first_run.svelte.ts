// Whether the welcome has been completed, as the shell stores it.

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

  constructor(options: FirstRunOptions = {}) {
    this.shell = options.shell ?? desktopShellApi;
  }

  async load(): Promise<void> {
    try {
      this.completed = (await this.shell.firstRunStatus()).completed;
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
