// A user starts agents on a workspace from the window, follows their runs,
// reviews and applies one, replies, hibernates and resumes, cancels, and
// reads a failed run's error as an error.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { AgentTask } from "../../src/runs/api";
import { fakeAgents, SESSIONS, type FakeAgents } from "./fake_agents";
import {
  makeRepository,
  makeWorkspace,
  openWindow,
  pageSettled,
  runFile,
  saveScreen,
  seriousAccessibilityViolations,
  startApp,
  startWithAgentWorkspace,
  focusGoesTo,
  pressByKeyboard,
  waitForText,
  type App,
  type Browser,
  type BrowserSession,
} from "./harness";

let app: App;
let session: BrowserSession;
let agents: FakeAgents;
let repository: string;
const scratch = mkdtempSync(join(tmpdir(), "qm-runs-"));

beforeAll(async () => {
  ({ app, session, agents, repository } = await startWithAgentWorkspace(scratch));
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

const tasks = async () => (await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[];
const newestTask = async () => (await tasks()).sort((a, b) => b.createdAt.localeCompare(a.createdAt))[0]!;

async function noViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

/** Ticks the agents whose names are given and no other: the form opens with the agents ticked when it was last open. */
async function tickAgents(form: ReturnType<Browser["$"]>, agentNames: string[]) {
  for (const label of await form.$$(".agent label.check")) {
    const text = await label.getText();
    const wanted = agentNames.some((name) => text.includes(name));
    const box = await label.$("input");
    if ((await box.isSelected()) !== wanted) await box.click();
  }
}

/** Starts a task from the form with the agents whose names are given. */
async function startTask(browser: Browser, prompt: string, agentNames: string[]) {
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  await tickAgents(form, agentNames);
  await form.$("textarea").setValue(prompt);
  await form.$("button[type=submit]").click();
  await form.waitForDisplayed({ reverse: true });
  await browser.$(".task").$(`h2=${prompt}`).waitForDisplayed();
}

async function runTab(browser: Browser, agent: string) {
  const tab = await browser.$("[role=tablist][aria-label='Runs of the task']").$(`button*=${agent}`);
  await tab.click();
  return tab;
}

const statusOfShownRun = async (browser: Browser) => browser.$(".run header [role=status]").getText();

test("ticking an agent moves nothing in the form, even when its models arrive late", async () => {
  const { browser } = session;
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  // Places within the form, whatever the driver scrolls to reach a control.
  const places = () =>
    browser.execute(() => {
      const form = document.querySelector("[role=dialog] form")!.getBoundingClientRect().top;
      const top = (selector: string) => Math.round(document.querySelector(selector)!.getBoundingClientRect().top - form);
      return { fullAccess: top("[role=dialog] input[value=yolo]"), prompt: top("[role=dialog] textarea") };
    });
  const before = await places();
  await tickAgents(form, ["Claude", "Codex"]);
  // The fake agents cannot list their models: the notes settle once the listing gave up.
  await browser.waitUntil(async () => {
    const notes = await form.$$(".model-note").map((note) => note.getProperty("textContent"));
    return notes.length >= 2 && !notes.includes("Loading the models…");
  });
  expect(await places()).toEqual(before);
  saveScreen(runFile("qm-runs-new-task-notes.png"));
  // Each note is shown whole, wrapped: nothing of it is cut off.
  const cut = await browser.execute(() =>
    Array.from(
      document.querySelectorAll<HTMLElement>("[role=dialog] .model-note"),
      (note) => note.scrollWidth > note.clientWidth || note.scrollHeight > note.clientHeight,
    ),
  );
  expect(cut).toEqual(cut.map(() => false));
  expect(await form.$$(".model-note")[0]!.getText()).toMatch(/model catalog could not be loaded\.[\s\S]*\.$/);
  await noViolations(browser);
  await browser.keys("Escape");
  await form.waitForDisplayed({ reverse: true });

  // Opened again, the form has the same agents ticked.
  await browser.keys(["Control", "n"]);
  await form.waitForDisplayed();
  const ticked = async () => {
    const names: string[] = [];
    for (const label of await form.$$(".agent label.check")) if (await label.$("input").isSelected()) names.push(await label.getText());
    return names;
  };
  await browser.waitUntil(async () => (await ticked()).length === 2, { timeoutMsg: "the agents ticked before were not ticked again" });
  expect((await ticked()).map((name) => name.split(" ")[0]).sort()).toEqual(["Claude", "Codex"]);
  await browser.keys("Escape");
  await form.waitForDisplayed({ reverse: true });
});

test("two agents run a task; one run is reviewed, its diff opened and its change applied", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl"), FAKE_RUN_WRITE: "greet.txt" });
  agents.set("codex", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "codex_exec.jsonl") });
  await browser.keys(["Control", "n"]);
  await browser.$("[role=dialog][aria-label='New task']").waitForDisplayed();
  await noViolations(browser);
  // Full access warns before anything starts.
  await browser.$("input[value=yolo]").click();
  expect(await browser.$("[role=dialog] .warning").getText()).toMatch(/without asking/);
  await browser.$("input[value=standard]").click();
  await browser.keys("Escape");
  await browser.$("[role=dialog][aria-label='New task']").waitForDisplayed({ reverse: true });

  await startTask(browser, "Greet the customers", ["Claude", "Codex"]);
  const task = await newestTask();
  expect(task.runs.map((run) => run.agent).sort()).toEqual(["claude", "codex"]);

  // Both runs' events arrive: Claude's message and its folded failed command, Codex's reasoning.
  await runTab(browser, "claude");
  await browser.$(".events*=I'll fix the greeting first.").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  const failedTool = await browser.$(".events details.failed");
  expect(await failedTool.$("summary").getProperty("textContent")).toContain("[redacted]");
  await noViolations(browser);
  await runTab(browser, "codex");
  await browser.$(".events*=Checking the failing test").waitForDisplayed({ timeout: 30_000 });
  // A dropped stream that the agent retries is shown as a retry; its reported failure as an error.
  expect(await browser.$(".events .retry").getText()).toContain("Agent reconnecting 1/5");
  expect(await browser.$(".events .retry").getText()).toContain("stream disconnected");
  expect(await browser.$(".events .error").getText()).toContain("usage limit");
  await noViolations(browser);

  // Raw output on demand.
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Raw output").click();
  await browser.$(".raw*=thread.started").waitForDisplayed();
  // The views by keyboard: the arrows, Home and End choose a view and keep
  // the focus on the tabs; the list is one stop, so a long output that
  // scrolls is the next stop after it.
  const chosenView = () =>
    browser.execute(() => {
      const chosen = document.querySelector("[role=tablist][aria-label='Run views'] [aria-selected=true]");
      return `${chosen?.textContent?.trim()}${chosen === document.activeElement ? " (focused)" : ""}`;
    });
  await browser.execute(() => (document.querySelector("[role=tablist][aria-label='Run views'] [aria-selected=true]") as HTMLElement).focus());
  for (const [key, view] of [
    ["ArrowLeft", "Events"],
    ["End", "Review and apply"],
    ["ArrowRight", "Events"],
    ["Home", "Events"],
    ["ArrowRight", "Raw output"],
  ] as const) {
    await browser.keys(key);
    await browser.waitUntil(async () => (await chosenView()) === `${view} (focused)`, { timeoutMsg: `${key} did not choose ${view}: ${await chosenView()}` });
  }
  await browser.$(".raw*=thread.started").waitForDisplayed();
  await browser.keys("Tab");
  expect(await browser.execute(() => document.activeElement?.getAttribute("aria-label"))).toBe("Raw output");

  // Review Claude's run: the file with its counts, its diff, and the apply.
  await runTab(browser, "claude");
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Review and apply").click();
  const file = await browser.$("ul[aria-label='Changed files']").$("button*=greet.txt");
  await file.waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$("ul[aria-label='Changed files'] li").getText()).toMatch(/added\s+\+3\s+−0/);
  await file.click();
  await browser.$(".cm-mergeView").waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$(".cm-mergeView").getText()).toContain("three");
  await noViolations(browser);
  // Without passing checks the apply is refused in the review's words, with the checks at hand (and the focus on them).
  const focusedText = () => browser.execute(() => (document.activeElement as HTMLElement | null)?.innerText ?? "");
  await browser.execute((button) => (button as unknown as HTMLElement).focus(), await browser.$("button=Apply"));
  await browser.keys("Enter");
  const needsChecks = await browser.$("section[aria-label=Apply] [role=alert]");
  await needsChecks.waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await focusedText()) === "Run the checks");
  expect(await needsChecks.getText()).toContain("it needs passing checks of its current changes first");
  expect(await needsChecks.getText()).not.toMatch(/Foundry|evidence/);
  expect(await needsChecks.$("button=Run the checks").isExisting()).toBe(true);
  // The repository has no checks to run: the review says so, and what to do instead.
  await needsChecks.$("button=Run the checks").click();
  const noChecks = await needsChecks.$(".no-checks");
  await noChecks.waitForDisplayed({ timeout: 30_000 });
  expect(await noChecks.getText()).toContain("No supported project checks were discovered");
  expect(await noChecks.getText()).toContain("“Apply without passing checks”");
  await noViolations(browser);
  // The Git panel, open beside the review, shows the applied file without a Refresh.
  await browser.$("button=Git").click();
  await browser.$("aside[aria-label=Git] section[aria-label='Unstaged changes']").waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$("aside[aria-label=Git] button[aria-label='Stage greet.txt']").isExisting()).toBe(false);
  await browser.$("label*=Apply without passing checks").$("input").click();
  // Applied by the keyboard, the button goes with the applied run: the outcome has the focus.
  await browser.execute((button) => (button as unknown as HTMLElement).focus(), await browser.$("button=Apply"));
  await browser.keys("Enter");
  await browser.$(".outcome").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(() => browser.execute(() => document.activeElement?.classList.contains("outcome") ?? false));
  expect(await browser.$(".outcome").getText()).toMatch(/applied/);
  expect(readFileSync(join(repository, "greet.txt"), "utf8")).toBe("one\ntwo\nthree\n");
  await browser.$("aside[aria-label=Git] button[aria-label='Stage greet.txt']").waitForDisplayed({ timeout: 10_000 });
  await browser.$("button=Git").click();
  await browser.$(".review").$(".refusal*=already applied").waitForDisplayed();

  // The run's files.
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Files").click();
  await browser.$("ul[aria-label='Files of the run']").$("button*=greet.txt").click();
  await browser.$(".content*=three").waitForDisplayed();
  await noViolations(browser);
});

