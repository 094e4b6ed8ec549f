import { expect, test } from "vitest";
import type { DesktopUpdateProgress } from "../../src/desktop_update/api";
import { Updates } from "../../src/settings/updates.svelte";

// The install's progress as the back end's event carries it.
test("the download's share is read from the progress event as the back end writes it", async () => {
  let report: ((progress: DesktopUpdateProgress) => void) | null = null;
  const api = {
    check: async () => ({ available: true, configured: true, currentVersion: "1.0.0", version: "1.1.0" }),
    install: () => new Promise<null>(() => {}),
    onProgress: (handler: (progress: DesktopUpdateProgress) => void) => ((report = handler), () => {}),
  };
  const updates = new Updates({ api: api as never });
  await updates.check();
  void updates.install();
  const cases: { progress: DesktopUpdateProgress; percent: number | null }[] = [
    { progress: { downloadedBytes: 0, percent: null, stage: "downloading", totalBytes: null, version: "1.1.0" }, percent: null },
    { progress: { downloadedBytes: 333, percent: 33.3, stage: "downloading", totalBytes: 1000, version: "1.1.0" }, percent: 33 },
    { progress: { downloadedBytes: 1000, percent: 100, stage: "downloading", totalBytes: 1000, version: "1.1.0" }, percent: 100 },
  ];
  for (const { progress, percent } of cases) {
    report!(progress);
    expect(updates.percent).toBe(percent);
  }
});
