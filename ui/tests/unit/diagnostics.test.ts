import { expect, test } from "vitest";
import { DiagnosticsRun } from "../../src/diagnostics/diagnostics.svelte";

// The preview web views are not offered on this platform: their commands
// fail, as the back end answers here, and the probe works.
const api = {
  probe: () => Promise.resolve({ ready: true }),
  listPreviews: () => Promise.reject(new Error("preview web views are not offered here")),
  createPreview: () => Promise.reject(new Error("preview web views are not offered here")),
  destroyPreview: () => Promise.resolve(null),
};

test("every probe runs, each with its answer or its failure, and the run ends", async () => {
  const diagnostics = new DiagnosticsRun({ api: api as never });
  const run = diagnostics.runAll();
  expect(diagnostics.running).toBe(true);
  expect(diagnostics.checks.map((check) => check.state)).toEqual(["pending"]);
  await run;
  expect(diagnostics.running).toBe(false);
  expect(diagnostics.checks.map((check) => [check.name, check.state])).toEqual([
    ["Command bridge", "ok"],
    ["Preview web views: list", "failed"],
    ["Preview web views: create", "failed"],
    ["Preview web views: destroy", "ok"],
  ]);
  expect(diagnostics.checks[1]!.text).toBe("preview web views are not offered here");
  expect(JSON.parse(diagnostics.checks[0]!.text)).toEqual({ ready: true });
});
