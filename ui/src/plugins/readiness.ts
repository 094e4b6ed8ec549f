// How a plugin connection's state reads in the window.

/**
 * How a connection's readiness reads: a word, never a colour alone. One that
 * no agent is ever offered (`leftOut`, the back end's note) is not ready.
 */
export function readiness(health: string, enabled: boolean, leftOut: string | null = null): { word: string; tone: "ok" | "warn" | "danger" } {
  if (health === "error") return { word: "Needs attention", tone: "danger" };
  if (!enabled) return { word: "Turned off", tone: "warn" };
  if (health === "disconnected") return { word: "Not connected", tone: "warn" };
  if (leftOut) return { word: "Left out of agents", tone: "warn" };
  return { word: "Ready", tone: "ok" };
}
