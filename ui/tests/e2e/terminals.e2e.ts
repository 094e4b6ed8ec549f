// A user works in a workspace's terminal from the window: types a command
// and sees its answer, resizes the pane and the program sees the new size,
// restarts and stops the terminal, finds the terminal again after the
// application restarts, sees and stops a terminal that runs on in another
// workspace, opens a new terminal tab and works in it at once, floods it with
// output and keeps its end and scrollback, finds the terminals of agent runs
// and their previews by where they belong, and adds a second terminal to a
// tab, stacks, resizes and renames them and finds them so after a restart;
// pauses the workspace and finds it paused after a reload. The agents' models cannot run
// here: their programs are the fake agent fixture.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { TerminalOutputRead } from "../../src/terminals/api";
import { fakeAgents, type FakeAgents } from "./fake_agents";
import {
  type App,
  type Browser,
  makeWorkspace,
  focusGoesTo,
  openWindow,
  pressByKeyboard,
  runFile,
  saveScreen,
  seriousAccessibilityViolations,
  setTerminalPreferences,
  startApp,
  startJourney,
  structureViolations,
} from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-terminals-"));
let terminalId = "";
let workspaceId = "";
let workspacePath = "";
let agents: FakeAgents;

const journey = startJourney({
  options: () => {
    agents = fakeAgents(scratch);
    return { env: agents.env };
  },
  scratch,
});

beforeAll(async () => {
  const workspace = await makeWorkspace(journey.app, scratch, "alpha");
  workspaceId = workspace.id;
  workspacePath = workspace.path;
  const tab = workspace.tabs.find((candidate) => candidate.type === "terminal")!;
  terminalId = (tab.terminals as { id: string }[])[0]!.id;
});

const read = (current: App, id = terminalId) => current.invoke<TerminalOutputRead>("phase_six_get_terminal_output", { request: { terminalId: id, waitMs: 0 } });

/** The lines the terminal shows now, as its renderer drew them. */
async function screenLines(browser: Browser, within = "main"): Promise<string[]> {
  const text = (await browser.execute(
    (root) => Array.from(document.querySelectorAll(`${root} .xterm-rows > div`), (row) => row.textContent ?? ""),
    within,
  )) as string[];
  return text.map((line) => line.replace(/\u00a0/g, " ").trimEnd());
}

/** The last line of a terminal's output that shows something, as drawn: without control sequences, a carriage return starting it over. */
function lastLine(data: string): string {
  const text = data.replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>]/g, "");
  const lines = text.split("\n").map((line) => (line.split("\r").filter(Boolean).pop() ?? "").trimEnd());
  return lines.filter(Boolean).pop() ?? "";
}

/** Waits until the terminal's view draws the last line its program printed, without a key pressed. */
async function waitForPrompt(browser: Browser, id = terminalId, within = "main") {
  let prompt = "";
  await browser.waitUntil(async () => (prompt = lastLine((await read(journey.app, id)).data)) !== "", {
    timeout: 30_000,
    timeoutMsg: "the shell printed no prompt",
  });
  // A prompt longer than the pane's width is drawn over several rows.
  await browser.waitUntil(async () => (await screenLines(browser, within)).join("").includes(prompt), {
    timeout: 30_000,
    timeoutMsg: `the terminal never drew its prompt ${JSON.stringify(prompt)}`,
  });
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
    saveScreen(runFile("qm-terminals-failure.png"));
    throw new Error(`the terminal never showed the expected line; it showed:\n${(await screenLines(browser, within)).join("\n")}`);
  }
}

async function sttySize(browser: Browser, previous: string | null): Promise<string> {
  await typeLine(browser, "stty size");
  let found = "";
  await browser.waitUntil(
    async () => {
      const sizes = (await screenLines(browser)).filter((line) => /^\d+ \d+$/.test(line));
      found = sizes[sizes.length - 1] ?? "";
      return found !== "" && found !== previous;
    },
    { timeout: 30_000, timeoutMsg: "stty size did not answer with a new size" },
  );
  return found;
}

