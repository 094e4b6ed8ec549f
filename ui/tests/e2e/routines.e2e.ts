// A routine run started from the page shows its final status once the
// runner records it, with nothing else done on the page: the runner
// announces no change, so the page reads the runs while one is in flight.
// The agent is the journeys' fake agent program (no model runs here), set to
// finish its work at once.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";
import { fakeAgents } from "./fake_agents";
import { makeRepository, openWindow, seriousAccessibilityViolations, startApp, startBrowser, type App, type BrowserSession } from "./harness";

let app: App;
let session: BrowserSession;
let workspaceId = "";
const scratch = mkdtempSync(join(tmpdir(), "qm-routines-"));

beforeAll(async () => {
  const agents = fakeAgents(scratch);
  agents.set("codex", { FAKE_RUN_MODE: "exit" });
  app = await startApp({ env: agents.env });
  session = await startBrowser();
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "chores", path: makeRepository(scratch, "chores"), terminals: ["bash"], initializeGit: false },
  });
  workspaceId = snapshot.workspaces[0]!.id;
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

test("a routine run shows its final status without another action", async () => {
  await app.invoke("phase_twelve_save_routine", {
    request: {
      name: "Tidy",
      prompt: "Tidy the notes",
      workspaceId,
      agent: "codex",
      model: null,
      effort: null,
      executionMode: "terminal",
      threadFolderId: null,
      scheduleKind: "manual",
      scheduleValue: "",
      timezone: "UTC",
      permissionMode: "review",
      overlapPolicy: "skip",
      catchupPolicy: "coalesce",
      enabled: true,
      skillIds: [],
      pluginIds: [],
    },
  });
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("#connectors-tab-routines").click();
  await browser.$("button[aria-label='Run now: Tidy']").click();
  const runs = await browser.$("table[aria-label='Runs of Tidy']");
  await runs.waitForDisplayed();
  await runs.$("tbody tr[data-status]").waitForDisplayed();
  // The runner passes every 20 seconds; the task ends first.
  const done = await runs.$("tbody tr[data-status=completed]");
  await done.waitForDisplayed({ timeout: 120_000 });
  expect(await done.$$("td")[2]!.getText()).toBe("Completed");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});
