// Every link that leaves the application opens through the desktop's opener;
// a refusal (an address the opener will not take) is a toast.

import { attempt } from "../base/attempt";
import { desktopShellApi } from "./api";

export function openLink(address: string): void {
  void attempt("The link could not be opened", () => desktopShellApi.openExternalUrl(address));
}