test("type a command, resize, restart and stop", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  // The Terminal tab starts the workspace's terminals when it is shown.
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await read(journey.app)).pid !== null, { timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await typeLine(browser, "echo $((6*7))");
  await waitForLine(browser, (line) => line === "42");

  // The program sees the size of the pane; half the width after a split.
  // First the view has told the back end its size (one drawn row a row).
  await browser.waitUntil(async () => (await read(journey.app)).rows === (await screenLines(browser)).length, {
    timeout: 30_000,
    timeoutMsg: "the back end never had the size the view draws",
  });
  const before = await sttySize(browser, null);
  const reported = await read(journey.app);
  expect(before).toBe(`${reported.rows} ${reported.cols}`);
  await browser.$("button=Split right").click();
  // The pane's new size reaches the program before it is asked: asked too
  // early, `stty size` would print the old size once and never again.
  await browser.waitUntil(async () => (await read(journey.app)).cols !== reported.cols, {
    timeout: 30_000,
    timeoutMsg: "the terminal was not resized after the split",
  });
  const after = await sttySize(browser, before);
  const [, colsBefore] = before.split(" ").map(Number);
  const [, colsAfter] = after.split(" ").map(Number);
  expect(colsAfter!).toBeLessThan(colsBefore!);
  const resized = await read(journey.app);
  expect(after).toBe(`${resized.rows} ${resized.cols}`);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Restart: a new program under the same terminal, which answers again.
  const oldPid = (await read(journey.app)).pid;
  await browser.$("button=Restart").click();
  await browser.waitUntil(
    async () => {
      const now = await read(journey.app);
      return now.pid !== null && now.pid !== oldPid && now.status !== "exited";
    },
    { timeout: 30_000 },
  );
  await typeLine(browser, "echo restarted-$((2+3))");
  await waitForLine(browser, (line) => line === "restarted-5");

  // Stop: the terminal stays, ended, and says so in words.
  await browser.$("button=Stop").click();
  await browser.waitUntil(async () => (await read(journey.app)).status === "exited", { timeout: 30_000 });
  const status = await browser.$("[aria-label='Terminal status']");
  await browser.waitUntil(async () => (await status.getText()).startsWith("Exited"), { timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("after a restart of the application the stored terminals are shown", async () => {
  const { browser } = journey.session;
  await journey.app.stop();
  journey.app = await startApp({ home: journey.app.home, env: agents.env });
  await openWindow(browser, journey.app);
  const tab = await browser.$("[role=tab][data-tab-id]");
  await tab.waitForDisplayed({ timeout: 30_000 });
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  // The stored terminal runs again, and the prompt its shell printed is drawn before any key is pressed.
  await browser.waitUntil(async () => (await read(journey.app)).pid !== null && (await read(journey.app)).status !== "exited", {
    timeout: 30_000,
  });
  await waitForPrompt(browser);
  await typeLine(browser, "echo back-$((40+2))");
  await waitForLine(browser, (line) => line === "back-42");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("a terminal view shown and left again leaves no window listener behind", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  // The window's "resize" listeners added from now on and not removed since.
  await browser.execute(() => {
    const live = ((window as unknown as { qmResize: Set<unknown> }).qmResize = new Set());
    const add = window.addEventListener;
    const remove = window.removeEventListener;
    window.addEventListener = function (this: Window, type: string, listener: unknown, options?: unknown) {
      if (type === "resize") live.add(listener);
      return add.call(this, type, listener as EventListener, options as AddEventListenerOptions);
    } as typeof add;
    window.removeEventListener = function (this: Window, type: string, listener: unknown, options?: unknown) {
      if (type === "resize") live.delete(listener);
      return remove.call(this, type, listener as EventListener, options as EventListenerOptions);
    } as typeof remove;
  });
  const liveListeners = () => browser.execute(() => (window as unknown as { qmResize: Set<unknown> }).qmResize.size);
  const showPage = async (page: string) => {
    await browser.$(`nav[aria-label=Pages] button[aria-label='${page}']`).click();
    await browser.$(".xterm").waitForExist({ reverse: page !== "Workspaces", timeout: 30_000 });
  };
  await showPage("Settings");
  const before = await liveListeners();
  for (let round = 0; round < 3; round++) {
    await showPage("Workspaces");
    await showPage("Settings");
  }
  expect(await liveListeners()).toBe(before);
  await showPage("Workspaces");
});

test("a paused workspace stays paused, also after a reload, until the user starts it", async () => {
  const { browser } = journey.session;
  const snapshot = () => journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  await browser.$("button=Pause workspace").click();
  const notice = "p*=The terminals of this workspace are paused";
  await browser.$(notice).waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await snapshot()).pausedWorkspaceIds.includes(workspaceId), { timeout: 30_000 });
  // The page asks for no start on its own: the workspace is still not running once the pause is done.
  await browser.$("button=Start workspace").waitForEnabled({ timeout: 30_000 });
  expect((await snapshot()).runningWorkspaceIds).not.toContain(workspaceId);

  // A page loaded afresh learns the pause from the back end and starts nothing.
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  await browser.$(notice).waitForDisplayed({ timeout: 30_000 });
  await browser.$("button=Start workspace").waitForEnabled({ timeout: 30_000 });
  expect((await snapshot()).runningWorkspaceIds).not.toContain(workspaceId);
  expect(await browser.$("[aria-label='Terminal status']").getText()).toBe("Paused");

  await browser.$("button=Start workspace").click();
  await browser.$("button=Pause workspace").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await read(journey.app)).pid !== null && (await read(journey.app)).status !== "exited", { timeout: 30_000 });
  expect((await snapshot()).pausedWorkspaceIds).toEqual([]);
  await waitForPrompt(browser);
});

