// A keyboard user starts a task and reviews it: the new-task dialog holds
// the focus until it closes, hands it to the task's tab, and the review is
// one key away; a toast never covers the reply's Send; and a tab strip that
// scrolls still takes a click on every tab's label.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { SESSIONS, type FakeAgents } from "./fake_agents";
import { pageSettled, startWithAgentWorkspace, type App, type Browser, type BrowserSession } from "./harness";

let app: App;
let session: BrowserSession;
let agents: FakeAgents;
const scratch = mkdtempSync(join(tmpdir(), "qm-keyboard-"));

beforeAll(async () => {
  ({ app, session, agents } = await startWithAgentWorkspace(scratch));
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

/** Where the focus is: inside the open dialog, on an element with this text or label, or elsewhere. */
const focusInDialog = (browser: Browser) => browser.execute(() => document.activeElement?.closest("[role=dialog][aria-modal=true]") !== null);
const focused = (browser: Browser) =>
  browser.execute(() => {
    const element = document.activeElement as HTMLElement | null;
    return {
      tag: element?.tagName ?? "",
      text: element?.textContent?.trim() ?? "",
      role: element?.getAttribute("role") ?? "",
      currentTab: element?.hasAttribute("data-current-tab") ?? false,
    };
  });

test("New task keeps Tab inside, closes on Escape even after a click on the backdrop, and gives the focus to the task's tab", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl"), FAKE_RUN_WRITE: "greet.txt" });
  const opener = await browser.$("button=New task");
  await opener.waitForDisplayed({ timeout: 30_000 });
  await browser.execute((button) => (button as unknown as HTMLElement).focus(), opener);
  await browser.keys("Enter");
  const dialog = await browser.$("[role=dialog][aria-label='New task']");
  await dialog.waitForDisplayed();
  await browser.waitUntil(async () => (await focused(browser)).tag === "TEXTAREA");

  // Around the dialog both ways, more presses than it has controls: the focus never reaches the window behind.
  for (let press = 0; press < 40; press++) {
    await browser.keys(press < 30 ? "Tab" : ["Shift", "Tab"]);
    expect(await focusInDialog(browser)).toBe(true);
  }

  // A click on the backdrop (the window's top left corner) may leave the focus nowhere; Escape still
  // closes the dialog, and the opener has the focus again.
  await browser.action("pointer").move({ x: 4, y: 4 }).down().up().perform();
  await browser.keys("Escape");
  await dialog.waitForDisplayed({ reverse: true });
  await browser.waitUntil(async () => (await focused(browser)).text.includes("New task"));

  // Started, the task's tab has the focus: not the page's body.
  await browser.keys(["Control", "n"]);
  await dialog.waitForDisplayed();
  await browser.waitUntil(async () => (await focused(browser)).tag === "TEXTAREA");
  await dialog.$("textarea").setValue("Say hello");
  const claude = await dialog.$("label*=Claude").$("input");
  if (!(await claude.isSelected())) await claude.click();
  // By the keyboard: the agent's model note arriving moves the button under a pointer.
  await browser.execute((button) => (button as unknown as HTMLElement).focus(), await dialog.$("button=Start the task"));
  await browser.keys("Enter");
  // Generous waits: making the run's worktree and running the agent take long on a loaded machine.
  await dialog.waitForDisplayed({ reverse: true, timeout: 120_000 });
  await browser.waitUntil(async () => (await focused(browser)).currentTab);
  expect((await focused(browser)).text).toContain("Say hello");

  // Alt+R shows the run's review and focuses its tab, from the task's tab in the strip; the palette names the key.
  const status = browser.$(".run header [role=status]");
  await browser.waitUntil(async () => (await status.getText()).startsWith("Completed"), { timeout: 120_000 });
  await browser.keys(["Alt", "r"]);
  const review = await browser.$("[role=tablist][aria-label='Run views'] [aria-keyshortcuts='Alt+R']");
  await browser.waitUntil(async () => (await review.getAttribute("aria-selected")) === "true");
  expect(await focused(browser)).toMatchObject({ role: "tab", text: "Review and apply" });
  await browser.$("ul[aria-label='Changed files']").$("button*=greet.txt").waitForDisplayed({ timeout: 30_000 });
  await browser.keys(["Control", "k"]);
  await browser.$("input[aria-label='Search actions']").setValue("review and apply");
  expect(await browser.$("#palette-list").getText()).toMatch(/Show the run's review and apply[\s\S]*Alt\+R/);
  await browser.keys("Escape");
});

test("a toast stands above the reply's Send instead of over it", async () => {
  const { browser } = session;
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Events").click();
  await browser.$("button=Git").click();
  const panel = "aside[aria-label=Git]";
  await browser.$(`${panel} input[aria-label='Checkpoint label']`).setValue("before the toast");
  await browser.$(panel).$("button=Make checkpoint").click();
  const toast = await browser.$(".toast*=Checkpoint made");
  await toast.waitForDisplayed({ timeout: 30_000 });
  // What a click at the middle of Send would reach.
  const hit = await browser.execute(() => {
    const send = document.querySelector<HTMLElement>("form[aria-label='Reply to the agent'] button[type=submit]")!;
    const box = send.getBoundingClientRect();
    return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === send;
  });
  expect(hit).toBe(true);
  await browser.$("button=Git").click();
});

test("with more tabs than the strip shows, a tab takes a click on its label and the scrollbar has a room of its own", async () => {
  const { browser } = session;
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const workspace = snapshot.workspaces[0]!;
  const tabs = Array.from({ length: 24 }, (_, index) => ({
    type: "editor",
    id: `00000000-0000-4000-8000-${String(index).padStart(12, "0")}`,
    name: `notes-${index}.md`,
    relativePath: `notes-${index}.md`,
    viewMode: "source",
  }));
  const leaf = { type: "leaf", id: "10000000-0000-4000-8000-000000000000", tabIds: tabs.map((tab) => tab.id), activeTabId: tabs[0]!.id };
  await app.invoke("phase_five_update_workspace_tabs", {
    request: { workspaceId: workspace.id, tabs, activeTabId: tabs[0]!.id, paneLayout: { activePaneId: leaf.id, root: leaf } },
  });
  await browser.refresh();
  await pageSettled(browser);
  const strip = await browser.$("[role=tablist][aria-label='Tabs of pane 1']");
  await strip.waitForDisplayed({ timeout: 60_000 });
  await browser.waitUntil(async () => (await strip.$$("[role=tab]").length) === 24, { timeout: 30_000 });
  const room = await browser.execute(() => {
    const list = document.querySelector<HTMLElement>("[role=tablist][aria-label='Tabs of pane 1']")!;
    const tab = list.querySelector<HTMLElement>("[role=tab]")!;
    return {
      overflows: list.scrollWidth > list.clientWidth,
      scrollbar: list.offsetHeight - list.clientHeight,
      tab: tab.offsetHeight,
      inside: list.clientHeight,
    };
  });
  expect(room.overflows).toBe(true);
  expect(room.scrollbar).toBeGreaterThan(0);
  expect(room.inside).toBeGreaterThanOrEqual(room.tab);
  // A real pointer click at the middle of the third tab's label.
  const titles = await strip.$$("[role=tab] .title");
  await titles[2]!.click();
  await browser.waitUntil(async () => (await (await strip.$$("[role=tab]"))[2]!.getAttribute("aria-selected")) === "true");
});