test("a finished run takes a reply and works again", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "exit" });
  await startTask(browser, "Tidy the readme", ["Claude"]);
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  const started = async () => (await browser.$(".events").$$("p.diagnostic*=claude run started")).length;
  expect(await started()).toBe(1);
  await browser.$("input[placeholder='Reply to the agent']").setValue("Also fix the typo");
  await browser.$("button=Send").click();
  await browser.waitUntil(async () => (await started()) === 2, { timeout: 30_000 });
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  // A state that refuses an action says why instead of calling it.
  await browser.$("button=Resume").click();
  expect(await browser.$(".run .refusal").getText()).toBe("Only a hibernated run can be resumed.");
  await noViolations(browser);
});

test("a reply to a finished run shows each turn apart, beginning with the reply", async () => {
  const { browser } = session;
  // The agent started again prints the same session: its items carry the first turn's ids.
  // It answers at once: the reply is placed by its History time, which is
  // taken before the agent starts again.
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl") });
  await startTask(browser, "Greet them all", ["Claude"]);
  const events = browser.$(".events");
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed") && (await events.$$("p.turn").length) === 1, {
    timeout: 30_000,
  });
  await browser.$("input[placeholder='Reply to the agent']").setValue("Now say goodbye");
  await browser.$("button=Send").click();
  const messages = () => events.$$("article.message").map((message) => message.getText());
  await browser.waitUntil(async () => (await events.$$("p.turn").length) === 2 && (await messages()).length === 3, { timeout: 30_000 });
  const said = await messages();
  expect(said[0]).toMatch(/^Agent\s+I'll fix the greeting first\.$/);
  expect(said[1]).toMatch(/^You\s+Now say goodbye$/);
  expect(said[2]).toMatch(/^Agent\s+I'll fix the greeting first\.$/);
  // Each turn lists its own files and one usage line, in the order they came;
  // the program's own first line opens each of its starts.
  expect(await events.$$(".files").length).toBe(4);
  const order = await events.$$(":scope > *").map((entry) => entry.getAttribute("class"));
  const turn = ["diagnostic", "message", "files", "tool", "files", "usage", "turn"];
  expect(order.map((name) => name?.split(" ")[0])).toEqual([...turn, "message", ...turn]);
  await noViolations(browser);
});

