// A new user's first tour of the window's frame: the icons are drawn (no
// character a desktop's fonts may lack) and creating needs no hover; the
// workspace's files are one click away; a pane full of tabs keeps its own
// controls; the close dialog answers Escape; the palette reaches the actions
// of pages that are not shown; long outside text wraps; axe finds nothing
// serious on a started workspace with badges; and a store found damaged at
// start is named in the window with what to do.
//
// The thread's agent is a stand-in for Codex's app server (no model can run
// here): tests/fixtures/thread_runtimes/fake-codex.
import { execFileSync } from "node:child_process";
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, statSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import {
  type Browser,
  makeWorkspace,
  newThreadFromKeyboard,
  openWindow,
  removeHome,
  requestWindowClose,
  seriousAccessibilityViolations,
  startApp,
  startJourney,
  storeThreadMessages,
  waitForText,
} from "./harness";

const FAKE_CODEX = resolve(import.meta.dirname, "../../../tests/fixtures/thread_runtimes/fake-codex");

const scratch = mkdtempSync(join(tmpdir(), "qm-frame-"));

const journey = startJourney({
  options: () => {
    const bin = join(scratch, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "codex"), `#!/bin/sh\nexec python3 '${FAKE_CODEX}' "$@"\n`);
    chmodSync(join(bin, "codex"), 0o755);
    return {
      env: {
        PATH: `${bin}:${process.env.PATH}`,
        GIT_CONFIG_GLOBAL: "/dev/null",
        GIT_CONFIG_NOSYSTEM: "1",
        // The phone companion listens on the loopback address, and names a private one to pair on.
        QUILLMARROW_COMPANION_HOST: "127.0.0.1",
        QUILLMARROW_COMPANION_PORT: "0",
        QUILLMARROW_COMPANION_ADDRESSES: "192.168.50.2",
      },
    };
  },
  scratch,
});

async function noViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

async function paletteRun(browser: Browser, title: string) {
  await browser.keys(["Control", "k"]);
  const input = browser.$("input[aria-label='Search actions']");
  await input.waitForDisplayed();
  await input.setValue(title);
  await waitForText(browser, "#palette-0", title);
  await browser.keys("Enter");
  await input.waitForExist({ reverse: true });
}

const focusedId = (browser: Browser) => browser.execute(() => document.activeElement?.id ?? "") as Promise<string>;

