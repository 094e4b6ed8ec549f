// The main window's close asks the page: quit, or keep running in the tray.
// The tray choice is offered only when the shell says a tray host is
// present, so that the window can never become unreachable.

import { attempt } from "../base/attempt";
import { desktopShellApi, type CloseAction, type MainWindowCloseRequest } from "../desktop_shell/api";

export class CloseChoiceState {
  open = $state(false);
  trayAvailable = $state(false);

  /** The shell asks; its payload says whether a tray host is present. */
  ask(request: MainWindowCloseRequest): void {
    this.trayAvailable = request.trayAvailable;
    this.open = true;
  }

  /** The window stays open. */
  cancel(): void {
    this.open = false;
  }

  async resolve(action: CloseAction): Promise<void> {
    this.open = false;
    await attempt("The window could not be closed", () => desktopShellApi.resolveMainWindowClose(action));
  }
}