test("the global terminal runs beside the workspace's", async () => {
  const { browser } = journey.session;
  const drawer = "section[aria-label='Global terminal']";
  await browser.$("button=Global terminal").click();
  await browser.$(drawer).waitForDisplayed();
  // The profile it would start from is shown before any is picked.
  expect(await browser.$(`${drawer} select`).getValue()).not.toBe("");
  await browser.$(`${drawer} select`).selectByAttribute("value", "bash");
  await browser.$(drawer).$("button=Start here").click();
  await browser.$(`${drawer} .xterm`).waitForDisplayed({ timeout: 30_000 });
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const global = (snapshot.terminals as { id: string; workspaceId: string }[]).find((t) => t.workspaceId === "global-terminal");
  expect(global).toBeDefined();
  await typeLine(browser, "echo global-$((3*3))", drawer);
  await waitForLine(browser, (line) => line === "global-9", drawer);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$(drawer).$("button=Stop").click();
  await browser.$(drawer).$("p*=No global terminal runs").waitForDisplayed({ timeout: 30_000 });
});

/** Opens the window on the first workspace afresh and shows its list of background terminals. */
async function openBackgroundList(browser: Browser) {
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId } });
  // A page at the same address would only move to its fragment: load it afresh.
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  const toggle = browser.$("button*=Background");
  await toggle.waitForDisplayed({ timeout: 30_000 });
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  return browser.$("section[aria-label='Background terminals']");
}

test("a terminal running in another workspace is listed and stopped from the background view", async () => {
  const { browser } = journey.session;
  const other = await makeWorkspace(journey.app, scratch, "beta");
  const otherTerminal = (other.tabs.find((tab) => tab.type === "terminal")!.terminals as { id: string }[])[0]!.id;
  await journey.app.invoke("phase_six_start_workspace", { request: { workspaceId: other.id } });
  await browser.waitUntil(async () => (await read(journey.app, otherTerminal)).pid !== null, { timeout: 30_000 });
  // The window shows the first workspace; the other one's terminal runs on behind it.
  const view = await openBackgroundList(browser);
  const row = view.$(`li[data-terminal-id="${otherTerminal}"]`);
  await row.waitForDisplayed({ timeout: 30_000 });
  expect(await row.getText()).toContain("Workspace work");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  expect(await structureViolations(browser)).toEqual([]);

  await row.$("button[aria-label^='Stop the terminal']").click();
  await browser.waitUntil(async () => (await read(journey.app, otherTerminal)).status === "exited", { timeout: 30_000 });
  await view.$("p*=No terminal runs outside this workspace").waitForDisplayed({ timeout: 30_000 });
  // The workspace in front kept its own terminal.
  expect((await read(journey.app)).status).not.toBe("exited");
});

const snapshot = () => journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });

/** The terminal ids of the Terminal tabs of a workspace, as stored. */
async function storedTerminalIds(id: string): Promise<string[]> {
  const workspace = (await snapshot()).workspaces.find((candidate) => candidate.id === id)!;
  return workspace.tabs.filter((tab) => tab.type === "terminal").flatMap((tab) => (tab.terminals as { id: string }[]).map((entry) => entry.id));
}

/** The status words the Terminal tab around `within` shows. */
const shownStatus = (browser: Browser, within: string) =>
  browser.execute(
    (root) => document.querySelector(root)?.closest(".terminal-tab")?.querySelector("[aria-label='Terminal status']")?.textContent?.trim() ?? "",
    within,
  ) as Promise<string>;

let newTerminal = "";

test("a new terminal tab shows its terminal at once", async () => {
  const { browser } = journey.session;
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  await browser.$(".xterm").waitForDisplayed({ timeout: 30_000 });
  const before = new Set(await storedTerminalIds(workspaceId));
  // The application's window's width: the terminal's bar takes two lines there.
  const size = await browser.getWindowSize();
  await browser.setWindowSize(1248, size.height);
  // Every height each terminal's pane is laid out at, from before the new one appears.
  await browser.execute(() => {
    const heights: Record<string, number[]> = {};
    (window as unknown as { __paneHeights: typeof heights }).__paneHeights = heights;
    const watched = new WeakSet<Element>();
    const sizes = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const id = entry.target.closest("section[data-terminal-id]")?.getAttribute("data-terminal-id") ?? "";
        (heights[id] ??= []).push(entry.contentRect.height);
      }
    });
    new MutationObserver(() => {
      for (const host of document.querySelectorAll("section[data-terminal-id] .host")) {
        if (!watched.has(host)) (watched.add(host), sizes.observe(host));
      }
    }).observe(document.body, { subtree: true, childList: true });
  });
  await browser.$("button=New terminal tab").click();
  await browser.waitUntil(async () => (await storedTerminalIds(workspaceId)).some((id) => !before.has(id)), {
    timeout: 30_000,
    timeoutMsg: "the new terminal tab was not stored",
  });
  newTerminal = (await storedTerminalIds(workspaceId)).find((id) => !before.has(id))!;
  const within = `section[data-terminal-id="${newTerminal}"]`;
  await browser.$(`${within} .xterm`).waitForDisplayed({ timeout: 30_000 });
  // The view read before the terminal had started: it shows the terminal once it runs, never "Exited".
  await browser.waitUntil(async () => (await read(journey.app, newTerminal)).pid !== null, { timeout: 30_000 });
  await typeLine(browser, "echo fresh-$((2*4))", within);
  await waitForLine(browser, (line) => line === "fresh-8", within);
  expect(await shownStatus(browser, within)).not.toMatch(/^Exited/);
  // Its pane kept the height it first had once the terminal started: the shell was not made to draw its prompt again.
  const heights = (await browser.execute(
    (id) => (window as unknown as { __paneHeights: Record<string, number[]> }).__paneHeights[id] ?? [],
    newTerminal,
  )) as number[];
  await browser.setWindowSize(size.width, size.height);
  expect([...new Set(heights.filter((height) => height > 0))]).toHaveLength(1);
  saveScreen(runFile("qm-terminals-new-tab.png"));
});

