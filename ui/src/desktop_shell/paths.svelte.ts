// The application's folders as the shell names them. They do not change
// while the application runs, so they are read once.

import { errorText } from "../transport/errors";
import { desktopShellApi, type ApplicationPaths } from "./api";

/** What a ApplicationPathsStore works with; each defaults to the window's own. */
export interface ApplicationPathsStoreOptions {
  shell?: typeof desktopShellApi;
}

export class ApplicationPathsStore {
  private readonly shell: typeof desktopShellApi;

  paths = $state.raw<ApplicationPaths | null>(null);
  error = $state<string | null>(null);
  #reading: Promise<void> | null = null;

  constructor(options: ApplicationPathsStoreOptions = {}) {
    this.shell = options.shell ?? desktopShellApi;
  }

  load(): Promise<void> {
    this.#reading ??= this.shell.applicationPaths().then(
      (paths) => {
        this.paths = paths;
        this.error = null;
      },
      (error) => {
        this.error = errorText(error);
        this.#reading = null;
      },
    );
    return this.#reading;
  }
}

export const applicationPaths = new ApplicationPathsStore();
