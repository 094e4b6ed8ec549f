// The update request of the runtime preferences, made from the stored
// document; free of the transport, so that the journeys can make it too.

import type { PhaseTenRuntimePreferencesRequest } from "../transport/wire.generated";

/** The eight members the update command takes; each is checked by the back end. */
export type RuntimePreferences = PhaseTenRuntimePreferencesRequest;

export const PREFERENCE_KEYS = [
  "agentBudgets",
  "blackbox",
  "keepInactiveWorkspacesRunning",
  "modelProviders",
  "notifications",
  "resourceManager",
  "terminal",
  "usageLimits",
] as const satisfies readonly (keyof RuntimePreferences)[];

/** The update request made from the snapshot's preferences, members it does not take left out. */
export function preferencesRequest(stored: Partial<Record<(typeof PREFERENCE_KEYS)[number], unknown>>): RuntimePreferences {
  const request = {} as Record<string, unknown>;
  for (const key of PREFERENCE_KEYS) request[key] = stored[key] ?? null;
  return request as unknown as RuntimePreferences;
}
