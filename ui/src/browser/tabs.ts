// A new browser tab as the workspace stores it; its id names its view too.

import type { WorkspaceTab } from "../document/api";
import { newId } from "../document/layout";

export function browserTab(url = "about:blank", count = 0): WorkspaceTab {
  return { type: "browser", id: newId(), name: count ? `Browser ${count + 1}` : "Browser", url };
}
