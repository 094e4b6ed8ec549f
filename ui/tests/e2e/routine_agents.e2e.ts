// The routine form with Codex not installed (only Claude Code is): it starts
// with the installed agent and marks the missing one as the new-task form
// does, and a saved routine of the missing agent says why "Run now" cannot
// start it. The agent is the journeys' fake agent program (no model runs here).
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { fakeAgents } from "./fake_agents";
import { manualRoutine } from "./routine_request";
import { makeRepository, openWindow, seriousAccessibilityViolations, startJourney } from "./harness";

let workspaceId = "";
const scratch = mkdtempSync(join(tmpdir(), "qm-routine-agents-"));

const journey = startJourney({ options: () => ({ env: fakeAgents(scratch, ["claude"]).env }) });

beforeAll(async () => {
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "chores", path: makeRepository(scratch, "chores"), terminals: ["bash"], initializeGit: false },
  });
  workspaceId = snapshot.workspaces[0]!.id;
});

test("the routine form starts with an installed agent, marks a missing one, and Run now names the cause", async () => {
  // Saved before Codex went missing, say.
  await journey.app.invoke("phase_twelve_save_routine", { request: manualRoutine(workspaceId, "Tidy", "Tidy the notes", "codex") });
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("#connectors-tab-routines").click();
  await browser.$("button=New routine").click();
  const agent = await browser.$("form[aria-label='New routine']").$("label*=Agent").$("select");
  await browser.waitUntil(async () => (await agent.getValue()) === "claude", { timeout: 30_000 });
  const codex = await agent.$("option[value=codex]");
  expect(await codex.getText()).toBe("Codex (not installed)");
  expect(await codex.isEnabled()).toBe(false);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$("button=Cancel").click();

  // A routine saved earlier for Codex keeps it, says it cannot run, and Run now says why.
  await browser.$("button[aria-label='Edit Tidy']").click();
  const form = await browser.$("form[aria-label='Edit the routine']");
  expect(await form.$("label*=Agent").$("select").getValue()).toBe("codex");
  expect(await form.$("#routine-agent-problem").getText()).toBe("Codex is not installed, so the routine cannot run until it is.");
  await browser.$("button=Cancel").click();
  await browser.$("button[aria-label='Run now: Tidy']").click();
  const toast = await browser.$(".toast*=Codex is not installed.");
  await toast.waitForDisplayed({ timeout: 30_000 });
  expect(await toast.getText()).toContain("The routine agent could not be launched. Codex is not installed.");
  // The refused launch is the routine's failed run, with its cause, at once.
  const runs = await browser.$("li[data-routine=Tidy]").$("button*=Runs (");
  await browser.waitUntil(async () => (await runs.getText()) === "Runs (1)", { timeout: 30_000 });
  await runs.click();
  const row = await browser.$("table[aria-label='Runs of Tidy'] tbody tr");
  expect(await row.getAttribute("data-status")).toBe("failed");
  expect(await row.getText()).toContain("Codex is not installed.");
});