test("a flood of output ends at its last line and keeps the scrollback the preferences ask for", async () => {
  const { browser } = journey.session;
  const within = `section[data-terminal-id="${newTerminal}"]`;
  // 100,000 numbered lines of 100 bytes: 10 MB.
  const lines = 100_000;
  const filler = "x".repeat(85);
  writeFileSync(
    join(workspacePath, "flood.txt"),
    Array.from({ length: lines }, (_, index) => `flood ${String(index + 1).padStart(7, "0")} ${filler}\n`).join(""),
  );
  const scrollback = ((await snapshot()).preferences.terminal as { scrollback: number }).scrollback;
  expect(scrollback).toBeGreaterThan(2000);
  const started = Date.now();
  await typeLine(browser, "cat flood.txt; echo done-$((5*5))", within);
  // The back end has the whole output first; the view follows it to its end without a key or a scroll.
  await browser.waitUntil(async () => (await read(journey.app, newTerminal)).data.includes("\ndone-25"), {
    timeout: 120_000,
    timeoutMsg: "the back end never had the end of the flood",
  });
  await waitForLine(browser, (line) => line === "done-25", within);
  console.info(`the view drew the flood in ${Date.now() - started} ms`);
  saveScreen(runFile("qm-terminals-flood.png"));

  // The buffer holds the screen and the whole scrollback: its scroll area is that many rows high.
  const measured = (await browser.execute((root) => {
    const section = document.querySelector(root)!;
    const rows = section.querySelectorAll<HTMLElement>(".xterm-rows > div");
    const rowHeight = rows[0]!.getBoundingClientRect().height;
    const area = section.querySelector<HTMLElement>(".xterm-scroll-area")!.getBoundingClientRect().height;
    const viewport = section.querySelector<HTMLElement>(".xterm-viewport")!.clientHeight;
    return { held: (area - viewport) / rowHeight + rows.length, rows: rows.length };
  }, within)) as { held: number; rows: number };
  expect(Math.round(measured.held)).toBe(measured.rows + scrollback);

  // Its oldest line is a line of the flood, as many lines before the end as
  // the scrollback holds: the user turns the wheel up to it.
  await browser
    .action("wheel")
    .scroll({ origin: await browser.$(`${within} .xterm-screen`), deltaY: -10_000_000 })
    .perform();
  let top: string[] = [];
  let oldest = "";
  await browser
    .waitUntil(
      async () => {
        // A long line wraps: the top row may be the rest of one.
        top = await screenLines(browser, within);
        oldest = top.slice(0, 4).find((line) => /^flood \d{7} /.test(line)) ?? "";
        return oldest !== "";
      },
      { timeout: 30_000 },
    )
    .catch(() => {
      throw new Error(`the top of the scrollback shows no line of the flood:\n${top.join("\n")}`);
    });
  // A flood line takes as many rows as it wraps into; the screen's last two
  // rows are the word after the flood and the prompt. A gap in what was drawn
  // would put an older line at the top.
  const rowsPerLine = Math.ceil(`flood 0000000 ${filler}`.length / (await read(journey.app, newTerminal)).cols!);
  const expectedOldest = lines - (measured.rows + scrollback - 2) / rowsPerLine;
  expect(Math.abs(Number(oldest.slice(6, 13)) - expectedOldest)).toBeLessThanOrEqual(2);
});

