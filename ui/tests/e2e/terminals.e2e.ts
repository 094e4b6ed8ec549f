// A user works in a workspace's terminal from the window: types a command
// and sees its answer, resizes the pane and the program sees the new size,
// restarts and stops the terminal, finds the terminal again after the
// application restarts, and sees and stops a terminal that runs on in another
// workspace.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";
import type { TerminalOutputRead } from "../../src/terminals/api";
import {
  makeWorkspace,
  openWindow,
  removeHome,
  saveScreen,
  seriousAccessibilityViolations,
  startApp,
  startBrowser,
  type App,
  type Browser,
  type BrowserSession,
} from "./harness";

let app: App;
let session: BrowserSession;
const scratch = mkdtempSync(join(tmpdir(), "qm-terminals-"));
let terminalId = "";
let workspaceId = "";

beforeAll(async () => {
  app = await startApp();
  session = await startBrowser();
  const workspace = await makeWorkspace(app, scratch, "alpha");
  workspaceId = workspace.id;
  const tab = workspace.tabs.find((candidate) => candidate.type === "terminal")!;
  terminalId = (tab.terminals as { id: string }[])[0]!.id;
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  removeHome(app.home);
  removeHome(scratch);
});

const read = (current: App, id = terminalId) =>
  current.invoke<TerminalOutputRead>("phase_six_get_terminal_output", { request: { terminalId: id, waitMs: 0 } });

/** The lines the terminal shows now, as its renderer drew them. */
async function screenLines(browser: Browser, within = "main"): Promise<string[]> {
  const text = (await browser.execute(
    (root) => Array.from(document.querySelectorAll(`${root} .xterm-rows > div`), (row) => row.textContent ?? ""),
    within,
  )) as string[];
  return text.map((line) => line.replace(/\u00a0/g, " ").trimEnd());
}

async function typeLine(browser: Browser, line: string, within = "main") {
  await browser.$(`${within} .xterm`).click();
  // One character a call: the driver merges a repeated character in one call into one key press.
  for (const character of line) await browser.keys(character);
  await browser.keys("Enter");
}

/** Waits until a line of the screen matches; a timeout says what the screen showed. */
async function waitForLine(browser: Browser, matches: (line: string) => boolean, within = "main") {
  try {
    await browser.waitUntil(async () => (await screenLines(browser, within)).some(matches), { timeout: 30_000 });
  } catch {
    saveScreen(join(tmpdir(), "qm-terminals-failure.png"));
    throw new Error(`the terminal never showed the expected line; it showed:\n${(await screenLines(browser, within)).join("\n")}`);
  }
}

async function sttySize(browser: Browser, previous: string | null): Promise<string> {
  await typeLine(browser, "stty size");
  let found = "";
  await browser.waitUntil(async () => {
    const sizes = (await screenLines(browser)).filter((line) => /^\d+ \d+$/.test(line));
    found = sizes[sizes.length - 1] ?? "";
    return found !== "" && found !== previous;
  }, { timeout: 30_000, timeoutMsg: "stty size did not answer with a new size" });
  return found;
}

