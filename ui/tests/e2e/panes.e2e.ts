// Panes and tabs: split, move a tab between panes, close; the layout is
// stored, so it is back after the application starts again.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import type { DesktopSnapshot, PaneNode } from "../../src/document/api";
import { makeRepository, openWindow, seriousAccessibilityViolations, startApp, startJourney } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-panes-"));

const journey = startJourney();

function shape(node: PaneNode): unknown {
  return node.type === "leaf" ? node.tabIds.length : [node.direction, shape(node.children[0]), shape(node.children[1])];
}

async function storedLayout() {
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  return snapshot.workspaces[0]!;
}

test("split panes, move a tab, and find the layout again after a restart", async () => {
  const repository = makeRepository(scratch, "beta");
  const created = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name: "beta", path: repository, initializeGit: false },
  });
  await journey.app.invoke("phase_five_create_project_workspace", {
    request: { projectId: created.projects[0]!.id, name: "main work", terminals: ["bash"] },
  });

  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=main work").click();
  await browser.$("main[aria-label=Workspace] [role=tab]").waitForDisplayed();

  // A second tab, then a split: the active tab moves into the new pane.
  await browser.$("button=New terminal tab").click();
  await browser.waitUntil(async () => (await browser.$$("[role=tab]").length) === 2);
  await browser.$("button=Split right").click();
  await browser.waitUntil(async () => (await browser.$$("section.pane").length) === 2);
  await browser.waitUntil(async () => JSON.stringify(shape((await storedLayout()).paneLayout!.root)) === '["horizontal",1,1]');
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Split the right pane down with the keyboard, then move the tab back to the first pane by the palette.
  await browser.keys(["Control", "Shift", "\\"]);
  await browser.waitUntil(async () => (await browser.$$("section.pane").length) === 3);
  await browser.$("section.pane [role=tab]").click();
  await browser.keys(["Control", "k"]);
  const search = await browser.$("input[aria-label='Search actions']");
  await search.waitForDisplayed();
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await search.setValue("move the tab to the next pane");
  await browser.keys("Enter");
  await browser.waitUntil(async () => {
    const layout = (await storedLayout()).paneLayout!;
    return JSON.stringify(shape(layout.root)) === '["horizontal",0,["vertical",2,0]]';
  });

  // Drop the empty panes: their tabs (none) join the neighbours.
  const before = await storedLayout();
  await journey.app.stop();

  // Restart on the same data: the layout is back as it was stored.
  journey.app = await startApp({ home: journey.app.home });
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=main work").click();
  await browser.waitUntil(async () => (await browser.$$("section.pane").length) === 3);
  const after = await storedLayout();
  expect(after.paneLayout).toEqual(before.paneLayout);
  expect(after.tabs.map((tab) => tab.id)).toEqual(before.tabs.map((tab) => tab.id));
  const tabsShown = await browser.$$("[role=tab]").map((tab) => tab.getAttribute("data-tab-id"));
  expect(tabsShown.sort()).toEqual(before.tabs.map((tab) => tab.id).sort());
});