test("a stored output of megabytes is drawn a screen at a time, its oldest and newest bytes reachable and copyable; its events take the keyboard", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl") });
  await startTask(browser, "Print a long log", ["Claude"]);
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  const runId = (await newestTask()).runs[0]!.id;
  // As a long session leaves it: 3 MB more of output in 60 chunks of 50 KB,
  // lines of every length among them (some many screens wide), the last line
  // of its own, and 300 events more.
  const sql = (query: string) => execFileSync("sqlite3", [join(app.dataDir, "quillmarrow.sqlite"), query], { encoding: "utf8", maxBuffer: 1 << 26 });
  sql(`WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 60),
         base(n) AS (SELECT IFNULL(max(sequence), 0) FROM run_output WHERE run_id = '${runId}')
       INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text)
       SELECT printf('long-%d', i), '${runId}', n + i, '2024-01-01T00:00:00.000Z', CASE WHEN i % 7 = 3 THEN 'stderr' ELSE 'stdout' END,
              substr(replace(hex(zeroblob(1600)), '00', printf('chunk %02d compiling crate ... done', i) || CASE WHEN i % 2 = 0 THEN char(10) ELSE ' ' END), 1, 50000) ||
              CASE WHEN i = 60 THEN char(10) || 'NEWEST last line of the log' || char(10) ELSE '' END
       FROM c, base;
       WITH RECURSIVE e(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM e WHERE i < 300),
         base(n) AS (SELECT IFNULL(max(sequence), 0) FROM agent_run_events WHERE run_id = '${runId}')
       INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, text, payload_json)
       SELECT printf('long-e-%d', i), '${runId}', n + i, '2024-01-01T00:00:00.000Z', 'assistant-message', printf('m-%d', i), 'turn-long',
              'assistant', printf('Step %d is done.', i), '{}' FROM e, base;`);
  const stored = sql(`SELECT group_concat(CASE stream WHEN 'stdout' THEN text ELSE '[' || stream || '] ' || text END, '')
                      FROM (SELECT stream, text FROM run_output WHERE run_id = '${runId}' ORDER BY sequence)`).replace(/\n$/, "");
  expect(stored.length).toBeGreaterThan(3_000_000);

  // The page reads the stored rows when it shows the run again, in pages;
  // the replies sent to the run are read from History once, not once a page.
  await browser.refresh();
  await pageSettled(browser);
  await browser.$(".events*=Step 300 is done.").waitForDisplayed({ timeout: 30_000 });
  const historyReads = () =>
    browser.execute(() => performance.getEntriesByType("resource").filter((entry) => entry.name.includes("/ipc/phase_ten_list_blackbox_timeline")).length);
  expect(await historyReads()).toBe(1);
  await browser.$(".task").$("h2=Print a long log").waitForDisplayed({ timeout: 30_000 });
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Raw output").click();
  const raw = browser.$("pre[aria-label='Raw output']");
  await browser.waitUntil(() => raw.getProperty("textContent").then((text) => String(text).includes("NEWEST last line of the log")), {
    timeout: 30_000,
    timeoutMsg: "the newest line is not shown",
  });
  // Only the rows about the screen are in the page, never the megabytes.
  const inPage = () =>
    browser.execute(() => ({ text: document.querySelector("pre.raw")!.textContent!.length, elements: document.querySelectorAll("pre.raw *").length }));
  const atNewest = await inPage();
  expect(atNewest.text).toBeLessThan(60_000);
  expect(atNewest.elements).toBeLessThan(12);

  // The oldest byte, by keyboard: the output is the next stop after the views, and Home scrolls it to its start.
  await browser.execute(() => (document.querySelector("[role=tablist][aria-label='Run views'] [aria-selected=true]") as HTMLElement).focus());
  await browser.keys("Tab");
  expect(await browser.execute(() => document.activeElement?.getAttribute("aria-label"))).toBe("Raw output");
  await browser.keys(["Control", "Home"]);
  await browser.waitUntil(() => raw.getProperty("textContent").then((text) => String(text).startsWith(stored.slice(0, 200))), {
    timeout: 30_000,
    timeoutMsg: "the oldest line is not shown at the start",
  });
  const oldest = await browser.execute(() => {
    const view = document.querySelector("pre.raw")!.getBoundingClientRect();
    const line = document.querySelector("pre.raw .rows")!.getBoundingClientRect();
    return line.top >= view.top && line.top < view.bottom;
  });
  expect(oldest).toBe(true);
  const atOldest = await inPage();
  expect(atOldest.text).toBeLessThan(60_000);
  expect(atOldest.elements).toBeLessThan(12);
  // Every byte is copied. The system's clipboard cannot be read from the
  // test's browser: the page's clipboard is watched for what it is given.
  await browser.execute(() => {
    const given = ((window as unknown as { __copied: string[] }).__copied = [] as string[]);
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        write: async (items: ClipboardItem[]) => given.push(await (await items[0]!.getType("text/plain")).text()),
        writeText: async (text: string) => void given.push(text),
      },
    });
  });
  await browser.$("button=Copy all").click();
  await browser.$(".toast*=The whole output was copied").waitForDisplayed({ timeout: 30_000 });
  const copied = await browser.execute(() => (window as unknown as { __copied: string[] }).__copied);
  expect(copied).toHaveLength(1);
  expect(copied[0]!.length).toBe(stored.length);
  expect(copied[0] === stored).toBe(true);
  // Ctrl+A in the view selects what "Copy all" copies, not only the rows drawn, and says so.
  await browser.execute(() => (document.querySelector("pre.raw") as HTMLElement).focus());
  await browser.keys(["Control", "a"]);
  await browser.$(".raw-tools").$("span*=All the kept output is selected").waitForDisplayed({ timeout: 30_000 });
  const selectedCopy = await browser.execute(() => {
    const data = new DataTransfer();
    document.querySelector("pre.raw")!.dispatchEvent(new ClipboardEvent("copy", { clipboardData: data, bubbles: true, cancelable: true }));
    return data.getData("text/plain");
  });
  expect(selectedCopy.length).toBe(stored.length);
  expect(selectedCopy === stored).toBe(true);

  // The events of the stored run: a long list the keyboard reaches and scrolls.
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Events").click();
  await browser.$(".events*=Step 300 is done.").waitForDisplayed({ timeout: 30_000 });
  await browser.execute(() => (document.querySelector("[role=tablist][aria-label='Run views'] [aria-selected=true]") as HTMLElement).focus());
  await browser.keys("Tab");
  expect(await browser.execute(() => document.activeElement?.getAttribute("aria-label"))).toBe("Agent events");
  await noViolations(browser);
});