test("the terminals of agent runs and run previews are listed by their place and open it", async () => {
  const { browser } = journey.session;
  const other = await makeWorkspace(journey.app, scratch, "gamma");
  const runOf = async (prompt: string) => {
    const task = ((await snapshot()).tasks as { prompt: string; runs: { id: string; status: string }[] }[]).find((candidate) => candidate.prompt === prompt);
    return task?.runs[0];
  };
  // A run that waits for its user keeps its terminal running.
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  await journey.app.invoke("phase_seven_create_task", { request: { workspaceId: other.id, prompt: "Answer the door", agents: ["claude"] } });
  let asking = "";
  await browser.waitUntil(
    async () => {
      asking = (await runOf("Answer the door"))?.id ?? "";
      return (
        asking !== "" &&
        (await snapshot()).terminals.some(
          (terminal) =>
            (terminal as { workspaceId: string; output: string }).workspaceId === `agent-run:${asking}` &&
            (terminal as { output: string }).output.includes("question"),
        )
      );
    },
    { timeout: 60_000, timeoutMsg: "the asking run's terminal never asked" },
  );
  // A finished run whose change is previewed in a terminal of its own.
  agents.set("claude", { FAKE_RUN_MODE: "exit" });
  await journey.app.invoke("phase_seven_create_task", { request: { workspaceId: other.id, prompt: "Paint the fence", agents: ["claude"] } });
  await browser.waitUntil(async () => (await runOf("Paint the fence"))?.status === "completed", {
    timeout: 60_000,
    timeoutMsg: "the second run never completed",
  });
  const painted = (await runOf("Paint the fence"))!.id;
  await journey.app.invoke("phase_seven_start_agent_run_preview", { request: { runId: painted, taskPrompt: "Paint the fence", changedPaths: [] } });

  // The window shows the first workspace; the runs belong to the other one.
  const view = await openBackgroundList(browser);
  const runRow = view.$(
    `li[data-terminal-id="${(await snapshot()).terminals.map((terminal) => terminal as { id: string; workspaceId: string }).find((terminal) => terminal.workspaceId === `agent-run:${asking}`)!.id}"]`,
  );
  await runRow.waitForDisplayed({ timeout: 30_000 });
  saveScreen(runFile("qm-terminals-background.png"));
  expect(await runRow.getText(), await runRow.getHTML()).toContain("Run of claude: Answer the door");
  const previewRow = view.$(
    `li[data-terminal-id="${(await snapshot()).terminals.map((terminal) => terminal as { id: string; workspaceId: string }).find((terminal) => terminal.workspaceId === `agent-run-preview:${painted}`)!.id}"]`,
  );
  expect(await previewRow.getText()).toContain("Preview of a run of claude: Paint the fence");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Open takes the user to the run's task in its workspace.
  await runRow.$("button=Open").click();
  await browser.$(".task").$("h2=Answer the door").waitForDisplayed({ timeout: 30_000 });
  await browser.$(`aside[aria-label="Projects and workspaces"] [aria-current=true][data-row-id="${other.id}"]`).waitForExist({ timeout: 30_000 });

  // The preview's Open shows its terminal in the tab of its own.
  const again = await openBackgroundList(browser);
  const previewTerminal = (await snapshot()).terminals
    .map((terminal) => terminal as { id: string; workspaceId: string })
    .find((terminal) => terminal.workspaceId === `agent-run-preview:${painted}`)!.id;
  await again.$(`li[data-terminal-id="${previewTerminal}"]`).$("button=Open").click();
  await browser.$("[data-preview-task] .xterm").waitForDisplayed({ timeout: 30_000 });
});

/** The stored Terminal tab of a workspace. */
/** Adds a terminal of `profile` to the Terminal tab in front, once its button takes clicks. */
async function addTerminal(browser: Browser, profile: string) {
  const add = browser.$("button=Add terminal");
  await add.waitForEnabled({ timeout: 30_000 });
  await add.click();
  const adding = browser.$("form[aria-label='Add a terminal']");
  await adding.$("select").selectByAttribute("value", profile);
  await pressByKeyboard(browser, "form[aria-label='Add a terminal'] button[type=submit]");
}

async function storedTerminalTab(id: string) {
  const workspace = (await snapshot()).workspaces.find((candidate) => candidate.id === id)!;
  return workspace.tabs.find((tab) => tab.type === "terminal")! as unknown as {
    id: string;
    name: string;
    layout: string;
    activeTerminalId: string;
    terminals: { id: string; name: string; kind: string; nameSource?: string }[];
    sizes?: { columns: number[]; rows: number[] };
  };
}

/**
 * Clicks a terminal until its tab stores it as the active one: a click lands
 * where the terminal is drawn at that moment, and a banner that appears just
 * then (another terminal's exit) can move it.
 */
async function activateTerminal(browser: Browser, workspaceId: string, terminalId: string) {
  await browser.waitUntil(
    async () => {
      if ((await storedTerminalTab(workspaceId)).activeTerminalId === terminalId) return true;
      await browser
        .$(`section[data-terminal-id="${terminalId}"] .xterm`)
        .click()
        .catch(() => {});
      return false;
    },
    { timeout: 30_000, interval: 1000, timeoutMsg: `terminal ${terminalId} did not become the tab's active one` },
  );
}

