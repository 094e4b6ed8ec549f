// Figures of the agents' screens in the real window: a run streaming 2,000
// events a second (alone, and beside 50 stored runs of 3 MB; each in MiniBrowser and in the application's own window, taking turns
// over three rounds; keys on a bare page that changes as often, for the browser's own part), the history over a million events, a review of 1,000
// files, creating a task while the store holds 300 runs at their output cap, the page's first screen, New task and
// memory beside 50 stored runs of 3 MB against an empty home (taking turns), the application's own window after four
// reloads and four tasks, what pages that saw live activity leave once left, and 50 local clients reading while two runs stream.
// The page measures itself: the longest gap between animation frames (a frozen window shows no frame) and the rows it holds.

import { execFile, execFileSync } from "node:child_process";
import { promisify } from "node:util";
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { join } from "node:path";
import { afterAll, test } from "vitest";
import type { DesktopSnapshot } from "../../ui/src/document/api";
import type { AgentTask } from "../../ui/src/runs/api";
import { fakeAgents } from "../../ui/tests/e2e/fake_agents";
import { busySessions } from "./busy_sessions";
import { sizeLikeTheWindow } from "./page_size";
import { frameMakersCpu, load, median, percentile, watchKeys, type KeyParts } from "./figures";
import { describeCensus, readCensus, startCensus } from "./page_census";
import { FIFTY_RUNS_OF_3_MB, sqlite, storeFinishedRuns } from "./stored_runs";
import { settledWebProcessMiB, webProcessMiB } from "./web_process";
import {
  makeRepository,
  newThreadFromKeyboard,
  openWindow,
  pageSettled,
  saveScreen,
  startApp,
  startBrowser,
  startInWindow,
  type App,
  type Browser,
  type BrowserSession,
} from "../../ui/tests/e2e/harness";

const figures: string[] = [];
const report = (line: string) => {
  figures.push(line);
  console.log(line);
};
// Every application and browser a bench starts is stopped, also when it fails.
const running: { stop(): Promise<void> }[] = [];
afterAll(async () => {
  for (const item of running.reverse()) await item.stop().catch(() => {});
  console.log("\n" + figures.join("\n"));
});

// Starts recording frame gaps in the page; `worstFrame()` reads the longest
// since, `longFrames()` when each frame over 50 ms ended.
interface Frames {
  last: number;
  worst: number;
  long: [number, number][];
}
async function watchFrames(browser: Browser) {
  await browser.execute(() => {
    const state = ((window as unknown as { __frames?: Frames }).__frames = { last: performance.now(), worst: 0, long: [] });
    const tick = (now: number) => {
      state.worst = Math.max(state.worst, now - state.last);
      if (now - state.last > 50) state.long.push([now, now - state.last]);
      state.last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}
const worstFrame = (browser: Browser) =>
  browser.execute(() => {
    const state = (window as unknown as { __frames: Frames }).__frames;
    const worst = state.worst;
    state.worst = 0;
    return worst;
  });
const pageClock = (browser: Browser) => browser.execute(() => performance.now());
// How many frames took over 50 ms since `since` (the page's clock), and
// when the five longest ended, as "+1.2 s: 84 ms".
async function longFrames(browser: Browser, since: number): Promise<string> {
  const long = (await browser.execute(() => (window as unknown as { __frames: Frames }).__frames.long)).filter(([at]) => at > since);
  const longest = [...long].sort((a, b) => b[1] - a[1]).slice(0, 5);
  return `${long.length}${longest.length ? "; the longest at " : ""}${longest.map(([at, gap]) => `+${((at - since) / 1000).toFixed(1)} s: ${gap.toFixed(0)} ms`).join(", ")}`;
}

async function world(
  prefix: string,
  claude?: string,
): Promise<{ app: App; session: BrowserSession; scratch: string; workspaceId: string; restart(): Promise<App> }> {
  const scratch = mkdtempSync(join(tmpdir(), prefix));
  const agents = fakeAgents(scratch);
  agents.set("claude", { FAKE_RUN_MODE: "exit" });
  if (claude) {
    rmSync(join(scratch, "agent-programs", "claude"));
    symlinkSync(claude, join(scratch, "agent-programs", "claude"));
  }
  const home = join(scratch, "home");
  mkdirSync(home);
  let app = await startApp({ home, env: agents.env });
  const created = await app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "bench", path: makeRepository(scratch, "bench"), terminals: ["bash"], initializeGit: false },
  });
  const session = await startBrowser();
  running.push(session, { stop: () => app.stop() });
  return {
    app,
    session,
    scratch,
    workspaceId: created.workspace!.id,
    async restart() {
      await app.stop();
      app = await startApp({ home, env: agents.env });
      return app;
    },
  };
}

// Fills the window's new-task form for `agent` alone (Claude unless given)
// with `prompt`; the form is left open for its submit button.
const AGENT_NAMES = ["Claude", "Codex", "OpenCode"];
async function fillTask(browser: Browser, prompt: string, agent = "Claude"): Promise<void> {
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  // The form opens with the agents ticked when it was last open.
  await form.$(`label*=${agent}`).waitForExist({ timeout: 120_000 });
  for (const name of AGENT_NAMES) {
    const box = await form.$(`label*=${name}`).$("input");
    if (!(await box.isExisting())) continue;
    if ((await box.isSelected()) !== (name === agent)) await box.click();
  }
  const text = await form.$("textarea");
  await text.waitForClickable({ timeout: 120_000 });
  await text.click();
  await browser.keys(prompt.split(""));
}

// Streams a new task's run at 2,000 events a second into the page and
// reports, each frame, how long ago the newest event it shows was printed
// (for 5 s with no key, then while keys are typed), the time from each key
// typed meanwhile to the next frame, the frames a second and how many keys
// were drawn when typing ended; then the same keys with the run stopped, on
// the same page, for the ratio. The machine's load average goes with each
// figure: on a shared machine it moves them more than anything measured.
interface StreamWatch {
  quiet: number[];
  typing: number[];
  shown: number[];
  frames: number;
  phase: "quiet" | "typing" | "done";
}
interface StreamFigures {
  keys: number;
  stoppedKeys: number;
  quiet: number;
  typing: number;
}
// Opens the page, starts a task "Stream" whose run is the streaming agent,
// and returns once the run's events show its lines.
async function startStreamingTask(browser: Browser, open: () => Promise<void>): Promise<void> {
  await open();
  await browser.$("main[aria-label=Workspace] h1").waitForDisplayed({ timeout: 120_000 });
  await fillTask(browser, "Stream");
  await browser.$("[role=dialog][aria-label='New task'] button[type=submit]").click();
  const log = browser.$(RUN_EVENTS);
  await log.waitForDisplayed({ timeout: 120_000 });
  await browser.waitUntil(() => browser.execute(() => /step \d+ at/.test(document.querySelector("[role=log][aria-label='Agent events']")?.textContent ?? "")), {
    timeout: 120_000,
  }).catch(async (error) => {
    saveScreen(join(tmpdir(), "qm-bench-stream.png"));
    throw error;
  });
}