test("a run's review is read again when the run's state changes, not when replies and rows come", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  await startTask(browser, "Ask before going on", ["Claude"]);
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Running"), { timeout: 30_000 });
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Review and apply").click();
  const reviewReads = () =>
    browser.execute(() => performance.getEntriesByType("resource").filter((entry) => entry.name.includes("/ipc/phase_seven_review_agent_run")).length);
  await browser.waitUntil(async () => (await reviewReads()) > 0, { timeout: 30_000 });
  const before = await reviewReads();
  const reply = browser.$("input[placeholder='Reply to the agent']");
  for (const line of ["first", "second", "third"]) {
    await reply.setValue(line);
    await browser.$("button=Send").click();
    await browser.waitUntil(async () => (await reply.getValue()) === "", { timeout: 30_000 });
  }
  // The run's end comes after the answers and rows those replies brought, in
  // order: shown completed, the page has taken them, and read the review once more for the end alone.
  await reply.setValue("done");
  await browser.$("button=Send").click();
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  await browser.waitUntil(async () => (await reviewReads()) > before, { timeout: 30_000 });
  expect(await reviewReads()).toBe(before + 1);
});

test("a running run's raw output shows what the agent prints next", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  await startTask(browser, "Ask and print", ["Claude"]);
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Running"), { timeout: 30_000 });
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Raw output").click();
  const raw = browser.$("pre[aria-label='Raw output']");
  const rawText = () => raw.getProperty("textContent").then(String);
  await browser.waitUntil(async () => (await rawText()).includes("question: shall I go on?"), { timeout: 30_000 });
  const reply = browser.$("input[placeholder='Reply to the agent']");
  for (const line of ["first", "second"]) {
    await reply.setValue(line);
    await browser.$("button=Send").click();
    await browser.waitUntil(async () => (await rawText()).includes(`heard: ${line}`), { timeout: 30_000, timeoutMsg: `"${line}" is not shown` });
  }
  await reply.setValue("done");
  await browser.$("button=Send").click();
  await browser.waitUntil(async () => (await rawText()).includes("finished"), { timeout: 30_000 });
});

test("a running run is hibernated and resumed, and a task is cancelled", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  await startTask(browser, "Ask before you go on", ["Claude"]);
  await browser.$(".events*=question: shall I go on?").waitForDisplayed({ timeout: 30_000 });
  expect(await statusOfShownRun(browser)).toMatch(/^Running/);
  await browser.$("button=Hibernate").click();
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Hibernated"), { timeout: 30_000 });
  expect((await newestTask()).runs[0]!.status).toBe("hibernated");
  await noViolations(browser);
  await browser.$("button=Resume").click();
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Running"), { timeout: 30_000 });
  // The agent's work before and after is told apart, as a reply's is.
  // Read afresh each time: the resume's mark may come after the status.
  const marks = async () =>
    (
      await browser
        .$(".events")
        .$$("p.turn")
        .map((mark) => mark.getText())
    ).join("|");
  await browser.waitUntil(async () => (await marks()) === "Run hibernated|Run resumed", { timeout: 30_000 });

  await browser.$("button=Cancel task").click();
  await browser.$(".task").$(".status=Task cancelled").waitForDisplayed({ timeout: 30_000 });
  // The button is disabled with the ended task: the focus is on the state it ended in.
  await browser.waitUntil(() => browser.execute(() => document.activeElement?.matches(".task .status") ?? false), {
    timeoutMsg: "the focus did not go to the task's status",
  });
  expect((await newestTask()).runs[0]!.status).toBe("cancelled");
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Cancelled"));
  // An ended task offers no cancel, and says why.
  const cancelButton = await browser.$("button=Cancel task");
  await browser.waitUntil(async () => !(await cancelButton.isEnabled()));
  expect(await cancelButton.getAttribute("title")).toBe("The task has already ended.");
  await noViolations(browser);
});

