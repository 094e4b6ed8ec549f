// The application's own window draws its terminals' output as it comes, with
// the settings a person starts with, and with no key pressed in a terminal,
// no resize and no focus given to it: a new workspace's first terminal shows
// its prompt; after a restart, every terminal of a tab split in two and of a
// second tab shows its own; and a command's output that comes a moment after
// the command shows too. With the focus in a terminal, the keys the window
// keeps open what they name, and the shells' own keys reach the program. Each line is checked twice: in the rows xterm.js
// drew, and on the X display itself, where the window's pixels must hold it.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import {
  makeRepository,
  pageSettled,
  removeHome,
  runFile,
  saveScreen,
  setTerminalPreferences,
  startApp,
  startInWindow,
  type Browser,
  type BrowserSession,
} from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-window-terminals-"));
let session: BrowserSession | undefined;

afterEach(async () => {
  await session?.stop();
  session = undefined;
});

afterAll(() => removeHome(scratch));

/** A home whose shells print prompts of their own, so that a drawn prompt is told from anything else. */
function shellHome(name: string): string {
  const home = mkdtempSync(join(scratch, `${name}-`));
  writeFileSync(join(home, ".zshrc"), "PROMPT='zsh-ready> '\n");
  // Terminals start their shells as login shells: bash reads this one.
  writeFileSync(join(home, ".bash_profile"), "PS1='bash-ready> '\n");
  return home;
}

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Where the terminal `terminalId` drew `text` in the page: the box of the
 * row's characters (the cursor left out), or null while no row holds it.
 */
async function drawnBox(browser: Browser, terminalId: string, text: string): Promise<Box | null> {
  return (await browser.execute(
    (id, wanted) => {
      const rows = document.querySelectorAll(`section[data-terminal-id="${id}"] .xterm-rows > div`);
      for (const row of Array.from(rows)) {
        if (!(row.textContent ?? "").replace(/\u00a0/g, " ").includes(wanted)) continue;
        const spans = Array.from(row.querySelectorAll("span")).filter(
          (span) => !span.classList.contains("xterm-cursor") && (span.textContent ?? "").trim() !== "",
        );
        const boxes = spans.map((span) => span.getBoundingClientRect());
        if (boxes.length === 0) return null;
        const left = Math.min(...boxes.map((box) => box.left));
        const top = Math.min(...boxes.map((box) => box.top));
        const right = Math.max(...boxes.map((box) => box.right));
        const bottom = Math.max(...boxes.map((box) => box.bottom));
        return { x: Math.round(left), y: Math.round(top), width: Math.round(right - left), height: Math.round(bottom - top) };
      }
      return null;
    },
    terminalId,
    text,
  )) as Box | null;
}

/** The main window's place on the X display (its role is its label). */
function mainWindowOrigin(): { x: number; y: number } {
  const run = (command: string, args: string[]) => execFileSync(command, args, { encoding: "utf8" });
  for (const [, window] of run("xwininfo", ["-root", "-children"]).matchAll(/^\s+(0x[0-9a-f]+)/gm)) {
    if (!run("xprop", ["-id", window!, "WM_WINDOW_ROLE"]).includes('"main"')) continue;
    const info = run("xwininfo", ["-id", window!]);
    const read = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    return { x: read("Absolute upper-left X"), y: read("Absolute upper-left Y") };
  }
  throw new Error("the main window is not on the display");
}

/** How much the display's pixels vary within `box` of the window's page: 0 for a blank area. */
function inkOnDisplay(box: Box): number {
  const origin = mainWindowOrigin();
  const area = `${box.width}x${box.height}+${origin.x + box.x}+${origin.y + box.y}`;
  const deviation = execFileSync("convert", ["x:root", "-crop", area, "+repage", "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"], {
    encoding: "utf8",
    timeout: 30_000,
  });
  return Number(deviation);
}

// Text in a row varies the grey of its pixels well past this; a blank row not at all.
const INK = 0.02;

/** Waits until the terminal shows `text` in its rows and on the display, with no key, resize or focus. */
async function waitUntilShown(browser: Browser, terminalId: string, text: string, what: string): Promise<void> {
  let box: Box | null = null;
  let ink = 0;
  try {
    await browser.waitUntil(
      async () => {
        box = await drawnBox(browser, terminalId, text);
        ink = box ? inkOnDisplay(box) : 0;
        return ink > INK;
      },
      { timeout: 30_000, interval: 250 },
    );
  } catch {
    const picture = runFile(`qm-window-terminals-${terminalId}.png`);
    saveScreen(picture);
    throw new Error(
      `${what} never showed ${JSON.stringify(text)}: ${box ? `its row was drawn, but the display showed it with ink ${ink}` : "no row of its held it"} (the display: ${picture})`,
    );
  }
}

/**
 * The rows of a terminal that hold only zsh's partial-line mark ("%", "#"
 * for root): drawn for a width other than the pane's, its padding wraps and
 * the mark stays on a row of its own above the prompt.
 */
