// The history page: every recorded event newest first, filtered by run and
// by text with the command's totals, offered as a download, and its storage
// figures with the clean-up.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { AgentTask } from "../../src/runs/api";
import type { TimelineEvent, TimelinePage } from "../../src/timeline/api";
import { fakeAgents } from "./fake_agents";
import { preferencesRequest } from "../../src/preferences/request";
import { makeRepository, openWindow, seriousAccessibilityViolations, startJourney } from "./harness";

let tasks: AgentTask[];
const scratch = mkdtempSync(join(tmpdir(), "qm-history-"));

const snapshot = () => journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
const listing = (request: object) => journey.app.invoke<TimelinePage>("phase_ten_list_blackbox_timeline", { request: { limit: 200, ...request } });

const journey = startJourney({
  options: () => {
    const agents = fakeAgents(scratch);
    agents.set("claude", { FAKE_RUN_MODE: "exit" });
    return { env: agents.env };
  },
});

beforeAll(async () => {
  const created = await journey.app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "notes", path: makeRepository(scratch, "notes"), terminals: ["bash"], initializeGit: false },
  });
  for (const prompt of ["Write the changelog", "Sort the imports"])
    await journey.app.invoke("phase_seven_create_task", { request: { workspaceId: created.workspace!.id, prompt, agents: ["claude"] } });
  // Both runs end on their own; the history then holds their whole story.
  for (let attempt = 0; ; attempt++) {
    tasks = (await snapshot()).tasks as AgentTask[];
    if (tasks.every((task) => task.status === "completed")) break;
    if (attempt > 300) throw new Error("the runs did not finish");
    await new Promise((done) => setTimeout(done, 100));
  }
});

test("the history filters by run and by text with the command's totals, and offers the export as a download", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("nav[aria-label=Pages] button[aria-label=History]").click();
  const total = await browser.$("main[aria-label=History] .total");
  const all = (await listing({})).total;
  await browser.waitUntil(async () => (await total.getText()).startsWith(`${all} events match`));
  // Newest first.
  const sequences = await browser.$$(".list [role=listitem]").map((row) => row.getAttribute("data-sequence"));
  expect(sequences.map(Number)).toEqual([...sequences.map(Number)].sort((a, b) => b - a));
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // By run: the rows are that run's events, and the total is the command's.
  const run = tasks.find((task) => task.prompt === "Sort the imports")!.runs[0]!;
  await browser.$("label=Run").$("select").selectByAttribute("value", run.id);
  const ofRun = await listing({ runId: run.id });
  expect(ofRun.total).toBeGreaterThan(0);
  expect(ofRun.total).toBeLessThan(all);
  await browser.waitUntil(async () => (await total.getText()).startsWith(`${ofRun.total} `));
  expect(await browser.$$(".list [role=listitem]")).toHaveLength(ofRun.total);

  // By text, on top of the run.
  await browser.$("label=Run").$("select").selectByAttribute("value", "");
  await browser.$("input[type=search]").setValue("Agent task created");
  const created = await listing({ query: "Agent task created" });
  expect(created.total).toBe(2);
  await browser.waitUntil(async () => (await total.getText()).startsWith("2 events match"));
  const summaries = await browser.$$(".list [role=listitem] .summary").map((cell) => cell.getProperty("textContent"));
  expect(summaries).toEqual(["Agent task created", "Agent task created"]);
  await browser.$(".list [role=listitem] button").click();
  await browser.$("section[aria-label='Event details']*=Sort the imports").waitForDisplayed();
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Export what the filters match: a browser has no save dialog, so the page
  // offers the export document as a download, and no request names a file.
  await browser.$("form[aria-label=Export]").$("button[type=submit]").click();
  const ready = await browser.$("form[aria-label=Export]").$("span[role=status]");
  await ready.waitForDisplayed();
  expect(await ready.getText()).toBe("2 events ready to download");
  const link = await browser.$("form[aria-label=Export] a[download]");
  expect(await link.getAttribute("download")).toMatch(/^quillmarrow-history-\d{4}-\d{2}-\d{2}\.json$/);
  const href = (await link.getAttribute("href")) ?? "";
  expect(href.startsWith("data:application/json;charset=utf-8,")).toBe(true);
  const text = decodeURIComponent(href.slice(href.indexOf(",") + 1));
  const exported = JSON.parse(text) as TimelineEvent[];
  expect(exported.map((event) => event.id)).toEqual(created.events.map((event) => event.id).reverse());
});

test("the storage figures show, and the clean-up asks first", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("nav[aria-label=Pages] button[aria-label=History]").click();
  const storage = await browser.$("section[aria-label=Storage]");
  const figures = await journey.app.invoke<{ eventCount: number }>("phase_ten_get_blackbox_storage_diagnostics", { request: {} });
  await storage.$(`p*=${figures.eventCount} events`).waitForDisplayed();
  expect(await storage.getText()).toContain("No retention period is set");
  const focusedId = () => browser.execute(() => document.activeElement?.id ?? "");
  const question = storage.$("[role=group][aria-label='Confirm the clean-up']");
  // Without a retention period the clean-up has nothing to delete: the question says so and offers no deletion.
  await storage.$("button=Clean up…").click();
  await browser.waitUntil(async () => (await focusedId()) === "history-cleanup-confirm");
  expect(await question.getText()).toContain("has nothing to delete");
  expect(await question.$("button=Delete them").isExisting()).toBe(false);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  // Answered, the question gives the focus back to its button.
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await focusedId()) === "history-cleanup");

  // With a retention period, by the keyboard: the question says what it would delete, its answer has the focus.
  const { preferences } = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const withRetention = (retentionDays: number | null) =>
    journey.app.invoke("phase_ten_update_runtime_preferences", {
      request: preferencesRequest({ ...preferences, blackbox: { ...(preferences.blackbox as object), retentionDays } }),
    });
  // Nothing is older than ten years: the question says so and asks nothing.
  await withRetention(3650);
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await focusedId()) === "history-cleanup-confirm");
  expect(await question.getText()).toContain("No event is older than the retention period of 3,650 days");
  expect(await question.$("button=Delete them").isExisting()).toBe(false);
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await focusedId()) === "history-cleanup");
  // Nothing is older than ten years.
  expect((await listing({})).total).toBe(figures.eventCount);
  await withRetention(null);
});