const EVENTS_LOG = "[role=log][aria-label='Agent events']";

// A Claude run that asks and answers each reply, which has answered `replies`
// replies by the time this returns: what replies to it, and what its events show.
async function answeringRun(browser: Browser, prompt: string, replies: number) {
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  await startTask(browser, prompt, ["Claude"]);
  await browser.$(".events*=question: shall I go on?").waitForDisplayed({ timeout: 30_000 });
  const runId = (await newestTask()).runs[0]!.id;
  const reply = (message: string) => app.invoke("phase_seven_reply_agent_run", { request: { runId, message } });
  const shownText = () => browser.execute((selector) => document.querySelector(selector)?.textContent ?? "", EVENTS_LOG);
  for (let index = 1; index <= replies; index++) await reply(`early ${index}`);
  await browser.waitUntil(async () => (await shownText()).includes(`heard: early ${replies}`), { timeout: 30_000 });
  return { reply, shownText };
}

test("a reader scrolled up in a running run's events keeps their place while the agent goes on, and follows it again at the end", async () => {
  const { browser } = session;
  // More than a page of entries: the list scrolls.
  const { reply, shownText } = await answeringRun(browser, "Keep my place", 40);
  // The reader scrolls to the top of the list: what is in front of them, and where.
  const place = () =>
    browser.execute((selector) => {
      const list = document.querySelector(selector)!;
      const top = list.getBoundingClientRect().top;
      const entries = [...list.children].filter((entry) => entry.getBoundingClientRect().bottom > top);
      return entries.slice(0, 3).map((entry) => `${entry.textContent?.trim()} @${Math.round(entry.getBoundingClientRect().top - top)}`);
    }, EVENTS_LOG);
  // Until the list's own handler has taken the scroll: it lets go of the newest then.
  await browser.execute(
    (selector) =>
      new Promise<void>((done) => {
        const list = document.querySelector(selector)!;
        if (list.scrollTop === 0) return done();
        list.addEventListener("scroll", () => done(), { once: true });
        list.scrollTop = 0;
      }),
    EVENTS_LOG,
  );
  const before = await place();
  for (let index = 1; index <= 40; index++) await reply(`late ${index}`);
  // The agent's answers wait below the place, counted.
  const newer = browser.$("button*=Show the newest");
  await browser.waitUntil(async () => (await newer.isExisting()) && Number(/\((\d+) newer\)/.exec(await newer.getText())?.[1] ?? 0) >= 40, {
    timeout: 30_000,
  });
  expect(await place()).toEqual(before);
  // Back at the end, the list follows the newest again.
  await newer.click();
  await browser.waitUntil(async () => (await shownText()).includes("heard: late 40"), { timeout: 30_000 });
  expect(await browser.execute(() => document.activeElement?.getAttribute("aria-label"))).toBe("Agent events");
  await reply("done");
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  await noViolations(browser);
});

test("a reader who lets go of a fast run's events by keyboard keeps the entries in front of them, however many come", async () => {
  const { browser } = session;
  const { reply, shownText } = await answeringRun(browser, "Hold by keyboard", 20);
  await browser.execute((selector) => (document.querySelector(selector) as HTMLElement).focus(), EVENTS_LOG);
  await browser.keys("PageUp");
  // More than the view keeps of the run's newest events: the held entries are gone from them.
  await reply("burst");
  const newer = browser.$("button*=Show the newest");
  await browser.waitUntil(async () => (await newer.isExisting()) && (await newer.getText()).includes("more than"), { timeout: 30_000 });
  expect(await shownText()).toContain("heard: early 20");
  expect(await shownText()).not.toContain("burst 600");
  // By keyboard back to the newest.
  await browser.keys("Tab");
  expect(await browser.execute(() => document.activeElement?.textContent ?? "")).toContain("Show the newest");
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await shownText()).includes("burst 600"), { timeout: 30_000 });
  expect(await browser.execute(() => document.activeElement?.getAttribute("aria-label"))).toBe("Agent events");
  await reply("done");
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  await noViolations(browser);
});

test('a reader on a fast run\'s "Show earlier" by keyboard stays in its events once the run dropped the earlier ones', async () => {
  const { browser } = session;
  const { reply, shownText } = await answeringRun(browser, "Earlier by keyboard", 20);
  await browser.execute((selector) => (document.querySelector(selector) as HTMLElement).focus(), EVENTS_LOG);
  await browser.keys("Tab");
  expect(await browser.execute(() => document.activeElement?.textContent ?? "")).toMatch(/^Show \d+ earlier/);
  // More than the view keeps of the run's newest events: nothing earlier is left to show.
  await reply("burst");
  await browser.waitUntil(async () => !(await browser.$("button*=earlier of").isExisting()), { timeout: 30_000 });
  expect(await browser.execute(() => document.activeElement?.getAttribute("aria-label"))).toBe("Agent events");
  // The keys still move the view: back to the newest.
  await browser.keys("End");
  await browser.waitUntil(async () => (await shownText()).includes("burst 600"), { timeout: 30_000 });
  await reply("done");
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  await noViolations(browser);
});

test("a failed run shows its error as an error, not as the agent's words", async () => {
  const { browser } = session;
  const lines = join(scratch, "overloaded.jsonl");
  writeFileSync(lines, '{"type":"result","subtype":"error","is_error":true,"result":"model overloaded"}\n');
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: lines, FAKE_RUN_EXIT: "1" });
  await startTask(browser, "Try when it is busy", ["Claude"]);
  const alert = await browser.$(".run .failure[role=alert]");
  await alert.waitForDisplayed({ timeout: 30_000 });
  expect(await alert.getText()).toContain("The run failed (exit code 1)");
  await browser.$(".events").$(".error*=model overloaded").waitForDisplayed();
  expect(await browser.$(".events").$$(".message*=model overloaded")).toHaveLength(0);
  await noViolations(browser);
});

