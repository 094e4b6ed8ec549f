// What the settings pages ask of the desktop: open a folder or an address,
// copy a path, show a test notification, save the theme to a file. Each
// failure is a toast with the desktop's own words, and is answered as a value.

import { attempt, type Attempt } from "../base/attempt";
import { toasts, type Toasts } from "../base/toasts.svelte";
import { desktopShellApi, type NotificationRequest } from "./api";

/** What a Desktop works with; each defaults to the window's own. */
export interface DesktopOptions {
  shell?: typeof desktopShellApi;
  toasts?: Pick<Toasts, "info" | "failure">;
}

export class Desktop {
  private readonly shell: typeof desktopShellApi;
  private readonly toasts: Pick<Toasts, "info" | "failure">;

  constructor(options: DesktopOptions = {}) {
    this.shell = options.shell ?? desktopShellApi;
    this.toasts = options.toasts ?? toasts;
  }

  /** Opens a folder in the file manager. */
  openPath(path: string): Promise<Attempt<null>> {
    return attempt("The folder could not be opened", () => this.shell.openPath(path), this.toasts);
  }

  /** Opens an address in the system browser. */
  openExternalUrl(url: string): Promise<Attempt<null>> {
    return attempt("The address could not be opened", () => this.shell.openExternalUrl(url), this.toasts);
  }

  /** Puts text on the clipboard; `what` names the failure. */
  copyText(what: string, text: string): Promise<Attempt<null>> {
    return attempt(what, () => this.shell.copyText(text), this.toasts);
  }

  /** Puts a path on the clipboard, and says so once it is there. */
  async copyPath(path: string): Promise<Attempt<null>> {
    const copied = await this.copyText("The path could not be copied", path);
    if (copied.ok) this.toasts.info("The path was copied");
    return copied;
  }

  /** Hands a notification to the desktop. */
  showNotification(request: NotificationRequest): Promise<Attempt<unknown>> {
    return attempt("The notification could not be shown", () => this.shell.showNotification(request), this.toasts);
  }

  /** Saves a theme document where the user picks; says so once it is written (a cancelled pick is no failure). */
  async exportTheme(document: string): Promise<Attempt<boolean>> {
    const written = await attempt("The theme could not be exported", () => this.shell.exportTheme(document), this.toasts);
    if (written.ok && written.value) this.toasts.info("The theme was exported");
    return written;
  }
}

export const desktop = new Desktop();