/** The share of the terminal area's height each terminal's cell takes, top to bottom. */
const cellHeights = (browser: Browser) =>
  browser.execute(() => {
    const grid = document.querySelector<HTMLElement>("main .terminal-tab .grid")!;
    const cells = [...grid.querySelectorAll<HTMLElement>(":scope > .cell")].map((cell) => cell.getBoundingClientRect());
    const whole = grid.getBoundingClientRect();
    return cells.map((cell) => ({ top: cell.top - whole.top, share: cell.height / whole.height }));
  }) as Promise<{ top: number; share: number }[]>;

test("a second terminal, stacked, resized and renamed, comes back the same after a restart", async () => {
  const { browser } = journey.session;
  const delta = await makeWorkspace(journey.app, scratch, "delta");
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId: delta.id } });
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  const first = (await storedTerminalTab(delta.id)).terminals[0]!.id;
  await browser.$(`section[data-terminal-id="${first}"] .xterm`).waitForDisplayed({ timeout: 30_000 });

  // Add a second terminal: the button takes clicks once the profiles it
  // offers are loaded, which a loaded machine may not have done yet. The
  // bar wraps again when the terminal's state arrives (its status, Restart
  // and Stop), and a click aimed just before that lands beside the button.
  await browser.waitUntil(async () => ["Running", "Waiting for input"].includes(await shownStatus(browser, `section[data-terminal-id="${first}"]`)), {
    timeout: 30_000,
    timeoutMsg: "the first terminal was not shown running",
  });
  await addTerminal(browser, "bash");
  await browser.waitUntil(async () => (await storedTerminalTab(delta.id)).terminals.length === 2, {
    timeout: 30_000,
    timeoutMsg: "the second terminal was not stored",
  });
  const second = (await storedTerminalTab(delta.id)).terminals[1]!.id;
  // Both are drawn at once, each with its own running program; the added one has the keyboard.
  await browser.$(`section[data-terminal-id="${second}"] .xterm`).waitForDisplayed({ timeout: 30_000 });
  await focusGoesTo(browser, `section[data-terminal-id="${second}"] .xterm-helper-textarea`);
  await browser.waitUntil(async () => (await read(journey.app, second)).pid !== null, { timeout: 30_000 });

  // Stack them.
  await browser.$("label=Layout").$("select").selectByAttribute("value", "split-vertical");
  await browser.waitUntil(async () => (await storedTerminalTab(delta.id)).layout === "split-vertical", { timeout: 30_000 });
  await browser.waitUntil(
    async () => {
      const cells = await cellHeights(browser);
      return cells.length === 2 && cells[1]!.top > cells[0]!.top;
    },
    { timeout: 30_000, timeoutMsg: "the terminals were not drawn one above the other" },
  );

  // Drag the divider down to about three quarters of the height.
  const divider = browser.$("[role=separator][aria-label='Resize rows 1 and 2']");
  const grid = await browser.$("main .terminal-tab .grid").getSize();
  await browser
    .action("pointer")
    .move({ origin: divider })
    .down()
    .move({ origin: "pointer", x: 0, y: Math.round(grid.height / 4) })
    .up()
    .perform();
  await browser.waitUntil(async () => ((await storedTerminalTab(delta.id)).sizes?.rows[0] ?? 0) > 0.65, {
    timeout: 30_000,
    timeoutMsg: "the dragged sizes were not stored",
  });
  // And one step back up with the keyboard.
  const dragged = (await storedTerminalTab(delta.id)).sizes!.rows[0]!;
  await divider.click();
  await browser.keys("ArrowUp");
  await browser.waitUntil(async () => Math.abs((await storedTerminalTab(delta.id)).sizes!.rows[0]! - (dragged - 0.05)) < 0.01, {
    timeout: 30_000,
    timeoutMsg: "the arrow key did not move the divider",
  });
  const sizes = (await storedTerminalTab(delta.id)).sizes!;
  expect(sizes.columns).toEqual([1]);

  // Rename the tab and the second terminal.
  await activateTerminal(browser, delta.id, second!);
  await browser.$("button=Configure").click();
  const form = browser.$("form[aria-label='Configure the tab and its terminal']");
  await form.$("label=Tab name").$("input").setValue("Servers");
  await form.$("label=Terminal name").$("input").setValue("api");
  await pressByKeyboard(browser, "form[aria-label='Configure the tab and its terminal'] button[type=submit]");
  // The form is gone with the focus it had: the terminal it changed has it.
  await focusGoesTo(browser, `section[data-terminal-id="${second}"] .xterm-helper-textarea`);
  await browser.waitUntil(
    async () => {
      const tab = await storedTerminalTab(delta.id);
      return tab.name === "Servers" && tab.terminals[1]!.name === "api";
    },
    { timeout: 30_000, timeoutMsg: "the names were not stored" },
  );
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  saveScreen(runFile("qm-terminals-stacked.png"));

  // After a restart of the application the tab is drawn as it was left.
  await journey.app.stop();
  journey.app = await startApp({ home: journey.app.home, env: agents.env });
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  await browser.$(`section[data-terminal-id="${second}"] .xterm`).waitForDisplayed({ timeout: 30_000 });
  await browser.$(`section[data-terminal-id="${first}"] .xterm`).waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$("label=Layout").$("select").getValue()).toBe("split-vertical");
  await browser.$(`button[role=tab][data-tab-id="${delta.tabs[0]!.id}"]`).$("span=Servers").waitForDisplayed({ timeout: 30_000 });
  await browser.$(`[data-cell-terminal-id="${second}"]`).$("div=api").waitForDisplayed({ timeout: 30_000 });
  expect(await divider.getAttribute("aria-valuenow")).toBe(String(Math.round(sizes.rows[0]! * 100)));
  const cells = await cellHeights(browser);
  // The divider's 4 px are not part of either share.
  expect(Math.abs(cells[0]!.share - sizes.rows[0]!)).toBeLessThan(0.03);

  // Both terminals run and take input.
  for (const [id, word] of [
    [first, "upper"],
    [second, "lower"],
  ] as const) {
    const within = `section[data-terminal-id="${id}"]`;
    await browser.waitUntil(async () => (await read(journey.app, id)).pid !== null, { timeout: 30_000 });
    await waitForPrompt(browser, id, within);
    await typeLine(browser, `echo ${word}-$((3+4))`, within);
    await waitForLine(browser, (line) => line === `${word}-7`, within);
  }
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("a terminal started again as an agent with its model and permission mode, and another removed", async () => {
  const { browser } = journey.session;
  const delta = (await snapshot()).workspaces.find((candidate) => candidate.path.endsWith("/delta/work"))!;
  const [first, second] = (await storedTerminalTab(delta.id)).terminals.map((entry) => entry.id);
  await activateTerminal(browser, delta.id, second!);

  await browser.$("button=Configure").click();
  const form = browser.$("form[aria-label='Configure the tab and its terminal']");
  await form.$("label=Profile").$("select").selectByAttribute("value", "codex");
  await form.$("label=Model").$("input").setValue("fake-model");
  await form.$("label=Permission mode").$("select").selectByAttribute("value", "yolo");
  await form.$("button=Save").click();
  await browser.waitUntil(
    async () => {
      const entry = (await storedTerminalTab(delta.id)).terminals[1] as { kind: string; model?: string; permissionMode?: string; name: string };
      return entry.kind === "codex" && entry.model === "fake-model" && entry.permissionMode === "yolo" && entry.name === "api";
    },
    { timeout: 30_000, timeoutMsg: "the new settings were not stored" },
  );
  // The back end started the terminal again with them.
  await browser.waitUntil(
    async () => {
      const running = (await snapshot()).terminals.find((terminal) => (terminal as { id: string }).id === second) as
        { kind: string; model?: string; permissionMode?: string } | undefined;
      return running?.kind === "codex" && running.model === "fake-model" && running.permissionMode === "yolo";
    },
    { timeout: 30_000, timeoutMsg: "the terminal was not started again as the agent" },
  );

  // Remove the first terminal: it leaves the tab and no longer runs.
  await activateTerminal(browser, delta.id, first!);
  await browser.$("button=Configure").click();
  await browser.$("form[aria-label='Configure the tab and its terminal']").$("button=Remove terminal").click();
  await browser.waitUntil(async () => (await storedTerminalTab(delta.id)).terminals.length === 1, { timeout: 30_000 });
  await browser.waitUntil(async () => !(await snapshot()).terminals.some((terminal) => (terminal as { id: string }).id === first), {
    timeout: 30_000,
    timeoutMsg: "the removed terminal still runs",
  });
  await browser.$(`section[data-terminal-id="${first}"]`).waitForExist({ reverse: true, timeout: 30_000 });
  expect((await storedTerminalTab(delta.id)).activeTerminalId).toBe(second);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

/**
 * Waits for the first prompt of a terminal's zsh and expects no line above
 * it that holds only zsh's partial-line mark ("%", "#" for root): drawn for
 * a width other than the pane's, the mark's padding wraps and the mark stays.
 */
async function expectNoStrayMark(browser: Browser, id: string) {
  const within = `section[data-terminal-id="${id}"]`;
  await browser.$(`${within} .xterm`).waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await read(journey.app, id)).pid !== null, { timeout: 30_000 });
  await waitForPrompt(browser, id, within);
  const lines = await screenLines(browser, within);
  expect(
    lines.filter((line) => /^[%#]$/.test(line.trim())),
    lines.join("\n"),
  ).toEqual([]);
  // It started at the size its view draws.
  expect((await read(journey.app, id)).rows).toBe(lines.length);
}

/** A new workspace of one `profile` terminal, new tabs of that profile too, and the window opened on it afresh. */
async function openNewWorkspace(browser: Browser, name: string, profile: string) {
  await setTerminalPreferences(journey.app, { defaultProfileId: profile });
  const workspace = await makeWorkspace(journey.app, scratch, name, [profile]);
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId: workspace.id } });
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  return workspace;
}

