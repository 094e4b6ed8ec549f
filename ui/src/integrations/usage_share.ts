// The share of a usage window that the user chose to see: the part used, or
// the part that remains (the stored `usageLimits.displayMode`).

import type { UsageLimitDisplayMode } from "../transport/wire.generated";

export interface UsageShare {
  /** 0 to 100 for the meter; null when the provider did not say. */
  percent: number | null;
  text: string;
}

export function usageShare(usedPercent: number | null, mode: UsageLimitDisplayMode): UsageShare {
  if (usedPercent === null || !Number.isFinite(usedPercent)) return { percent: null, text: "unknown" };
  const used = Math.min(100, Math.max(0, usedPercent));
  const percent = mode === "used" ? used : 100 - used;
  return { percent, text: `${Math.round(percent)} % ${mode === "used" ? "used" : "remaining"}` };
}
