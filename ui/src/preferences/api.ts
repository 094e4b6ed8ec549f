// The stored runtime preferences: read from the desktop snapshot, written
// whole with the update command, which answers with the snapshot.

import type { DesktopSnapshot } from "../document/api";
import { call } from "../transport/command";
import type { RuntimePreferences } from "./request";

export { PREFERENCE_KEYS, preferencesRequest, type RuntimePreferences } from "./request";

export const preferencesApi = {
  update: (request: RuntimePreferences) => call<"phase_ten_update_runtime_preferences", DesktopSnapshot>("phase_ten_update_runtime_preferences", request),
};