const markRows = async (browser: Browser, terminalId: string) =>
  (
    (await browser.execute(
      (id) => Array.from(document.querySelectorAll(`section[data-terminal-id="${id}"] .xterm-rows > div`), (row) => (row.textContent ?? "").trim()),
      terminalId,
    )) as string[]
  ).filter((row) => /^[%#]$/.test(row));

const terminalIdsOf = (snapshot: DesktopSnapshot, kind?: string) =>
  snapshot.workspaces
    .flatMap((workspace) => workspace.tabs)
    .flatMap((tab) => (tab.type === "terminal" ? (tab.terminals as { id: string; kind: string }[]) : []))
    .filter((terminal) => !kind || terminal.kind === kind)
    .map((terminal) => terminal.id);

test("a new workspace's first terminal draws its prompt, and a command's late output, without a key", async () => {
  const home = shellHome("new");
  const started = await startInWindow({ home });
  session = started.session;
  const { browser } = session;
  await pageSettled(browser);
  // New terminal tabs are zsh ones; the page has this before it shows the workspace made after it.
  await setTerminalPreferences(started.app, { defaultProfileId: "zsh" });
  const repository = makeRepository(home, "shop");
  const snapshot = await started.app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "shop", path: repository, terminals: ["zsh"], initializeGit: false },
  });
  const [terminalId] = terminalIdsOf(snapshot);
  await waitUntilShown(browser, terminalId!, "zsh-ready>", "the first terminal");
  // It started at its pane's size: its first prompt was drawn for the pane's width.
  expect(await markRows(browser, terminalId!)).toEqual([]);

  // Typed from outside the page (as a quick command types it): the page gets no key at all.
  await started.app.invoke("phase_six_write_terminal", { request: { terminalId, data: "echo begun; sleep 1; echo late-$((40+2))\r" } });
  await waitUntilShown(browser, terminalId!, "late-42", "the terminal running a command");

  // With the focus in the terminal, the palette and search stay the window's;
  // the shells' line editing keys reach the program, which shows them.
  const terminal = browser.$(`section[data-terminal-id="${terminalId}"] .xterm`);
  await terminal.click();
  await browser.keys(["Control", "k"]);
  const palette = browser.$("[role=dialog][aria-label='Command palette']");
  await palette.waitForDisplayed();
  await browser.keys("Escape");
  await palette.waitForExist({ reverse: true });
  await terminal.click();
  await browser.keys(["Control", "Shift", "f"]);
  const search = browser.$("[aria-label='Search in the workspace']");
  await search.waitForDisplayed();
  await browser.keys("Escape");
  await search.waitForExist({ reverse: true });
  await terminal.click();
  for (const character of "cat -v") await browser.keys(character);
  await browser.keys("Enter");
  for (const key of ["n", "p", "t"]) await browser.keys(["Control", key]);
  await browser.keys("Enter");
  await waitUntilShown(browser, terminalId!, "^N^P^T", "cat -v");
  await browser.keys(["Control", "d"]);
  expect(await browser.$("form[aria-label='New task form']").isExisting()).toBe(false);

  // A zsh terminal in a new pane, half the width, starts at that pane's size too.
  await browser.$("button=Split right").click();
  await browser.$("button=New terminal tab").click();
  let added: string | undefined;
  await browser.waitUntil(
    async () => {
      const now = await started.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
      added = terminalIdsOf(now, "zsh").find((id) => id !== terminalId);
      return added !== undefined;
    },
    { timeout: 30_000, timeoutMsg: "the new pane's terminal tab was not stored" },
  );
  await waitUntilShown(browser, added!, "zsh-ready>", "the new pane's terminal");
  expect(await markRows(browser, added!)).toEqual([]);
});

test("after a restart, every terminal of a split tab and of a second tab draws its prompt without a key", async () => {
  const home = shellHome("restart");
  const repository = makeRepository(home, "shop");
  // The terminals ran before, with the settings a person starts with.
  const before = await startApp({ home, webgl: true });
  const created = await before.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "shop", path: repository, terminals: ["zsh", "bash"], initializeGit: false },
  });
  const workspace = created.workspaces[0]!;
  const split = workspace.tabs[0]!;
  const second = {
    type: "terminal",
    id: "20000000-0000-4000-8000-000000000000",
    name: "Terminals",
    layout: "tabs",
    activeTerminalId: "30000000-0000-4000-8000-000000000000",
    terminals: [{ id: "30000000-0000-4000-8000-000000000000", kind: "bash", name: "Bash 2", permissionMode: "standard", profileId: "bash" }],
  };
  const leaf = { type: "leaf", id: workspace.paneLayout!.activePaneId, tabIds: [split.id, second.id], activeTabId: split.id };
  await before.invoke("phase_five_update_workspace_tabs", {
    request: { workspaceId: workspace.id, tabs: [split, second], activeTabId: split.id, paneLayout: { activePaneId: leaf.id, root: leaf } },
  });
  await before.stop();

  const started = await startInWindow({ home });
  session = started.session;
  const { browser } = session;
  const [zsh] = terminalIdsOf(created, "zsh");
  const [bash] = terminalIdsOf(created, "bash");
  await waitUntilShown(browser, zsh!, "zsh-ready>", "the split tab's zsh terminal");
  await waitUntilShown(browser, bash!, "bash-ready>", "the split tab's bash terminal");

  // The second tab's terminal was opened while its tab was hidden; shown, it draws.
  await browser.$(`[role=tab][data-tab-id="${second.id}"]`).click();
  await waitUntilShown(browser, second.terminals[0]!.id, "bash-ready>", "the second tab's terminal");
});