test("icons, files, crowded panes, the close dialog, the palette from any page, long text", async () => {
  const { browser } = journey.session;
  await browser.setWindowSize(1280, 800);
  const workspace = await makeWorkspace(journey.app, scratch, "tour");
  // Changed files (the count a workspace keeps from its last look at git) and
  // started terminals: the sidebar's row shows both badges.
  execFileSync("sqlite3", [join(journey.app.dataDir, "quillmarrow.sqlite"), `UPDATE workspaces SET dirty_files = 2 WHERE id = '${workspace.id}'`]);
  await journey.app.invoke("phase_six_start_workspace", { request: { workspaceId: workspace.id } });
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId: workspace.id } });
  await openWindow(browser, journey.app);
  await browser.$("main[aria-label=Workspace]").$("h1=work").waitForDisplayed();
  await waitForText(browser, ".workspace-name", "running");
  await waitForText(browser, ".workspace-name", "changed");

  // Every icon is a drawing; no glyph that a desktop's fonts may not have is left in the page.
  const glyphs = (await browser.execute(() => document.body.innerText.match(/[＋✕✎⇱⊟▾▸◎¶◆▤◈☰⚇☺⚡⎇▯⚙⟳◐◌○●]/gu) ?? [])) as string[];
  expect(glyphs).toEqual([]);
  expect(await browser.$("nav[aria-label=Pages] button[aria-label=History] svg").isExisting()).toBe(true);
  // Creating a workspace is in view without the pointer over the project.
  await browser.$("h1=work").moveTo();
  const create = browser.$("button[aria-label='New workspace in tour']");
  const shown = (await browser.execute(() => {
    const element = document.querySelector<HTMLElement>("button[aria-label='New workspace in tour']")!;
    for (let at: HTMLElement | null = element; at; at = at.parentElement) if (getComputedStyle(at).opacity !== "1") return false;
    return element.getBoundingClientRect().width > 0;
  })) as boolean;
  expect(shown).toBe(true);
  expect(await create.$("svg").isExisting()).toBe(true);
  await noViolations(browser);

  // The workspace's files, from the workspace bar: a file opens in the editor.
  await browser.$("button=Files").click();
  const files = browser.$("aside[aria-label='Workspace files']");
  await files.$("button*=README.md").click();
  await browser.$("button.tab*=README.md").waitForDisplayed();
  await noViolations(browser);

  // A pane crowded with tabs beside another pane: the tabs stay in their pane and its controls take clicks.
  for (let i = 0; i < 5; i++) await browser.$("button=New terminal tab").click();
  await browser.waitUntil(async () => (await browser.$$("button[role=tab]").length) >= 7);
  await browser.$("button=Split right").click();
  await browser.$("button[aria-label='Close pane 1']").waitForDisplayed();
  await browser.setWindowSize(1000, 760);
  const crowded = (await browser.execute(() => {
    const pane = document.querySelector<HTMLElement>("section[aria-label='Pane 1']")!;
    const close = pane.querySelector<HTMLElement>("button[aria-label='Close pane 1']")!;
    const box = close.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const paneRight = pane.getBoundingClientRect().right;
    const tabs = [...pane.querySelectorAll<HTMLElement>("[role=tablist]")].map((list) => list.getBoundingClientRect().right);
    return { closeHit: close.contains(hit), tabsEnd: Math.max(...tabs), closeLeft: box.left, paneRight, tabCount: pane.querySelectorAll("[role=tab]").length };
  })) as { closeHit: boolean; tabsEnd: number; closeLeft: number; paneRight: number; tabCount: number };
  expect(crowded.tabCount).toBeGreaterThanOrEqual(5);
  expect(crowded.closeHit).toBe(true);
  expect(crowded.tabsEnd).toBeLessThanOrEqual(crowded.closeLeft + 0.5);
  expect(crowded.closeLeft).toBeLessThan(crowded.paneRight);
  await browser.$("button[aria-label='Close pane 1']").click();
  await browser.$("button[aria-label='Close pane 1']").waitForExist({ reverse: true });
  await browser.setWindowSize(1280, 800);

  // Closing the window asks; Escape answers as Cancel does.
  await requestWindowClose(journey.app);
  const dialog = browser.$("[role=alertdialog][aria-labelledby=close-title]");
  await dialog.waitForDisplayed();
  expect(await dialog.getText()).toContain("Quit Quillmarrow?");
  await noViolations(browser);
  await browser.keys("Escape");
  await dialog.waitForExist({ reverse: true });

  // The palette reaches a page's actions from another page, which opens and acts.
  await browser.keys(["Control", ","]);
  await browser.$("main[aria-label=Settings]").waitForDisplayed();
  await paletteRun(browser, "Pair a phone");
  await browser.$("main[aria-label=Phone]").waitForDisplayed();
  await waitForText(browser, "main[aria-label=Phone]", "Waiting for a phone to pair");
  await paletteRun(browser, "Filter the history by kind");
  await browser.$("main[aria-label=History]").waitForDisplayed();
  await browser.waitUntil(async () => (await focusedId(browser)) === "history-filter-kind");
  await paletteRun(browser, "Clean up the history");
  await browser.waitUntil(async () => (await focusedId(browser)) === "history-cleanup-confirm");
  // No retention period is set: the question's one answer closes it.
  expect(await browser.$("#history-cleanup-confirm").getText()).toBe("Close");
  await browser.$("#history-cleanup-confirm").click();
  await paletteRun(browser, "Export the history");
  await browser.waitUntil(async () => (await focusedId(browser)) === "history-export-format");
  await paletteRun(browser, "Open file");
  await browser.$("[role=dialog][aria-label='Open file']").waitForDisplayed();
  await browser.keys("Escape");

  // Long text from outside wraps: a 5,000-character line from the agent, a long folder name in the thread's header.
  const tabId = workspace.tabs.find((tab) => tab.type === "terminal")!.id;
  const thread = await journey.app.invoke<{ thread: { id: string } }>("phase_eleven_create_workspace_thread", {
    request: { agent: "codex", workspaceId: workspace.id, tabId, title: "Wide words" },
  });
  storeThreadMessages(journey.app, thread.thread.id, 2, "'What is the longest word?'", "replace(hex(zeroblob(2500)), '00', 'xy')");
  const folder = "a-folder-whose-name-goes-on-and-on-without-a-single-space-in-it-at-all-ok";
  await journey.app.invoke("phase_eleven_save_workspace_thread_folder", { request: { workspaceId: workspace.id, name: folder } });
  const folders = await journey.app.invoke<{ id: string }[]>("phase_eleven_list_workspace_thread_folders", { request: { workspaceId: workspace.id } });
  await journey.app.invoke("phase_eleven_move_workspace_thread", { request: { threadId: thread.thread.id, folderId: folders[0]!.id } });
  await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  await browser.refresh();
  await browser.$("main[aria-label=Workspace]").$("h1=work").waitForDisplayed();
  await newThreadFromKeyboard(browser);
  await browser.$("summary=Threads").waitForDisplayed({ timeout: 30_000 });
  await browser.$("summary=Threads").click();
  await browser.$("button*=Wide words").click();
  await browser.$("[role=log][data-entries='2']").waitForExist({ timeout: 30_000 });
  const wide = (await browser.execute(() => {
    const section = document.querySelector<HTMLElement>("section[aria-label='Thread Wide words']")!;
    const log = section.querySelector<HTMLElement>("[role=log]")!;
    const header = section.querySelector<HTMLElement>("header")!;
    const pane = section.closest<HTMLElement>("[role=tabpanel]")!;
    return {
      log: log.scrollWidth - log.clientWidth,
      header: header.scrollWidth - header.clientWidth,
      pane: pane.scrollWidth - pane.clientWidth,
    };
  })) as { log: number; header: number; pane: number };
  expect(wide).toEqual({ log: 0, header: 0, pane: 0 });
  await noViolations(browser);
});

