// Whether the welcome has been completed, as the shell stores it.

import { desktopShellApi } from "../desktop_shell/api";
import { toasts } from "../base/toasts.svelte";
import { errorText } from "../transport/errors";

class FirstRun {
  completed = $state<boolean | null>(null);
  error = $state<string | null>(null);

  async load(): Promise<void> {
    try {
      this.completed = (await desktopShellApi.firstRunStatus()).completed;
      this.error = null;
    } catch (error) {
      this.error = errorText(error);
    }
  }

  async complete(): Promise<void> {
    try {
      await desktopShellApi.completeFirstRun();
      this.completed = true;
    } catch (error) {
      toasts.failure("The welcome could not be marked as done", error);
    }
  }
}

export const firstRun = new FirstRun();