test("type a command, resize, restart and stop", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  // The Terminal tab starts the workspace's terminals when it is shown.
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await read(app)).pid !== null, { timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await typeLine(browser, "echo $((6*7))");
  await waitForLine(browser, (line) => line === "42");

  // The program sees the size of the pane; half the width after a split.
  // First the view has told the back end its size (one drawn row a row).
  await browser.waitUntil(async () => (await read(app)).rows === (await screenLines(browser)).length, {
    timeout: 30_000,
    timeoutMsg: "the back end never had the size the view draws",
  });
  const before = await sttySize(browser, null);
  const reported = await read(app);
  expect(before).toBe(`${reported.rows} ${reported.cols}`);
  await browser.$("button=Split right").click();
  // The pane's new size reaches the program before it is asked: asked too
  // early, `stty size` would print the old size once and never again.
  await browser.waitUntil(async () => (await read(app)).cols !== reported.cols, {
    timeout: 30_000,
    timeoutMsg: "the terminal was not resized after the split",
  });
  const after = await sttySize(browser, before);
  const [, colsBefore] = before.split(" ").map(Number);
  const [, colsAfter] = after.split(" ").map(Number);
  expect(colsAfter!).toBeLessThan(colsBefore!);
  const resized = await read(app);
  expect(after).toBe(`${resized.rows} ${resized.cols}`);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Restart: a new program under the same terminal, which answers again.
  const oldPid = (await read(app)).pid;
  await browser.$("button=Restart").click();
  await browser.waitUntil(async () => {
    const now = await read(app);
    return now.pid !== null && now.pid !== oldPid && now.status !== "exited";
  }, { timeout: 30_000 });
  await typeLine(browser, "echo restarted-$((2+3))");
  await waitForLine(browser, (line) => line === "restarted-5");

  // Stop: the terminal stays, ended, and says so in words.
  await browser.$("button=Stop").click();
  await browser.waitUntil(async () => (await read(app)).status === "exited", { timeout: 30_000 });
  const status = await browser.$("[aria-label='Terminal status']");
  await browser.waitUntil(async () => (await status.getText()).startsWith("Exited"), { timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("after a restart of the application the stored terminals are shown", async () => {
  const { browser } = session;
  await app.stop();
  app = await startApp({ home: app.home });
  await openWindow(browser, app);
  const tab = await browser.$("[role=tab][data-tab-id]");
  await tab.waitForDisplayed({ timeout: 30_000 });
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  // The stored terminal runs again and takes input.
  await browser.waitUntil(async () => (await read(app)).pid !== null && (await read(app)).status !== "exited", {
    timeout: 30_000,
  });
  await typeLine(browser, "echo back-$((40+2))");
  await waitForLine(browser, (line) => line === "back-42");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("the global terminal runs beside the workspace's", async () => {
  const { browser } = session;
  const drawer = "section[aria-label='Global terminal']";
  await browser.$("button=Global terminal").click();
  await browser.$(drawer).waitForDisplayed();
  await browser.$(`${drawer} select`).selectByAttribute("value", "bash");
  await browser.$(drawer).$("button=Start here").click();
  await browser.$(`${drawer} .xterm`).waitForDisplayed({ timeout: 30_000 });
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const global = (snapshot.terminals as { id: string; workspaceId: string }[]).find((t) => t.workspaceId === "global-terminal");
  expect(global).toBeDefined();
  await typeLine(browser, "echo global-$((3*3))", drawer);
  await waitForLine(browser, (line) => line === "global-9", drawer);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$(drawer).$("button=Stop").click();
  await browser.$(drawer).$("p*=No global terminal runs").waitForDisplayed({ timeout: 30_000 });
});

test("a terminal running in another workspace is listed and stopped from the background view", async () => {
  const { browser } = session;
  const other = await makeWorkspace(app, scratch, "beta");
  const otherTerminal = (other.tabs.find((tab) => tab.type === "terminal")!.terminals as { id: string }[])[0]!.id;
  await app.invoke("phase_six_start_workspace", { request: { workspaceId: other.id } });
  await browser.waitUntil(async () => (await read(app, otherTerminal)).pid !== null, { timeout: 30_000 });
  // The window shows the first workspace; the other one's terminal runs on behind it.
  await app.invoke("phase_five_activate_workspace", { request: { workspaceId } });
  // A page at the same address would only move to its fragment: load it afresh.
  await browser.url("about:blank");
  await openWindow(browser, app);
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });

  const toggle = browser.$("button*=Background");
  await toggle.waitForDisplayed({ timeout: 30_000 });
  await toggle.click();
  const view = browser.$("section[aria-label='Background terminals']");
  const row = view.$(`li[data-terminal-id="${otherTerminal}"]`);
  await row.waitForDisplayed({ timeout: 30_000 });
  expect(await row.getText()).toContain("Workspace work");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await row.$("button[aria-label^='Stop the terminal']").click();
  await browser.waitUntil(async () => (await read(app, otherTerminal)).status === "exited", { timeout: 30_000 });
  await view.$("p*=No terminal runs outside this workspace").waitForDisplayed({ timeout: 30_000 });
  // The workspace in front kept its own terminal.
  expect((await read(app)).status).not.toBe("exited");
});
