// The application's folders as the shell names them. They do not change
// while the application runs, so they are read once.

import { errorText } from "../transport/errors";
import { desktopShellApi, type ApplicationPaths } from "./api";

class ApplicationPathsStore {
  paths = $state.raw<ApplicationPaths | null>(null);
  error = $state<string | null>(null);
  #reading: Promise<void> | null = null;

  load(): Promise<void> {
    this.#reading ??= desktopShellApi.applicationPaths().then(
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
