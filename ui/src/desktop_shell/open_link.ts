// Every link that leaves the application opens through the desktop's opener;
// a refusal (an address the opener will not take) is a toast.

import { toasts } from "../base/toasts.svelte";
import { desktopShellApi } from "./api";

export function openLink(address: string): void {
  desktopShellApi.openExternalUrl(address).catch((error) => toasts.failure("The link could not be opened", error));
}