// Each frame, how long ago the newest event the list shows was printed
// ("quiet" until `phase("typing")`), and while typing the frames and the
// newest line's number; `read()` takes what was gathered.
const RUN_EVENTS = "[role=log][aria-label='Agent events']";
async function watchStream(browser: Browser, listSelector = RUN_EVENTS) {
  await browser.execute((listSelector: string) => {
    const state: StreamWatch = { quiet: [], typing: [], shown: [], frames: 0, phase: "quiet" };
    (window as unknown as { __stream: StreamWatch }).__stream = state;
    const list = document.querySelector(listSelector)!;
    const tick = () => {
      if (state.phase === "done") return;
      const match = /step (\d+) at (\d+)/.exec(list.lastElementChild?.textContent ?? "");
      if (match) state[state.phase].push(performance.timeOrigin + performance.now() - Number(match[2]));
      if (state.phase === "typing") {
        state.frames += 1;
        if (match) state.shown.push(Number(match[1]));
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, listSelector);
  return {
    phase: (to: StreamWatch["phase"]) =>
      browser.execute((to: StreamWatch["phase"]) => void ((window as unknown as { __stream: StreamWatch }).__stream.phase = to), to),
    read: () => browser.execute(() => (window as unknown as { __stream: StreamWatch }).__stream),
  };
}
async function measureStream(app: Pick<App, "invoke">, session: BrowserSession, label: string, open: () => Promise<void>): Promise<StreamFigures> {
  const { browser } = session;
  await startStreamingTask(browser, open);
  // From each key to the next frame, as a reader typing meanwhile meets it.
  const typed = await watchKeys(browser);
  const stream = await watchStream(browser);
  await browser.pause(5000);
  const phase = stream.phase;
  await phase("typing");
  const loadTyping = load();
  const streamed = await typeKeys(browser, typed, () => phase("done"));
  const { quiet, typing, shown, frames } = await stream.read();
  // Three events a message: its start, its text, its stop.
  const rate = ((shown.at(-1)! - shown[0]!) * 3) / streamed.seconds;
  const ages = (values: number[]) =>
    `median ${median(values).toFixed(0)} ms, p95 ${percentile(values, 95).toFixed(0)} ms, max ${Math.max(...values).toFixed(0)} ms`;
  report(
    `${label} (${loadTyping}): about ${rate.toFixed(0)} events/s shown over ${streamed.seconds.toFixed(0)} s; the newest event shown was printed ` +
      `${ages(quiet)} before each frame with no key for 5 s (goal: p95 ≤ 100 ms), ${ages(typing)} while typing (goal: p95 ≤ 150 ms); ` +
      `${(frames / streamed.seconds).toFixed(0)} frames/s while typing; ${streamed.drawn} of ${KEYS} keys drawn when typing ended; ` +
      `input to the next frame median ${median(streamed.keys).toFixed(0)} ms, p95 ${percentile(streamed.keys, 95).toFixed(0)} ms, ` +
      `max ${Math.max(...streamed.keys).toFixed(0)} ms over ${streamed.keys.length} keys (goal: p95 ≤ 50 ms)`,
  );
  // Where the keys' time went tells the page's own work from the way a key takes to reach it.
  const part = (index: number) => streamed.parts.map((parts) => parts[index]!);
  report(
    `${label}, each key while streaming, p95 of its parts: until its handler ran ${percentile(part(0), 95).toFixed(0)} ms, ` +
      `from there to the frame's callback ${percentile(part(1), 95).toFixed(0)} ms, from that to the task after it ${percentile(part(2), 95).toFixed(0)} ms`,
  );

  // The same page once the run is stopped.
  const task = ((await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[]).find((item) => item.prompt === "Stream")!;
  await app.invoke("phase_seven_cancel_task", { request: { taskId: task.id } });
  await browser.waitUntil(async () => !/^Running/.test(await browser.$(".run header [role=status]").getText()), { timeout: 60_000 });
  await browser.pause(1000);
  const idle = await typeKeys(browser, typed);
  report(
    `${label}, the run stopped (${load()}): input to the next frame median ${median(idle.keys).toFixed(0)} ms, p95 ${percentile(idle.keys, 95).toFixed(0)} ms; ` +
      `${idle.drawn} of ${KEYS} keys drawn when typing ended; streaming / stopped p95 ` +
      `${(percentile(streamed.keys, 95) / percentile(idle.keys, 95)).toFixed(2)}× (goal ≤ 1.2×)`,
  );
  return { keys: percentile(streamed.keys, 95), stoppedKeys: percentile(idle.keys, 95), quiet: percentile(quiet, 95), typing: percentile(typing, 95) };
}

// A home with a workspace whose Claude is the streaming agent, and 50 stored
// runs of 3 MB beside it if `stored`; the application is started on a copy
// of it in a MiniBrowser tab or in its own window (each copy sees only its own run).
type Measure<T> = (app: Pick<App, "invoke">, session: BrowserSession, label: string, open: () => Promise<void>) => Promise<T>;
async function streamHome(prefix: string, stored: boolean, rate = 2000) {
  const scratch = mkdtempSync(join(tmpdir(), prefix));
  const agents = fakeAgents(scratch);
  agents.env.STREAM_RATE = String(rate);
  rmSync(join(scratch, "agent-programs", "claude"));
  symlinkSync(join(import.meta.dirname, "../streaming-run-agent"), join(scratch, "agent-programs", "claude"));
  const home = join(scratch, "home");
  mkdirSync(home);
  const app = await startApp({ home, env: agents.env });
  const created = await app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "bench", path: makeRepository(scratch, "bench"), terminals: ["bash"], initializeGit: false },
  });
  await app.stop();
  if (stored) storeFinishedRuns(join(app.dataDir, "quillmarrow.sqlite"), created.workspace!.id, FIFTY_RUNS_OF_3_MB);
  let copies = 0;
  const copy = () => {
    const copied = `${home}-${++copies}`;
    cpSync(home, copied, { recursive: true, verbatimSymlinks: true });
    return copied;
  };
  return {
    async inBrowser<T = StreamFigures>(label: string, measure: Measure<T> = measureStream as Measure<T>): Promise<T> {
      const copied = copy();
      const app = await startApp({ home: copied, env: agents.env });
      const session = await startBrowser();
      running.push(session, { stop: () => app.stop() });
      const figures = await measure(app, session, `${label} in MiniBrowser`, async () => {
        await openWindow(session.browser, app);
        await sizeLikeTheWindow(session.browser);
      });
      await session.stop();
      await app.stop();
      rmSync(copied, { recursive: true, force: true });
      return figures;
    },
    async inWindow<T = StreamFigures>(label: string, measure: Measure<T> = measureStream as Measure<T>): Promise<T> {
      const copied = copy();
      // A loaded machine starts a web engine slowly.
      const { app, session } = await startInWindow({ home: copied, env: agents.env, sessionTimeout: 600_000 });
      running.push(session);
      const figures = await measure(app, session, `${label} in the window`, () => pageSettled(session.browser));
      await session.stop();
      rmSync(copied, { recursive: true, force: true });
      return figures;
    },
    // Both, MiniBrowser first in even rounds and the window first in odd
    // ones, so that neither always meets the load the other leaves. With
    // QM_BENCH_CONTROL set a second MiniBrowser takes the window's turn: the
    // spread of its ratios is what the load alone makes.
    async inTurn<T = StreamFigures>(round: number, label: string, measure: Measure<T> = measureStream as Measure<T>) {
      const inWindow = () => (process.env.QM_BENCH_CONTROL ? this.inBrowser(`${label}, control`, measure) : this.inWindow(label, measure));
      if (round % 2 === 0) {
        const browser = await this.inBrowser(label, measure);
        return { browser, window: await inWindow() };
      }
      const window = await inWindow();
      return { window, browser: await this.inBrowser(label, measure) };
    },
    // Its stored runs and a copy take a third of a gigabyte.
    remove: () => rmSync(scratch, { recursive: true, force: true }),
  };
}

// The same stream in MiniBrowser and in the application's own window, one
// after the other on the same home, so that the two meet about the same load;
// over STREAM_ROUNDS rounds that take turns at going first. The load of a
// shared machine moves within a minute by more than the two differ, so one
// pair tells little: the ratio goes by the rounds' median. Load made for
// these figures runs in a session of its own (`setsid`): with the kernel's
// autogroups (on here, as in most desktop kernels) the processor is shared
// between sessions first, so busy loops started from the benchmark's own
// shell take the browser's and the window's share itself (at load 3× the
// cores, key → frame p95 in the hundreds of milliseconds for both, against
// tens with the same load from another session, as a build in another
// terminal is).
const STREAM_ROUNDS = 3;
async function compareStream(prefix: string, stored: boolean, label: string): Promise<void> {
  const home = await streamHome(prefix, stored);
  const rounds: { browser: StreamFigures; window: StreamFigures }[] = [];
  for (let round = 0; round < STREAM_ROUNDS; round++) {
    const named = `${label}, round ${round + 1}`;
    const { browser, window } = await home.inTurn(round, named);
    rounds.push({ browser, window });
    report(
      `${named}: window / MiniBrowser, key → frame p95 while streaming ${window.keys.toFixed(0)} / ${browser.keys.toFixed(0)} ms = ` +
        `${(window.keys / browser.keys).toFixed(2)}×; newest line p95 with no key ${window.quiet.toFixed(0)} / ${browser.quiet.toFixed(0)} ms, ` +
        `while typing ${window.typing.toFixed(0)} / ${browser.typing.toFixed(0)} ms (${load()})`,
    );
  }
  home.remove();
  const of = (side: "browser" | "window", figure: keyof StreamFigures) => rounds.map((round) => round[side][figure]);
  const ratios = rounds.map((round) => round.window.keys / round.browser.keys);
  report(
    `${label}: window / MiniBrowser over ${STREAM_ROUNDS} rounds, key → frame p95 while streaming round by round ${spread(ratios, "×")} ` +
      `(goal ≤ 1.2×); the window's ${spread(of("window", "keys"))} (goal ≤ 50 ms at load 3× the cores), MiniBrowser's ${spread(of("browser", "keys"))}; ` +
      `newest line p95 in the window with no key ${spread(of("window", "quiet"))}, while typing ${spread(of("window", "typing"))} (goal ≤ 150 ms) (${load()})`,
  );
}

// Clicks one of a run's views, in the page: the time until a frame shows
// `shown` in the element that `selector` finds.
function openRunView(browser: Browser, view: string, selector: string, shown: string): Promise<number> {
  return browser.executeAsync(
    (view: string, selector: string, shown: string, done: (value: number) => void) => {
      const tab = [...document.querySelectorAll("[aria-label='Run views'] button")].find((button) => button.textContent?.trim() === view) as HTMLElement;
      const start = performance.now();
      tab.click();
      const check = () => {
        if (document.querySelector(selector)?.textContent?.includes(shown)) done(performance.now() - start);
        else requestAnimationFrame(check);
      };
      check();
    },
    view,
    selector,
    shown,
  );
}

const KEYS = 200;
// Types KEYS keys into the benchmark's field: how long it took, each key's
// time to the next frame, and how many had been drawn when typing ended.
async function typeKeys(browser: Browser, typed: { latencies(): Promise<number[]>; parts(): Promise<KeyParts[]> }, typedAll?: () => Promise<unknown>) {
  const before = (await typed.latencies()).length;
  const typing = performance.now();
  // Focused from the page: a toast may lie over the field.
  await browser.execute(() => {
    const input = document.getElementById("bench-input") as HTMLInputElement;
    input.value = "";
    input.focus();
  });
  for (let i = 0; i < KEYS; i++) await browser.keys("a");
  const seconds = (performance.now() - typing) / 1000;
  await typedAll?.();
  const drawn = (await typed.latencies()).length - before;
  await browser.pause(3000);
  return { seconds, drawn, keys: (await typed.latencies()).slice(before), parts: (await typed.parts()).slice(before) };
}

test("a run streaming 2,000 events a second, in MiniBrowser and in the window", async () => {
  await compareStream("qm-bench-stream-", false, "stream");
});

test("a run streaming 2,000 events a second beside 50 stored runs of 3 MB, in MiniBrowser and in the window", async () => {
  await compareStream("qm-bench-stream-stored-", true, "stream beside 50 stored runs of 3 MB");
});

// The same keys on a bare page of the same browser, served from 127.0.0.1:
// with no change, and while a script changes what it shows about as often as
// the window takes a run's updates (36 times a second): one line of text, or
// a list of 40 entries scrolled to its newest; and the list 12 times a
// second, about the fewest that still show the newest entry within 100 ms.
// The browser draws a page on the page's own thread: this is what any page
// that shows a stream meets.
const BARE_STREAM_PAGE = `<!doctype html><body style="margin:0;font:14px sans-serif"><header style="height:40px">Run</header>
<div id="list" style="height:60vh;overflow:auto;padding:8px 12px"></div>
<script>
let shown = 0, timer;
const list = document.getElementById("list"), header = document.querySelector("header");
const entry = (text) => { const item = document.createElement("article"); item.style.cssText = "border-left:3px solid #36c;padding:2px 8px;margin-top:6px"; item.textContent = text; return item; };
window.stream = (what, everyMs) => {
  clearInterval(timer);
  if (what === "none") return;
  timer = setInterval(() => requestAnimationFrame(() => {
    shown += 20;
    if (what === "line") return void (header.textContent = "Run: step " + shown);
    for (let i = 19; i >= 0; i--) list.append(entry("step " + (shown - i) + " at " + Date.now() + ": the agent reads the files and writes its plan"));
    while (list.children.length > 40) list.firstElementChild.remove();
    list.scrollTop = list.scrollHeight;
  }), everyMs);
};
</script>`;

// MiniBrowser on the bare page, served from 127.0.0.1 until the bench ends.
async function openBarePage(): Promise<BrowserSession> {
  const server = createServer((_request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(BARE_STREAM_PAGE);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const session = await startBrowser();
  running.push(session, { stop: async () => void server.close() });
  await session.browser.url(`http://127.0.0.1:${(server.address() as { port: number }).port}/`);
  await sizeLikeTheWindow(session.browser);
  return session;
}

test("keys on a bare page that changes a line or a list as often as a run's updates come, and on one that does not", async () => {
  const session = await openBarePage();
  const { browser } = session;
  const typed = await watchKeys(browser);
  const stream = (what: string, everyMs = 0) =>
    browser.execute((what: string, everyMs: number) => (window as unknown as { stream(what: string, everyMs: number): void }).stream(what, everyMs), what, everyMs);
  await stream("none");
  const still = percentile((await typeKeys(browser, typed)).keys, 95);
  for (const [what, everyMs] of [
    ["line", 28],
    ["list", 28],
    ["list", 83],
  ] as const) {
    await stream(what, everyMs);
    const { keys, drawn } = await typeKeys(browser, typed);
    await stream("none");
    report(
      `bare page changing a ${what} ${Math.round(1000 / everyMs)} times a second: input to the next frame median ${median(keys).toFixed(0)} ms, p95 ${percentile(keys, 95).toFixed(0)} ms; ` +
        `${drawn} of ${KEYS} keys drawn; with no change p95 ${still.toFixed(0)} ms: ${(percentile(keys, 95) / still).toFixed(2)}×`,
    );
  }
});

// Keys as the X server gets them from a person's keyboard, timed to the
// first frame on the display that shows each: bench/ui/x_key_frames.c types
// them through XTEST (60 to 200 ms apart) and reads back a square that the
// page shades for each key it takes. This sees what the page's own clock
// cannot: the time a key waits before the page hears of it. Set
// QM_BENCH_BUSY to start that many busy loops (each in a session of its own,
// `setsid`, as another program's work is) for the busy figures, and
// QM_BENCH_CONTROL to see how far two MiniBrowsers differ under that load.
const X_KEYS = 40;
const X_ROUNDS = Number(process.env.QM_BENCH_X_ROUNDS ?? 3);
const X_RATES = (process.env.QM_BENCH_X_RATES ?? "200,2000").split(",").map(Number);
let xProbePath: string | undefined;
function xProbe(): string {
  if (!xProbePath) {
    const built = join(mkdtempSync(join(tmpdir(), "qm-x-probe-")), "x_key_frames");
    execFileSync("cc", ["-O2", "-o", built, join(import.meta.dirname, "x_key_frames.c"), "-lX11", "-lXtst"]);
    xProbePath = built;
  }
  return xProbePath;
}

// The square the probe reads (its colours are the probe's): each key the
// page takes is one shade further, and a key out of order marks it for good.
// The keys go no further than this listener, so the page under them acts on none.
async function armSquare(browser: Browser): Promise<void> {
  await browser.execute(() => {
    const w = window as unknown as {
      __square?: { taken: number; disorder: boolean; element: HTMLElement; handled: number[] };
    };
    w.__square?.element.remove();
    const element = document.createElement("div");
    element.style.cssText = "position:fixed;left:0;top:0;width:40px;height:40px;z-index:2147483647;background:rgb(0,200,177)";
    document.body.append(element);
    const fresh = !w.__square;
    w.__square = { taken: 0, disorder: false, element, handled: [] };
    if (!fresh) return;
    window.addEventListener(
      "keydown",
      (event) => {
        if (event.key.length !== 1) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        const now = w.__square!;
        now.handled.push(performance.timeOrigin + performance.now());
        if (event.key !== String.fromCharCode(97 + (now.taken % 26))) now.disorder = true;
        now.taken += 1;
        now.element.style.background = `rgb(${now.taken},${now.disorder ? 255 : 0},177)`;
      },
      true,
    );
  });
}

interface XKeyFigures {
  median: number;
  p95: number;
  framesPerSecond: number;
  newest: number;
  withinSecond: number;
  inOrder: boolean;
}
let xSeed = 1;
// Types X_KEYS keys through the X server while the page shows `listSelector`'s stream.
async function xKeys(browser: Browser, label: string, listSelector: string): Promise<XKeyFigures> {
  await armSquare(browser);
  const size = await browser.execute(() => `${window.innerWidth}×${window.innerHeight}`);
  const stream = await watchStream(browser, listSelector);
  await browser.pause(3000);
  await stream.phase("typing");
  const loadTyping = load();
  const started = performance.now();
  const cpu = frameMakersCpu();
  const probe = await promisify(execFile)(xProbe(), [String(X_KEYS), "60", "200", String(xSeed++)], { timeout: 180_000 });
  const seconds = (performance.now() - started) / 1000;
  const cpuTyping = cpu.stop();
  await stream.phase("done");
  const { typing, frames } = await stream.read();
  const typed = JSON.parse(probe.stdout) as {
    keys: (number | null)[];
    sentAt: number[];
    seconds: number;
    withinSecond: number;
    inOrder: boolean;
  };
  // A key never shown counts as the probe's minute.
  const keys = typed.keys.map((key) => key ?? 60_000);
  // Each key's wait split where the page's handler took it: before is the
  // way to the page (the window's loop, the web process's queue), after is
  // the page's frame and its way to the display.
  const handled = await browser.execute(() => (window as unknown as { __square: { handled: number[] } }).__square.handled);
  const toHandler = handled.map((at, index) => at - typed.sentAt[index]!);
  const afterHandler = handled.flatMap((at, index) => (typed.keys[index] == null ? [] : [typed.sentAt[index]! + typed.keys[index]! - at]));
  const figures = {
    median: median(keys),
    p95: percentile(keys, 95),
    framesPerSecond: frames / seconds,
    newest: percentile(typing, 95),
    withinSecond: typed.withinSecond,
    inOrder: typed.inOrder,
  };
  report(
    `${label} (${loadTyping}, page ${size}): X key → frame median ${figures.median.toFixed(0)} ms, p95 ${figures.p95.toFixed(0)} ms, max ${Math.max(...keys).toFixed(0)} ms ` +
      `over ${X_KEYS} keys in ${typed.seconds.toFixed(1)} s; ${typed.withinSecond} of ${X_KEYS} drawn within a second of the last` +
      `${typed.inOrder ? ", in order" : ", OUT OF ORDER"}; ${figures.framesPerSecond.toFixed(1)} frames/s; newest line behind median ` +
      `${median(typing).toFixed(0)} ms, p95 ${figures.newest.toFixed(0)} ms; X key → the page's handler median ${median(toHandler).toFixed(0)} ms, ` +
      `p95 ${percentile(toHandler, 95).toFixed(0)} ms, from there to the display p95 ${percentile(afterHandler, 95).toFixed(0)} ms; processor while typing: ${cpuTyping}`,
  );
  return figures;
}

const measureXKeys: Measure<XKeyFigures> = async (_app, session, label, open) => {
  await startStreamingTask(session.browser, open);
  return xKeys(session.browser, label, RUN_EVENTS);
};

test("keys from the X server to the display beside 50 stored runs while a run streams 200 and 2,000 lines a second, in MiniBrowser and in the window", async () => {
  // For the test's hour at most, and stopped with the bench.
  const busy = busySessions(Number(process.env.QM_BENCH_BUSY ?? 0), 3600);
  running.push({ stop: async () => busy.stop() });
  const side = (figures: XKeyFigures[], of: keyof XKeyFigures) => {
    const values = figures.map((f) => Number(f[of]));
    const digits = of === "framesPerSecond" ? 1 : 0;
    return `${median(values).toFixed(digits)} (${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)})`;
  };
  for (const rate of X_RATES) {
    const home = await streamHome(`qm-bench-xkeys-${rate}-`, true, rate);
    const rounds: { browser: XKeyFigures; window: XKeyFigures }[] = [];
    for (let round = 0; round < X_ROUNDS; round++) {
      rounds.push(await home.inTurn(round, `X keys, ${rate} lines/s beside 50 stored runs, round ${round + 1}`, measureXKeys));
    }
    home.remove();
    const of = (name: "browser" | "window") => rounds.map((round) => round[name]);
    report(
      `X keys, ${rate} lines/s beside 50 stored runs, ${X_ROUNDS} rounds (${load()})${process.env.QM_BENCH_CONTROL ? ", control: MiniBrowser in the window's turn" : ""}: window / MiniBrowser key → frame p95 round by round ` +
        `${spread(
          rounds.map((round) => round.window.p95 / round.browser.p95),
          "×",
        )} (goal ≤ 1.5×); p95 window ${side(of("window"), "p95")} ms, ` +
        `MiniBrowser ${side(of("browser"), "p95")} ms; median window ${side(of("window"), "median")} ms, MiniBrowser ${side(of("browser"), "median")} ms; ` +
        `frames/s window ${side(of("window"), "framesPerSecond")}, MiniBrowser ${side(of("browser"), "framesPerSecond")}; newest line p95 window ` +
        `${side(of("window"), "newest")} ms, MiniBrowser ${side(of("browser"), "newest")} ms; keys drawn within a second window ` +
        `${side(of("window"), "withinSecond")}, MiniBrowser ${side(of("browser"), "withinSecond")} of ${X_KEYS}; in order ` +
        `${of("window").every((f) => f.inOrder) && of("browser").every((f) => f.inOrder)}`,
    );
  }
  // The bare page, its list changing at the run's own rate (20 entries a tick).
  const session = await openBarePage();
  for (const rate of X_RATES) {
    await session.browser.execute(
      (everyMs: number) => (window as unknown as { stream(what: string, everyMs: number): void }).stream("list", everyMs),
      20_000 / rate,
    );
    await xKeys(session.browser, `X keys, bare page in MiniBrowser, its list changing ${rate} lines/s`, "#list");
  }
  await session.stop();
  busy.stop();
}, 3_600_000);

// A window used for a while, as a person uses it before a long run: one
// earlier flood (a run streaming at `rate` with its Events in front for
// 30 s, then stopped and its tab closed), then, until `minutes` have
// passed, tasks opened (Codex: a run that ends at once), looked at in their
// views and closed, new threads opened and closed, the settings' sections
// and the history visited. Returns how many cycles went and how many steps failed.
async function ageWindow(app: Pick<App, "invoke">, browser: Browser, minutes: number): Promise<{ cycles: number; failed: number; flood: string }> {
  const until = performance.now() + minutes * 60_000;
  // The workspace's shortcut, heard by the window wherever the focus is.
  const closeTab = async () => {
    await browser.keys(["Control", "w"]);
    await browser.pause(300);
  };
  const railTo = async (page: string) => {
    await browser.$(`nav[aria-label=Pages] button[aria-label='${page}']`).click();
    await browser.pause(300);
  };
  // The earlier flood.
  await fillTask(browser, "Flood");
  await browser.$("[role=dialog][aria-label='New task'] button[type=submit]").click();
  await browser.$(RUN_EVENTS).waitForDisplayed({ timeout: 120_000 });
  await browser.pause(30_000);
  // The one running (its prompt as typed may have lost a key on a loaded machine).
  const flooded = ((await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[]).find((item) =>
    item.runs.some((run) => run.status === "running"),
  );
  if (!flooded) throw new Error("the flood's task is not running");
  await app.invoke("phase_seven_cancel_task", { request: { taskId: flooded.id } });
  await browser.waitUntil(async () => !/^Running/.test(await browser.$(".run header [role=status]").getText()), { timeout: 120_000 });
  await closeTab();
  const flood = `the flood's task "${flooded.prompt}"`;
  let cycles = 0;
  let failed = 0;
  const step = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch {
      failed += 1;
      await browser.keys("Escape").catch(() => {});
    }
  };
  while (performance.now() < until) {
    cycles += 1;
    await step(async () => {
      await fillTask(browser, `Age ${cycles}`, "Codex");
      await browser.$("[role=dialog][aria-label='New task'] button[type=submit]").click();
      await browser.$("[role=tablist][aria-label='Run views']").waitForDisplayed({ timeout: 60_000 });
      for (const view of ["Raw output", "Events"]) {
        await browser.$("[aria-label='Run views']").$(`button=${view}`).click();
        await browser.pause(300);
      }
      await closeTab();
    });
    await step(async () => {
      await newThreadFromKeyboard(browser);
      await browser.$("textarea[aria-label='Message to the agent']").waitForDisplayed({ timeout: 30_000 });
      await closeTab();
    });
    await step(async () => {
      await railTo("Settings");
      for (const section of ["Runtime", "Models and budgets", "Application"]) {
        await browser.$(`button=${section}`).click();
        await browser.pause(300);
      }
      await railTo("History");
      await browser.$(".list [role=listitem]").waitForDisplayed({ timeout: 30_000 });
      await railTo("Workspaces");
      await browser.$("main[aria-label=Workspace] h1").waitForDisplayed({ timeout: 30_000 });
    });
  }
  return { cycles, failed, flood };
}

// A window used for QM_BENCH_AGE_MINUTES (10 by default; see ageWindow)
// against one freshly started, in turn, on copies of the same home (50
// stored runs of 3 MB), keys timed from the X server while a run streams:
// what grows with the window's life shows as the difference. Each window's
// page is counted meanwhile (bench/ui/page_census.ts).
const AGE_MINUTES = Number(process.env.QM_BENCH_AGE_MINUTES ?? 10);
const AGE_ROUNDS = Number(process.env.QM_BENCH_AGE_ROUNDS ?? 2);
test("keys from the X server in a window used for ten minutes and in a fresh one, while a run streams 2,000 lines a second", async () => {
  const busy = busySessions(Number(process.env.QM_BENCH_BUSY ?? 0), 7200);
  running.push({ stop: async () => busy.stop() });
  const rate = X_RATES.at(-1)!;
  const home = await streamHome("qm-bench-aged-", true, rate);
  const measure =
    (minutes: number): Measure<XKeyFigures & { census: string; mib: number }> =>
    async (app, session, label, open) => {
      const { browser } = session;
      await open();
      await startCensus(browser);
      let aged = "";
      if (minutes > 0) {
        const { cycles, failed, flood } = await ageWindow(app, browser, minutes);
        aged = `; aged ${minutes} min: ${cycles} cycles, ${failed} steps failed, ${flood}`;
        await startCensus(browser);
        await browser.pause(5000);
        report(`${label}, idle after its use: ${describeCensus(await readCensus(browser))}`);
        // What the page holds, told from what the engine keeps: the same
        // process once settled with the page as used, and loaded afresh
        // (the keys are then typed into the reloaded page).
        if (process.env.QM_BENCH_AGED_RELOAD) {
          const used = await settledWebProcessMiB(session, "anonymous");
          await browser.refresh();
          await pageSettled(browser);
          report(`${label}, web process anonymous memory once settled: used ${used.toFixed(0)} MiB, the page loaded afresh ${(await settledWebProcessMiB(session, "anonymous")).toFixed(0)} MiB`);
        }
      }
      const mib = webProcessMiB(session, "anonymous");
      // What the page keeps, against what the engine still holds of what it freed.
      const settled = await settledWebProcessMiB(session, "anonymous");
      await startStreamingTask(browser, async () => {});
      await startCensus(browser);
      const figures = await xKeys(browser, label, RUN_EVENTS);
      const census = describeCensus(await readCensus(browser));
      report(`${label}, its page while the keys were typed${aged}: ${census}; web process anonymous memory before the stream ${mib.toFixed(0)} MiB, once settled ${settled.toFixed(0)} MiB`);
      return { ...figures, census, mib };
    };
  const rounds: { fresh: XKeyFigures; aged: XKeyFigures }[] = [];
  for (let round = 0; round < AGE_ROUNDS; round++) {
    const fresh = () => home.inWindow(`X keys, ${rate} lines/s, fresh window, round ${round + 1}`, measure(0));
    const aged = () => home.inWindow(`X keys, ${rate} lines/s, window used ${AGE_MINUTES} min, round ${round + 1}`, measure(AGE_MINUTES));
    if (round % 2 === 0) {
      const f = await fresh();
      rounds.push({ fresh: f, aged: await aged() });
    } else {
      const a = await aged();
      rounds.push({ aged: a, fresh: await fresh() });
    }
  }
  home.remove();
  busy.stop();
  const of = (side: "fresh" | "aged", figure: "median" | "p95" | "framesPerSecond" | "newest") => spread(rounds.map((round) => round[side][figure]));
  report(
    `X keys, ${rate} lines/s beside 50 stored runs, a window used ${AGE_MINUTES} min against a fresh one, ${AGE_ROUNDS} rounds (${load()}): ` +
      `median used ${of("aged", "median")}, fresh ${of("fresh", "median")}; p95 used ${of("aged", "p95")}, fresh ${of("fresh", "p95")}; ` +
      `newest line p95 used ${of("aged", "newest")}, fresh ${of("fresh", "newest")}`,
  );
}, 7_200_000);

test("the raw output of a stored run of 3 MB, opened, scrolled to its oldest byte and selected, and its events opened", async () => {
  const { app, session } = await world("qm-bench-raw-");
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("main[aria-label=Workspace] h1").waitForDisplayed({ timeout: 120_000 });
  await fillTask(browser, "Long log");
  await browser.$("[role=dialog][aria-label='New task'] button[type=submit]").click();
  let task: AgentTask | undefined;
  while (task?.runs[0]?.status !== "completed") {
    await new Promise((done) => setTimeout(done, 200));
    task = ((await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[]).find((item) => item.prompt === "Long log");
  }
  // 3 MB more of its output, as a long session leaves it: 60 chunks of 50 KB; and 500 events.
  const runId = task!.runs[0]!.id;
  sqlite(
    join(app.dataDir, "quillmarrow.sqlite"),
    `WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 60),
       base(n) AS (SELECT IFNULL(max(sequence), 0) FROM run_output WHERE run_id = '${runId}')
     INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text)
     SELECT printf('long-%d', i), '${runId}', n + i, '2024-01-01T00:00:00.000Z', 'stdout',
            substr(replace(hex(zeroblob(1600)), '00', 'compiling crate 42 of 97 ... done' || CASE WHEN i % 2 = 0 THEN char(10) ELSE ' ' END), 1, 50000)
     FROM c, base;
     WITH RECURSIVE e(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM e WHERE i < 500),
       base(n) AS (SELECT IFNULL(max(sequence), 0) FROM agent_run_events WHERE run_id = '${runId}')
     INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, text, payload_json)
     SELECT printf('long-e-%d', i), '${runId}', n + i, '2024-01-01T00:00:00.000Z', 'tool-result', 'item', 'turn', 'assistant',
            'The tests pass now.', '{"exitCode":0,"tool":"bash"}' FROM e, base;`,
  );
  // The page reads the stored rows when it shows the run again.
  await browser.refresh();
  await pageSettled(browser);
  await browser.$("[role=tablist][aria-label='Run views']").waitForDisplayed({ timeout: 120_000 });
  await watchFrames(browser);
  await browser.pause(1000);
  await worstFrame(browser);
  await browser.setTimeout({ script: 300_000 });
  // Each step runs in the page and ends on the frame that shows it.
  const opened = await openRunView(browser, "Raw output", "pre.raw .rows", "compiling crate");
  await browser.pause(500);
  const openFrame = await worstFrame(browser);
  const scrolled = await browser.executeAsync((done: (value: number) => void) => {
    const view = document.querySelector("pre.raw") as HTMLElement;
    const start = performance.now();
    view.scrollTop = 0;
    const check = () => {
      const rows = view.querySelector(".rows")!.getBoundingClientRect();
      if (view.scrollTop === 0 && rows.top >= view.getBoundingClientRect().top) done(performance.now() - start);
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  await browser.pause(500);
  const scrollFrame = await worstFrame(browser);
  const inPage = await browser.execute(() => document.querySelector("pre.raw")!.textContent!.length);
  await browser.executeAsync((done: () => void) => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelector("pre.raw .rows")!);
    getSelection()!.removeAllRanges();
    getSelection()!.addRange(range);
    requestAnimationFrame(() => requestAnimationFrame(() => done()));
  });
  await browser.pause(500);
  const selectFrame = await worstFrame(browser);
  report(
    `raw output of a stored run of 3 MB: shown ${opened.toFixed(0)} ms after the click (longest frame ${openFrame.toFixed(0)} ms); ` +
      `its oldest byte shown ${scrolled.toFixed(0)} ms after the scroll (longest frame ${scrollFrame.toFixed(0)} ms); ` +
      `selecting the rows shown: longest frame ${selectFrame.toFixed(0)} ms (goal: no frame over 50 ms); ${inPage.toLocaleString("en")} characters in the page`,
  );
  // Back to its events, from the raw output.
  const events = await openRunView(browser, "Events", "[role=log][aria-label='Agent events']", "The tests pass now.");
  await browser.pause(500);
  const eventsFrame = await worstFrame(browser);
  report(`events of a stored run of 3 MB and 500 events: shown ${events.toFixed(0)} ms after the click (longest frame ${eventsFrame.toFixed(0)} ms; goal: no frame over 50 ms)`);
  await session.stop();
  await app.stop();
});

test("the history over 1,000,000 events", async () => {
  const { app: first, session, workspaceId, restart } = await world("qm-bench-history-");
  const database = join(first.dataDir, "quillmarrow.sqlite");
  await first.stop();
  const seeding = performance.now();
  sqlite(
    database,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
     INSERT INTO events (id, workspace_id, sequence, occurred_at, type, source, summary, payload_json)
     SELECT printf('e-%07d', i), '${workspaceId}', i + 100, printf('2026-01-01T00:00:%02d.000Z', i % 60),
            CASE i % 3 WHEN 0 THEN 'agent.run.started' WHEN 1 THEN 'agent.tool.completed' ELSE 'agent.run.completed' END,
            'orchestrator', printf('Event number %d', i), printf('{"n":%d}', i) FROM n;`,
  );
  report(`history: 1,000,000 events stored in ${((performance.now() - seeding) / 1000).toFixed(0)} s (setup)`);
  const app = await restart();
  const { browser } = session;
  await openWindow(browser, app);
  await watchFrames(browser);
  const opened = performance.now();
  await browser.$("nav[aria-label=Pages] button[aria-label=History]").click();
  await browser.$(".list [role=listitem]").waitForDisplayed({ timeout: 120_000 });
  report(`history: first page shown ${(performance.now() - opened).toFixed(0)} ms after the click`);
  await worstFrame(browser);
  const scrolling = await pageClock(browser);
  // Scrolls down a screen at a time for 20 s, as a reader holding Page Down.
  let worst = 0;
  let rows = 0;
  let maxRows = 0;
  const until = performance.now() + 20_000;
  while (performance.now() < until) {
    const seen = await browser.execute(() => {
      const list = document.querySelector(".list") as HTMLElement;
      list.scrollTop += list.clientHeight;
      return { rows: document.querySelectorAll(".list [role=listitem]").length, top: list.scrollTop };
    });
    maxRows = Math.max(maxRows, seen.rows);
    rows = Math.round(seen.top / 30);
    await browser.pause(16);
    worst = Math.max(worst, await worstFrame(browser));
  }
  report(`history: scrolled ${rows.toLocaleString("en")} rows in 20 s; at most ${maxRows} rows in the page; longest frame ${worst.toFixed(0)} ms`);
  report(`history: frames over 50 ms while scrolling: ${await longFrames(browser, scrolling)}`);
  await session.stop();
  await app.stop();
});

test("a review of 1,000 files", async () => {
  const { app, session, workspaceId } = await world("qm-bench-review-");
  await app.invoke("phase_seven_create_task", { request: { workspaceId, prompt: "Touch every file", agents: ["claude"] } });
  let task: AgentTask | undefined;
  while (!task || task.runs[0]!.status !== "completed") {
    task = ((await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[])[0];
    await new Promise((done) => setTimeout(done, 100));
  }
  const worktree = task.runs[0]!.worktreePath;
  for (let i = 0; i < 1000; i++) writeFileSync(join(worktree, `file-${String(i).padStart(4, "0")}.txt`), `line ${i}\n`);
  const replied = performance.now();
  await app.invoke("phase_seven_review_agent_run", { request: { runId: task.runs[0]!.id } });
  const command = performance.now() - replied;
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("main[aria-label=Workspace] h1").waitForDisplayed({ timeout: 120_000 });
  await browser.keys(["Control", "k"]);
  await browser.$("[role=dialog][aria-label='Command palette'] input").waitForDisplayed();
  await browser.keys("every".split(""));
  await browser.$("[role=listbox][aria-label=Actions]").$("li*=Touch every file").waitForDisplayed();
  await browser.keys("Enter");
  await browser.$("[role=tablist][aria-label='Run views']").waitForDisplayed();
  const shown = await browser.executeAsync((done: (value: number) => void) => {
    const tab = [...document.querySelectorAll("[aria-label='Run views'] button")].find((button) => button.textContent === "Review and apply") as HTMLElement;
    const start = performance.now();
    tab.click();
    // Open when the count is shown and the list's first rows are on screen
    // (the list holds only the rows in view).
    const check = () => {
      const summary = document.querySelector(".review > p")?.textContent ?? "";
      if (/1,000 files changed/.test(summary) && document.querySelector("ul[aria-label='Changed files'] li")) done(performance.now() - start);
      else requestAnimationFrame(check);
    };
    check();
  });
  // The command's time again, as the window's call met it, to tell it from the rendering.
  const again = performance.now();
  await app.invoke("phase_seven_review_agent_run", { request: { runId: task.runs[0]!.id } });
  const command2 = performance.now() - again;
  report(
    `review: the command answers 1,000 files in ${command.toFixed(0)} ms (then ${command2.toFixed(0)} ms); ` +
      `the review of 1,000 is shown ${shown.toFixed(0)} ms after the click, about ${(shown - Math.min(command, command2)).toFixed(0)} ms after the reply`,
  );
  await session.stop();
  await app.stop();
});

test("creating a task while 300 runs are stored at their output cap", async () => {
  const { app: first, session, workspaceId, restart } = await world("qm-bench-snapshot-");
  const database = join(first.dataDir, "quillmarrow.sqlite");
  await first.stop();
  // 100 tasks of 3 runs, each run with 300 chunks of 1.6 KB of output and 500 events.
  storeFinishedRuns(database, workspaceId, { tasks: 100, runsPerTask: 3, chunks: 300, chunkBytes: 1600 });
  const app = await restart();
  const sizeStarted = performance.now();
  const size = (await (await fetch(`http://127.0.0.1:${app.port}/ipc/phase_five_snapshot`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ request: {} }),
  })).arrayBuffer()).byteLength;
  report(`snapshot: the bridge answers ${(size / 1048576).toFixed(0)} MB in ${(performance.now() - sizeStarted).toFixed(0)} ms`);
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("main[aria-label=Workspace] h1").waitForDisplayed({ timeout: 120_000 });
  await watchFrames(browser);
  await fillTask(browser, "Another");
  // The window's start (its terminals, each answered with the snapshot)
  // ends before the user is done typing; the task is created after it.
  await browser.waitUntil(() => browser.execute(() => performance.getEntriesByName("quillmarrow:reply:phase_six_start_workspace").length > 0), {
    timeout: 120_000,
    interval: 250,
  });
  await worstFrame(browser);
  // Clicks and waits inside the page: a WebDriver poll for the heading walks
  // the whole page every 100 ms, which would hold up the frames it measures.
  await browser.setTimeout({ script: 300_000 });
  const timing = await browser.executeAsync((done: (value: { shown: number; replied: number } | string) => void) => {
    const submit = document.querySelector("[role=dialog][aria-label='New task'] button[type=submit]") as HTMLElement | null;
    if (!submit) return done("no submit button");
    const start = performance.now();
    submit.click();
    const check = () => {
      if ([...document.querySelectorAll("h2")].some((heading) => heading.textContent?.trim() === "Another")) {
        const reply = performance.getEntriesByName("quillmarrow:reply:phase_seven_create_task").at(-1);
        done({ shown: performance.now() - start, replied: reply ? reply.startTime - start : NaN });
      } else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  if (typeof timing === "string") throw new Error(timing);
  report(
    `snapshot: a reply of ${(size / 1048576).toFixed(0)} MB; creating a task from the window took ${timing.shown.toFixed(0)} ms ` +
      `(its reply read after ${timing.replied.toFixed(0)} ms); longest frame meanwhile ${(await worstFrame(browser)).toFixed(0)} ms`,
  );
  await session.stop();
  await app.stop();
});

// Loads the page with `load` and reads how long it took until the sidebar
// showed the first snapshot; then creates a task and reads how long its tab took.
async function openAndCreate(session: BrowserSession, round: number, load: () => Promise<unknown>): Promise<{ sidebar: number; task: number }> {
  const { browser } = session;
  await load();
  await browser.waitUntil(() => browser.execute(() => performance.getEntriesByName("quillmarrow:workspaces-shown").length > 0), {
    timeout: 120_000,
    interval: 50,
  });
  const sidebar = await browser.execute(() => performance.getEntriesByName("quillmarrow:workspaces-shown")[0]!.startTime);
  await browser.$("main[aria-label=Workspace] h1").waitForDisplayed({ timeout: 120_000 });
  await fillTask(browser, `Task ${round}`);
  await browser.setTimeout({ script: 300_000 });
  const task = await browser.executeAsync((prompt: string, done: (value: number) => void) => {
    const submit = document.querySelector("[role=dialog][aria-label='New task'] button[type=submit]") as HTMLElement;
    const start = performance.now();
    submit.click();
    const check = () => {
      if ([...document.querySelectorAll("h2")].some((heading) => heading.textContent?.trim() === prompt)) done(performance.now() - start);
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, `Task ${round}`);
  return { sidebar, task };
}

// Navigates the browser to a new address of the page each round, as a person
// opening it anew does (the engine keeps the pages left in its back-forward cache).
const navigateTo = (session: BrowserSession, app: App, round: number) => () =>
  session.browser.url(app.url.replace(/#.*/, "") + "?round=" + round + "#token=" + app.token);

// "median 812 ms (640–1020 over 8)": the median and the spread of samples.
const spread = (values: number[], unit = "ms") =>
  `median ${median(values).toFixed(unit === "ms" ? 0 : 2)}${unit === "ms" ? " ms" : "×"} ` +
  `(${Math.min(...values).toFixed(unit === "ms" ? 0 : 2)}–${Math.max(...values).toFixed(unit === "ms" ? 0 : 2)} over ${values.length})`;

// The first MiniBrowser's blank page of this run, beside which the window's figure is told.
let blankPageMiB: number | undefined;

// Rounds of each home; the first four also make the memory figure (four loads and four tasks).
const PAGE_ROUNDS = 10;
const MEMORY_ROUNDS = 4;

test("the page beside 50 stored runs of 3 MB, and beside none", async () => {
  interface Side {
    label: string;
    app: App;
    session: BrowserSession;
    blank: number;
    blankAnonymous: number;
    sidebar: number[];
    task: number[];
  }
  const sides: Side[] = [];
  for (const stored of [false, true]) {
    const { app: first, session, workspaceId, restart } = await world(stored ? "qm-bench-page-stored-" : "qm-bench-page-empty-");
    let app = first;
    if (stored) {
      const database = join(first.dataDir, "quillmarrow.sqlite");
      await first.stop();
      storeFinishedRuns(database, workspaceId, FIFTY_RUNS_OF_3_MB);
      app = await restart();
    }
    await session.browser.url("about:blank");
    const blank = webProcessMiB(session);
    blankPageMiB ??= blank;
    const blankAnonymous = webProcessMiB(session, "anonymous");
    sides.push({ label: stored ? "beside 50 stored runs of 3 MB" : "on an empty home", app, session, blank, blankAnonymous, sidebar: [], task: [] });
  }
  const [empty, stored] = sides as [Side, Side];
  // The two homes take turns, each first in every other round, so that the
  // load of the moment on the machine weighs on both alike.
  for (let round = 0; round < PAGE_ROUNDS; round++) {
    for (const side of round % 2 === 0 ? [empty, stored] : [stored, empty]) {
      const { sidebar, task } = await openAndCreate(side.session, round, navigateTo(side.session, side.app, round));
      side.sidebar.push(sidebar);
      side.task.push(task);
    }
    if (round + 1 !== MEMORY_ROUNDS) continue;
    const atOnce = sides.map((side) => webProcessMiB(side.session));
    for (const [index, side] of sides.entries()) {
      const settled = await settledWebProcessMiB(side.session);
      report(
        `page ${side.label}: web process after four loads and four tasks ${atOnce[index]!.toFixed(0)} MiB at once ` +
          `(${(atOnce[index]! / side.blank).toFixed(2)}×), ${settled.toFixed(0)} MiB once settled ` +
          `(${(settled / side.blank).toFixed(2)}×) (a blank page: ${side.blank.toFixed(0)} MiB; goal ≤ 1.5×); of which anonymous ` +
          `${webProcessMiB(side.session, "anonymous").toFixed(0)} MiB (a blank page: ${side.blankAnonymous.toFixed(0)} MiB)`,
      );
    }
  }
  for (const side of sides) {
    report(`page ${side.label}: sidebar shown ${spread(side.sidebar)} after the page opened; New task → its tab ${spread(side.task)}`);
    await side.session.stop();
    await side.app.stop();
  }
  // Each round's two loads came close together: their ratio is the least touched by the load of the moment.
  const ratios = (of: (side: Side) => number[]) => of(stored).map((value, round) => value / of(empty)[round]!);
  report(
    `page: stored / empty: sidebar ${(median(stored.sidebar) / median(empty.sidebar)).toFixed(2)}× of the medians, ` +
      `round by round ${spread(ratios((side) => side.sidebar), "×")} (goal ≤ 1.2×); ` +
      `New task ${(median(stored.task) / median(empty.task)).toFixed(2)}× of the medians, ` +
      `round by round ${spread(ratios((side) => side.task), "×")} (goal ≤ 1.2×)`,
  );
});

test("the application's own window after four reloads and four tasks", async () => {
  const scratch = mkdtempSync(join(tmpdir(), "qm-bench-window-"));
  const agents = fakeAgents(scratch);
  agents.set("claude", { FAKE_RUN_MODE: "exit" });
  const home = join(scratch, "home");
  mkdirSync(home);
  const before = await startApp({ home, env: agents.env });
  await before.invoke("phase_five_create_workspace", {
    request: { name: "bench", path: makeRepository(scratch, "bench"), terminals: ["bash"], initializeGit: false },
  });
  await before.stop();
  const { session } = await startInWindow({ home, env: agents.env });
  running.push(session);
  await pageSettled(session.browser);
  const first = await settledWebProcessMiB(session);
  const firstAnonymous = webProcessMiB(session, "anonymous");
  const sidebar: number[] = [];
  const task: number[] = [];
  // The window never navigates: a person starts it anew or reloads its page.
  for (let round = 0; round < MEMORY_ROUNDS; round++) {
    const figures = await openAndCreate(session, round, () => session.browser.refresh());
    sidebar.push(figures.sidebar);
    task.push(figures.task);
  }
  const atOnce = webProcessMiB(session);
  const settled = await settledWebProcessMiB(session);
  const anonymous = webProcessMiB(session, "anonymous");
  const beside = (mib: number) => (blankPageMiB ? ` (${(mib / blankPageMiB).toFixed(2)}× MiniBrowser's blank page of this run)` : "");
  report(
    `window: web process after its first screen ${first.toFixed(0)} MiB once settled${beside(first)}, of which anonymous ${firstAnonymous.toFixed(0)} MiB; ` +
      `after four reloads and four tasks ${atOnce.toFixed(0)} MiB at once${beside(atOnce)}, ${settled.toFixed(0)} MiB once settled${beside(settled)}, ` +
      `of which anonymous ${anonymous.toFixed(0)} MiB; ` +
      `sidebar shown ${spread(sidebar)}, New task → its tab ${spread(task)}`,
  );
  await session.stop();
});

// Whether pages that saw live activity are freed once they leave the
// back-forward cache (MiniBrowser keeps the last two): each round's page
// creates a task in its form and holds a 40 MiB mark of its own; after the
// rounds the browser opens the page without a token (a page that sees no
// activity) until every page of the rounds has left the cache. A page kept
// alive keeps its mark, so what stays over the first such page tells kept
// pages (40 MiB each) from what the engine keeps of having run them.
test("pages that saw live activity, once left", async () => {
  const { app, session } = await world("qm-bench-left-");
  const { browser } = session;
  const quiet = (index: number) => browser.url(app.url.replace(/#.*/, "") + "?quiet=" + index);
  await quiet(0);
  const before = await settledWebProcessMiB(session);
  const beforeAnonymous = webProcessMiB(session, "anonymous");
  const atOnce: string[] = [];
  const MARK_MIB = 40;
  for (let round = 0; round < 6; round++) {
    await openAndCreate(session, round, navigateTo(session, app, round));
    await browser.execute((mebibytes: number) => {
      (window as unknown as { __mark: Uint8Array }).__mark = new Uint8Array(mebibytes << 20).fill(7);
    }, MARK_MIB);
    atOnce.push(webProcessMiB(session, "anonymous").toFixed(0));
  }
  for (let index = 1; index <= 3; index++) await quiet(index);
  const left = await settledWebProcessMiB(session);
  const leftAnonymous = webProcessMiB(session, "anonymous");
  report(
    `left pages: anonymous memory after each of six rounds (a task created in the page, a ${MARK_MIB} MiB mark held) ${atOnce.join(", ")} MiB; ` +
      `once all left, ${left.toFixed(0)} MiB once settled (before the rounds: ${before.toFixed(0)} MiB), of which anonymous ` +
      `${leftAnonymous.toFixed(0)} MiB (before: ${beforeAnonymous.toFixed(0)} MiB; a page kept alive would hold ${MARK_MIB} MiB more each)`,
  );
  await session.stop();
  await app.stop();
});

test("50 local clients read the page's form of the snapshot while two runs stream 5,000 lines a second", async () => {
  const { app: first, session, workspaceId, restart } = await world("qm-bench-clients-", join(import.meta.dirname, "../streaming-run-agent"));
  const database = join(first.dataDir, "quillmarrow.sqlite");
  await first.stop();
  storeFinishedRuns(database, workspaceId, FIFTY_RUNS_OF_3_MB);
  // Two streaming runs, each printing 2,500 lines a second (5,000 in all).
  process.env.STREAM_RATE = "2500";
  const app = await restart();
  delete process.env.STREAM_RATE;
  await session.stop();
  for (const prompt of ["Stream one", "Stream two"])
    await app
      .invoke("phase_seven_create_task", {
        request: { workspaceId, prompt, agents: ["claude"] },
      })
      .catch((error) => report(`clients: a streaming task could not be created: ${String(error)}`));
  const latencies: number[] = [];
  let failures = 0;
  const until = performance.now() + 20_000;
  await Promise.all(
    Array.from({ length: 50 }, async () => {
      while (performance.now() < until) {
        const started = performance.now();
        const response = await fetch(`http://127.0.0.1:${app.port}/ipc/phase_five_snapshot`, {
          method: "POST",
          headers: {
            Authorization: `Bearer ${app.token}`,
            "Content-Type": "application/json",
            // What the page reads: runs without their stored rows.
            "X-Quillmarrow-Document": "page",
          },
          body: JSON.stringify({ request: {} }),
        }).catch(() => null);
        // A reply cut off midway counts as failed, as a refused one does.
        const read = response && response.status < 500 ? await response.arrayBuffer().catch(() => null) : null;
        if (!read) failures += 1;
        latencies.push(performance.now() - started);
      }
    }),
  );
  report(
    `clients: 50 reading the page's form of the snapshot for 20 s while two runs stream: ${latencies.length} reads, p50 ${percentile(latencies, 50).toFixed(0)} ms, ` +
      `p99 ${percentile(latencies, 99).toFixed(0)} ms (goal ≤ 1 s), ${failures} failed or 5xx`,
  );
  await app.stop();
});