test("a run's preview opens its terminal in a tab of its own, suggests its start command, opens its page, and stops", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "opencode.jsonl"), FAKE_RUN_WRITE: "index.html" });
  await startTask(browser, "Build the landing page", ["Claude"]);
  await browser.waitUntil(async () => /^(Completed|Failed)/.test(await statusOfShownRun(browser)), { timeout: 30_000 });
  const task = await newestTask();
  const run = task.runs[0]!;
  writeFileSync(join(run.worktreePath, "package.json"), JSON.stringify({ scripts: { dev: "vite" } }));
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Review and apply").click();
  // The review's file list comes in above the preview and moves its button: a click before it may land elsewhere.
  await browser.$("p*=files changed").waitForDisplayed({ timeout: 30_000 });
  await browser.$("button=Start a preview").click();

  // The preview's terminal is in front, in a tab of its own that the workspace keeps.
  const previewTab = await browser.$(`[data-preview-task='${task.id}']`);
  await previewTab.waitForDisplayed({ timeout: 30_000 });
  const tabs = async () => (await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces[0]!.tabs;
  await browser.waitUntil(async () =>
    (await tabs()).some((tab) => tab.type === "result" && tab.panel === "terminal" && (tab.reference as { taskId?: string }).taskId === task.id),
  );
  expect(await previewTab.getText()).toContain("never run for you");
  expect(await previewTab.$("code").getText()).toMatch(/dev/);
  // The terminal is the preview's: a shell in the run's worktree, which answers what it is typed.
  const terminal = await previewTab.$(".xterm");
  await terminal.waitForDisplayed();
  await terminal.click();
  // One character a call: the driver merges a repeated character in one call into one key press.
  for (const character of "basename $PWD") await browser.keys(character);
  await browser.keys("Enter");
  const screen = async () =>
    (await browser.execute(() =>
      Array.from(document.querySelectorAll("[data-preview-task] .xterm-rows > div"), (row) => (row.textContent ?? "").trim()),
    )) as string[];
  await browser.waitUntil(async () => (await screen()).includes(basename(run.worktreePath)), {
    timeout: 30_000,
    timeoutMsg: "the preview terminal did not answer from the run's worktree",
  });
  await noViolations(browser);

  // The static page opens in a browser tab of the workspace; the preview stays on meanwhile.
  await previewTab.$("button=Open the page in a browser tab").click();
  await browser.waitUntil(async () => (await tabs()).some((tab) => tab.type === "browser" && String(tab.url).startsWith("http://127.0.0.1")));
  // Back to the task, through the palette as a keyboard user would: its review shows the preview and leads to its tab.
  await browser.keys(["Control", "k"]);
  // The palette is fetched when it first opens: the words go in once its field is there.
  const search = browser.$("input[aria-label='Search actions']");
  await search.waitForDisplayed();
  await search.setValue("landing");
  await waitForText(browser, "#palette-0", "landing");
  await browser.keys("Enter");
  await browser.$("[role=tablist][aria-label='Run views']").waitForDisplayed();
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Review and apply").click();
  await browser.$("p*=files changed").waitForDisplayed({ timeout: 30_000 });
  await browser.$("section[aria-label=Preview]").$("button=Show the preview").click();
  await previewTab.waitForDisplayed();
  await previewTab.$("button=Stop the preview").click();
  await previewTab.$("p*=No preview of this task's runs is running").waitForDisplayed({ timeout: 30_000 });
});

test("a reached budget refuses a new task with its reason, and its form shows what the agent used today", async () => {
  const { browser } = session;
  const storedBudgets = async () => (await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).preferences.agentBudgets as unknown[];
  await browser.$("nav[aria-label=Pages] button[aria-label=Settings]").click();
  await browser.$("button=Models and budgets").click();
  const budgets = await browser.$("form[aria-label='Agent budgets']");
  await budgets.waitForDisplayed();
  await budgets.$("button=Add a budget").click();
  await budgets.$("select[aria-label='Agent of budget 1']").selectByAttribute("value", "claude");
  await budgets.$("input[aria-label='Most runs of budget 1']").setValue("1");
  await budgets.$("button=Save the budgets").click();
  await browser.waitUntil(async () => (await storedBudgets()).length === 1);
  // Beside the budget: what Claude used today, counted from the runs of the journeys before.
  const runsToday = (await tasks()).flatMap((task) => task.runs).filter((run) => run.agent === "claude").length;
  const used = await budgets.$("td[data-used=claude]");
  await browser.waitUntil(async () => new RegExp(`^${runsToday} runs and [\\d,]+ tokens? today$`).test(await used.getText()));
  await noViolations(browser);

  await browser.$("nav[aria-label=Pages] button[aria-label=Workspaces]").click();
  const before = (await tasks()).length;
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  await tickAgents(form, ["Claude"]);
  await form.$("textarea").setValue("One run too many");
  await form.$("button[type=submit]").click();
  const refusal = await browser.$("p.detail*=The budget of claude (1 run per day) is reached");
  await refusal.waitForDisplayed();
  expect(await refusal.getText()).toMatch(new RegExp(`: ${runsToday} runs and [\\d,]+ tokens? today\\. The day ends at \\d+ \\w+ \\d{4}, \\d\\d:\\d\\d\\.$`));
  expect((await tasks()).length).toBe(before);
  await browser.keys("Escape");
  await form.waitForDisplayed({ reverse: true });

  await browser.$("nav[aria-label=Pages] button[aria-label=Settings]").click();
  await browser.$("button=Models and budgets").click();
  await browser.$("button[aria-label='Remove the budget of claude']").click();
  await browser.$("button=Save the budgets").click();
  await browser.waitUntil(async () => (await storedBudgets()).length === 0);
  await browser.$("nav[aria-label=Pages] button[aria-label=Workspaces]").click();
});