test("a store found damaged at start is named in the window once, with what to do", async () => {
  const { browser } = journey.session;
  let damaged = await startApp();
  await damaged.stop();
  // A table that no start reads fills the file's last pages; one of them is
  // then overwritten, as a failing disk would.
  const file = join(damaged.dataDir, "quillmarrow.sqlite");
  execFileSync("sqlite3", [
    file,
    "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO filler SELECT randomblob(3000) FROM n;",
  ]);
  const bytes = openSync(file, "r+");
  writeSync(bytes, Buffer.alloc(4096, 0x5a), 0, 4096, statSync(file).size - 2 * 4096);
  closeSync(bytes);
  damaged = await startApp({ home: damaged.home });
  try {
    await openWindow(browser, damaged);
    const notice = browser.$(".damaged[role=alert]");
    await notice.waitForDisplayed({ timeout: 30_000 });
    expect(await notice.getText()).toContain(
      "Quillmarrow's stored data is damaged. Quit Quillmarrow and keep a copy of quillmarrow.sqlite from its data folder",
    );
    expect(await browser.$$("[role=alert]").length).toBe(1);
    await notice.$("button=Dismiss").click();
    await notice.waitForExist({ reverse: true });
  } finally {
    await damaged.stop();
    removeHome(damaged.home);
  }
});