test("zsh draws its first prompt for the pane it starts in, in a new workspace and in a new pane", async () => {
  const { browser } = journey.session;
  const epsilon = await openNewWorkspace(browser, "epsilon", "zsh");
  await expectNoStrayMark(browser, (await storedTerminalIds(epsilon.id))[0]!);

  // A pane split off to the right, and a terminal tab in it: half the width.
  const before = new Set(await storedTerminalIds(epsilon.id));
  await browser.$("button=Split right").click();
  await browser.$("button=New terminal tab").click();
  await browser.waitUntil(async () => (await storedTerminalIds(epsilon.id)).some((id) => !before.has(id)), {
    timeout: 30_000,
    timeoutMsg: "the new pane's terminal tab was not stored",
  });
  await expectNoStrayMark(
    browser,
    (await storedTerminalIds(epsilon.id)).find((id) => !before.has(id))!,
  );
  saveScreen(runFile("qm-terminals-new-pane.png"));
});

test("after a restart a zsh of a split tab behind another starts below its replayed prompt, unmarked", async () => {
  const { browser } = journey.session;
  const zeta = await openNewWorkspace(browser, "zeta", "bash");
  await browser.$("main .xterm").waitForDisplayed({ timeout: 30_000 });

  // A second tab with a bash, and a zsh added beside it: the only zsh of the
  // workspace, so its screen is replayed after a restart.
  const tabOf = async () =>
    (await snapshot()).workspaces.find((w) => w.id === zeta.id)!.tabs[1] as unknown as { id: string; layout: string; terminals: { id: string }[] };
  await browser.$("button=New terminal tab").click();
  await browser.waitUntil(async () => (await snapshot()).workspaces.find((w) => w.id === zeta.id)!.tabs.length === 2, { timeout: 30_000 });
  const splitTab = await tabOf();
  const bash = splitTab.terminals[0]!.id;
  await browser.$(`section[data-terminal-id="${bash}"] .xterm`).waitForDisplayed({ timeout: 30_000 });
  const tabTitle = browser.$(`button[role=tab][data-tab-id="${splitTab.id}"]`);
  await browser.waitUntil(async () => ["Running", "Waiting for input"].includes(await shownStatus(browser, `section[data-terminal-id="${bash}"]`)), {
    timeout: 30_000,
  });
  const titleBefore = await tabTitle.getText();
  await addTerminal(browser, "zsh");
  await browser.waitUntil(async () => (await tabOf()).terminals.length === 2, { timeout: 30_000 });
  const zsh = (await tabOf()).terminals[1]!.id;
  // The tab keeps its title.
  expect(await tabTitle.getText()).toBe(titleBefore);
  await expectNoStrayMark(browser, zsh);
  await browser.$("label=Layout").$("select").selectByAttribute("value", "split-horizontal");
  await browser.waitUntil(async () => (await tabOf()).layout === "split-horizontal", { timeout: 30_000 });

  // The first tab in front: the split tab is behind it when the application starts again.
  await browser.$(`button[role=tab][data-tab-id="${zeta.tabs[0]!.id}"]`).click();
  await browser.waitUntil(async () => (await snapshot()).workspaces.find((w) => w.id === zeta.id)!.activeTabId === zeta.tabs[0]!.id, {
    timeout: 30_000,
  });
  await journey.app.stop();
  journey.app = await startApp({ home: journey.app.home, env: agents.env });
  await browser.url("about:blank");
  await openWindow(browser, journey.app);
  await browser.$("main .xterm").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await read(journey.app, zsh)).pid !== null, { timeout: 30_000 });

  // Opened now: the replayed screen ends at the old prompt, and the new
  // shell's prompt is on the next line, neither marked as a partial line.
  await tabTitle.click();
  const within = `section[data-terminal-id="${zsh}"]`;
  await browser.$(`${within} .xterm`).waitForDisplayed({ timeout: 30_000 });
  await waitForPrompt(browser, zsh, within);
  const lines = (await screenLines(browser, within)).filter((line) => line.trim() !== "");
  expect(lines.length, lines.join("\n")).toBeGreaterThanOrEqual(2);
  expect(
    lines.filter((line) => /^[%#]$/.test(line.trim()) || /[%#] [%#]$/.test(line)),
    lines.join("\n"),
  ).toEqual([]);
  expect(await tabTitle.getText()).toBe(titleBefore);
  saveScreen(runFile("qm-terminals-restored-split.png"));
});