test("the agents page shows what was found, the diagnostics and the models", async () => {
  const { browser } = session;
  await browser.$("nav[aria-label=Pages] button[aria-label=Agents]").click();
  const claude = await browser.$("main[aria-label=Agents]").$("li[aria-label='Claude Code']");
  await claude.waitForDisplayed();
  expect(await claude.getText()).toContain("installed");
  expect(await claude.getText()).not.toContain("not installed");
  // The diagnostics' own findings, each readable: the stand-in program does not answer as the real one.
  const found = await app.invoke<{ agent: string; detail: string; remediation: string }[]>("phase_seven_diagnose_agents", { request: {} });
  const finding = found.find((diagnostic) => diagnostic.agent === "claude")!;
  await claude.$("p.diagnostic").waitForDisplayed({ timeout: 30_000 });
  expect(await claude.$("p.diagnostic").getText()).toContain(finding.detail);
  // Run again from the keyboard: the button is disabled while they run, and the first finding has the focus.
  await pressByKeyboard(browser, "button=Run diagnostics");
  await focusGoesTo(browser, "main[aria-label=Agents] li.agent p.diagnostic");
  await claude.$("button=List models").click();
  await claude.$("p*=model catalog could not be loaded").waitForDisplayed({ timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$("nav[aria-label=Pages] button[aria-label=Workspaces]").click();
});

test("with one agent installed the new-task form chooses it, says why it cannot start yet, and warns of a folder without git", async () => {
  const { browser } = session;
  const root = mkdtempSync(join(tmpdir(), "qm-runs-one-"));
  const single = await startApp({ env: fakeAgents(root, ["claude"]).env });
  try {
    await makeWorkspace(single, root, "repo");
    const plain = join(root, "plain");
    mkdirSync(plain);
    const created = await single.invoke<DesktopSnapshot>("phase_five_create_project", {
      request: { name: "plain", path: plain, initializeGit: false, kind: "folder" },
    });
    await single.invoke("phase_five_create_project_workspace", {
      request: { projectId: created.projects.find((project) => project.name === "plain")!.id, name: "notes", terminals: ["bash"], startWorkspace: false },
    });
    await openWindow(browser, single);
    await browser.$(".workspace-name*=work").click();
    await browser.keys(["Control", "n"]);
    const form = await browser.$("[role=dialog][aria-label='New task']");
    await form.waitForDisplayed();
    const claude = await form.$("label*=Claude").$("input");
    await browser.waitUntil(() => claude.isSelected(), { timeoutMsg: "the only installed agent was not chosen" });
    const start = await form.$("button[type=submit]");
    expect(await start.isEnabled()).toBe(false);
    expect(await form.$("#new-task-blocked").getText()).toBe("Write a prompt of at least 3 characters.");
    // A prompt over the task's 20,000 bytes is said to be too long before anything is sent.
    await browser.execute(() => {
      const area = document.querySelector<HTMLTextAreaElement>("[role=dialog][aria-label='New task'] textarea")!;
      area.value = "a".repeat(20_001);
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await browser.waitUntil(async () => (await form.$("#new-task-blocked").getText()) === "Shorten the prompt to at most 20000 bytes.");
    expect(await start.isEnabled()).toBe(false);
    await form.$("textarea").setValue("Sort the notes");
    await browser.waitUntil(() => start.isEnabled());

    // A folder without git cannot hold a task: said before anything is sent.
    await form.$("select").selectByVisibleText("notes");
    const warning = await form.$("#new-task-git");
    await warning.waitForDisplayed();
    expect(await warning.getText()).toContain("not a git repository");
    expect(await form.$("#new-task-blocked").getText()).toBe("The workspace needs a git repository with a commit.");
    expect(await start.isEnabled()).toBe(false);
    await noViolations(browser);
    await browser.keys("Escape");
  } finally {
    await single.stop();
    await openWindow(browser, app);
  }
});

test("checks that pass are listed with what they printed", async () => {
  const { browser } = session;
  const folder = makeRepository(scratch, "checked");
  const scripts = { lint: "echo lint is tidy", test: "echo all 3 tests pass" };
  writeFileSync(join(folder, "package.json"), JSON.stringify({ name: "checked", private: true, scripts }));
  execFileSync("git", ["-C", folder, "add", "package.json"]);
  execFileSync("git", ["-C", folder, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "scripts"]);
  await app.invoke("phase_five_create_workspace", { request: { name: "checked", path: folder, terminals: ["bash"], initializeGit: false } });
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl"), FAKE_RUN_WRITE: "greet.txt" });
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  await form.$("select").selectByVisibleText("checked");
  await form.$("label*=Claude").$("input").click();
  await form.$("textarea").setValue("Greet with checks");
  await form.$("button[type=submit]").click();
  await browser.$(".task").$("h2=Greet with checks").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Review and apply").click();
  await browser.$("button=Apply").click();
  const needsChecks = await browser.$("section[aria-label=Apply] [role=alert]");
  await needsChecks.waitForDisplayed({ timeout: 30_000 });
  // Run by the keyboard: the box that holds the button goes once they pass, and the focus goes to their outcome.
  await browser.execute((button) => (button as unknown as HTMLElement).focus(), await needsChecks.$("button=Run the checks"));
  await browser.keys("Enter");
  // While they run the button is disabled: the focus is on the status that says so.
  await browser.waitUntil(
    () => browser.execute(() => document.activeElement?.getAttribute("role") === "status" && document.activeElement.textContent === "Running the checks…"),
    { timeoutMsg: "the focus was not on the running checks' status" },
  );
  // Each script the checks found ran, after the dependencies were prepared.
  await waitForText(browser, "section[aria-label=Checks] [role=status]", "3 checks ran: 3 passed.", 120_000);
  expect(await needsChecks.isExisting()).toBe(false);
  await browser.waitUntil(() => browser.execute(() => document.activeElement?.getAttribute("aria-label") === "Checks"), {
    timeoutMsg: "the focus did not go to the checks' outcome",
  });
  const lines = await browser.$$("section[aria-label=Checks] summary").map((summary) => summary.getText());
  expect(lines.map((line) => line.split(" · ").slice(0, 2).join(" · ")).slice(1)).toEqual(["✓ Lint passed · npm run lint", "✓ Tests passed · npm run test"]);
  await browser.$("section[aria-label=Checks]").$("summary*=Tests passed").click();
  await waitForText(browser, "section[aria-label=Checks] pre[aria-label='Output of Tests']", "all 3 tests pass");
  await noViolations(browser);

  // The workspace wrote the same file meanwhile: the apply stops, and History
  // tells that apply from one that changed the workspace.
  writeFileSync(join(folder, "greet.txt"), "the workspace's own\n");
  await browser.$("button=Apply").click();
  await waitForText(browser, ".outcome", "conflicts");
  expect(readFileSync(join(folder, "greet.txt"), "utf8")).toBe("the workspace's own\n");
  await browser.$("button=Git").click();
  await waitForText(browser, "aside[aria-label=Git] .checkpoints", "Taken before applying claude's run of “Greet with checks”");
  await browser.$("button=Git").click();
  await browser.$("nav[aria-label=Pages] button[aria-label=History]").click();
  // The stopped apply changed nothing, and History says so in words.
  await waitForText(browser, "main[aria-label=History] [role=list]", "Apply stopped: conflicts in greet.txt");
  expect(await browser.$("main[aria-label=History] [role=list]").getText()).not.toContain("Agent changes applied · conflicts");
  await browser.$("nav[aria-label=Pages] button[aria-label=Workspaces]").click();
});

test("a run cut off by quitting says so at the next start, and how to carry it on", async () => {
  const { browser } = session;
  // The agent answers before the quit: it has a session to carry on.
  agents.set("claude", {
    FAKE_RUN_MODE: "ask",
    FAKE_RUN_ANSWER: JSON.stringify({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "On it." } } }),
  });
  await startTask(browser, "Wait through a restart", ["Claude"]);
  await browser.$(".events*=On it.").waitForDisplayed({ timeout: 30_000 });
  await browser.$(".events*=question: shall I go on?").waitForDisplayed({ timeout: 30_000 });
  const home = app.home;
  await app.stop();
  app = await startApp({ home, env: agents.env });
  await openWindow(browser, app);
  await browser.keys(["Control", "k"]);
  const search = browser.$("input[aria-label='Search actions']");
  await search.waitForDisplayed();
  await search.setValue("Wait through a restart");
  await waitForText(browser, "#palette-0", "Wait through a restart");
  await browser.keys("Enter");
  await waitForText(browser, ".run .failure[role=alert]", "The run failed: the application stopped before this run completed.");
  const alert = await browser.$(".run .failure[role=alert]");
  expect(await alert.getText()).toContain("The agent keeps its session");
  await browser.$(".events*=The application stopped before this run completed.").waitForDisplayed();
  const run = (await newestTask()).runs[0]!;
  expect([run.status, run.exitCode]).toEqual(["failed", null]);
  await noViolations(browser);
  await alert.$("button=Resume with a reply").click();
  const reply = await browser.$("input[placeholder='Reply to the agent']");
  expect(await reply.getValue()).toBe("Carry on where you stopped.");
  expect(await browser.execute(() => document.activeElement?.getAttribute("placeholder"))).toBe("Reply to the agent");
  // The suggestion is selected: words typed take its place instead of joining its last word.
  for (const character of "go on") await browser.keys(character);
  expect(await reply.getValue()).toBe("go on");
});

test("a right-to-left override in a prompt and a file name shows as its mark in the task, the review and the diff", async () => {
  const { browser } = session;
  // "\u202eexe.txt" would read "txt.exe"; each place shows the override as a mark instead.
  const name = "\u202eexe.txt";
  const marked = "⟨U+202E⟩exe.txt";
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl"), FAKE_RUN_WRITE: name });
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  await form.$("label*=Claude").$("input").click();
  await form.$("textarea").setValue(`Rename ${name}`);
  await form.$("button[type=submit]").click();
  await form.waitForDisplayed({ reverse: true });
  const heading = await browser.$(".task h2");
  await browser.waitUntil(async () => (await heading.getText()).includes(`Rename ${marked}`), { timeout: 30_000 });
  expect(await heading.getAttribute("title")).toBe(`Rename ${marked}`);

  await runTab(browser, "claude");
  await browser.waitUntil(async () => (await statusOfShownRun(browser)).startsWith("Completed"), { timeout: 30_000 });
  await browser.$("[role=tablist][aria-label='Run views']").$("button=Review and apply").click();
  const file = await browser.$("ul[aria-label='Changed files']").$(`button*=${marked}`);
  await file.waitForDisplayed({ timeout: 30_000 });
  await file.click();
  const diff = await browser.$(`section.diff[aria-label='Changes of ${marked}']`);
  await diff.waitForDisplayed({ timeout: 30_000 });
  expect(await diff.$("header").getText()).toContain(marked);
  expect(await browser.$(`article[aria-label='Diff of ${marked}']`).isExisting()).toBe(true);
  // No override is left anywhere in the page's text or its accessible names.
  const overrides = await browser.execute(() => {
    const found: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode())
      if (node.textContent!.includes("\u202e")) found.push(`text in ${node.parentElement?.outerHTML.slice(0, 120)}`);
    for (const element of document.querySelectorAll("[title], [aria-label]"))
      for (const attribute of ["title", "aria-label"])
        if (element.getAttribute(attribute)?.includes("\u202e")) found.push(`${attribute} of ${element.tagName}`);
    return found;
  });
  expect(overrides).toEqual([]);
  await noViolations(browser);
});
