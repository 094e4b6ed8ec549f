// How a plugin connection's state reads in the window.

/** How a connection's readiness reads: a word, never a colour alone. */
export function readiness(health: string, enabled: boolean): { word: string; tone: "ok" | "warn" | "danger" } {
  if (health === "error") return { word: "Needs attention", tone: "danger" };
  if (!enabled) return { word: "Turned off", tone: "warn" };
  if (health === "disconnected") return { word: "Not connected", tone: "warn" };
  return { word: "Ready", tone: "ok" };
}
