// Whether the welcome has been completed, as the shell stores it; and, read
// with it at start or pushed when the check after the start finds it,
// whether the store was found damaged and what to do.

import { attempt, settle } from "../base/attempt";
import { desktopShellApi } from "../desktop_shell/api";

/** What a FirstRun works with; each defaults to the window's own. */
export interface FirstRunOptions {
  shell?: typeof desktopShellApi;
}

export class FirstRun {
  private readonly shell: typeof desktopShellApi;
  private stopListening: (() => void) | null = null;

  completed = $state<boolean | null>(null);
  error = $state<string | null>(null);
  /** What to do about a store the start found damaged; null when it is sound or the notice was put away. */
  #storeDamaged = $state<string | null>(null);
  get storeDamaged() {
    return this.#storeDamaged;
  }
  noteStoreDamaged(storeDamaged: string | null): void {
    this.#storeDamaged = storeDamaged;
  }

  constructor(options: FirstRunOptions = {}) {
    this.shell = options.shell ?? desktopShellApi;
  }

  async load(): Promise<void> {
    // Heard before the read: a notice raised in between is in one or the other.
    this.stopListening ??= this.shell.onStoreNotice((text) => {
      this.#storeDamaged = text;
    });
    const read = await settle(() => this.shell.firstRunStatus());
    if (read.ok) {
      this.completed = read.value.completed;
      if (read.value.storeDamaged) this.#storeDamaged = read.value.storeDamaged;
    }
    this.error = read.ok ? null : read.error;
  }

  async complete(): Promise<void> {
    const done = await attempt("The welcome could not be marked as done", () => this.shell.completeFirstRun());
    if (done.ok) this.completed = true;
  }
}

export const firstRun = new FirstRun();
