// Starts the real executable headless (its own data folder and home) and a
// real browser: WebKitWebDriver driving WebKitGTK's MiniBrowser on the
// display that xvfb-run gives. Everything is stopped by `stop()`.

import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { readlink } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll } from "vitest";
import { remote } from "webdriverio";
import type { DesktopSnapshot, WorkspaceSummary } from "../../src/document/api";
import { preferencesRequest } from "../../src/preferences/request";
import { fakeAgents, type FakeAgents } from "./fake_agents";

export const EXECUTABLE = resolve(process.env.QUILLMARROW_EXECUTABLE ?? join(import.meta.dirname, "../../../build/src/app/quillmarrow"));
const MINIBROWSER = process.env.QUILLMARROW_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

export interface App {
  url: string;
  port: number;
  token: string;
  home: string;
  dataDir: string;
  process: ChildProcess;
  stop(): Promise<void>;
  /** Calls a command over the bridge as the page would. */
  invoke<T = unknown>(command: string, payload?: object): Promise<T>;
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

function accepts(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });
}

function waitForExit(child: ChildProcess): Promise<void> {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.once("exit", () => done());
  });
}

/**
 * Starts the application in `home` (a fresh folder unless given, so a restart keeps the data).
 * Its terminals draw without WebGL unless `webgl` is set: the journeys read a
 * terminal's lines from the rows xterm.js's DOM renderer draws, and the test
 * browser's WebGL is Mesa's software one, which crashed pages now and then.
 */
export async function startApp(options: { home?: string; env?: Record<string, string>; webgl?: boolean } = {}): Promise<App> {
  const home = options.home ?? mkdtempSync(join(tmpdir(), "qm-e2e-"));
  const child = spawn(EXECUTABLE, ["--headless"], {
    env: { ...appEnvironment(home), QUILLMARROW_HEADLESS: "1", ...options.env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const line = await startLine(child, home);
  const app: App = {
    ...bridgeOf(line, home),
    process: child,
    async stop() {
      child.kill("SIGTERM");
      await waitForExit(child);
    },
  };
  if (!options.webgl) await setTerminalPreferences(app, { useWebgl: false });
  return app;
}

/**
 * The environment of a start in `home`: its own data, state, configuration and
 * cache folders. The home gets an empty .zshrc unless it has one: without
 * startup files zsh shows its new-user menu (to every account but root), which
 * would take a terminal's first typed line.
 */
function appEnvironment(home: string): NodeJS.ProcessEnv {
  mkdirSync(home, { recursive: true });
  if (!existsSync(join(home, ".zshrc"))) writeFileSync(join(home, ".zshrc"), "");
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    QUILLMARROW_DATA_DIR: join(home, "data"),
  };
}

/**
 * The address that the application in `home` prints once it has started,
 * read from `child`'s output (the application's, or its launcher's, which
 * the application writes through); its output and log serve a failure's report.
 */
async function startLine(child: ChildProcess, home: string): Promise<string> {
  let stderr = "";
  let ended = "";
  child.stderr!.on("data", (chunk) => (stderr += String(chunk)));
  child.once("exit", (code, signal) => (ended = `the application ended (${signal ?? `exit code ${code}`})\n`));
  // The application logs to a file in its state folder; its error output holds only what came before.
  const logFile = join(home, ".local/state/com.quillmarrow.desktop/quillmarrow.log");
  lastAppLog = () => ended + stderr + (existsSync(logFile) ? readFileSync(logFile, "utf8") : "");
  return new Promise<string>((done, fail) => {
    let out = "";
    child.stdout!.on("data", (chunk) => {
      out += String(chunk);
      const match = /Quillmarrow is running at (\S+)/.exec(out);
      if (match) done(match[1]!);
    });
    child.once("exit", (code) => fail(new Error(`the application exited (${code}) before it started: ${stderr}`)));
  });
}

/** The bridge of the application that printed the start line `line`. */
function bridgeOf(line: string, home: string): Omit<App, "process" | "stop"> {
  const address = new URL(line);
  const token = new URLSearchParams(address.hash.slice(1)).get("token")!;
  const port = Number(address.port);
  return {
    url: line,
    port,
    token,
    home,
    dataDir: join(home, "data"),
    async invoke<T>(command: string, payload: object = {}) {
      const response = await fetch(`http://127.0.0.1:${port}/ipc/${command}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(payload),
      });
      const value = (await response.json()) as T;
      if (!response.ok) throw new Error(`${command} failed: ${JSON.stringify(value)}`);
      return value;
    },
  };
}

/** Stores the terminal preferences with `change` laid over them; the snapshot that answers. */
export async function setTerminalPreferences(app: Pick<App, "invoke">, change: Record<string, unknown>): Promise<DesktopSnapshot> {
  const { preferences } = await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const request = preferencesRequest({ ...preferences, terminal: { ...(preferences.terminal as object), ...change } });
  return app.invoke<DesktopSnapshot>("phase_ten_update_runtime_preferences", { request });
}

export type Browser = WebdriverIO.Browser;

export interface BrowserSession {
  browser: Browser;
  /** The driver's process: the browser and its web processes are its descendants. */
  driverPid: number | undefined;
  stop(): Promise<void>;
}

/** The browser of this file's journeys, for the report of a failed one. */
let started: Browser | null = null;
/** How the application started last ended, what it wrote to its error output and its log. */
let lastAppLog: () => string = () => "";
const LOG_LINES = 40;

let runFolder: string | undefined;

/**
 * A file named `name` in a folder of this run's own, made at the first call
 * and kept (for pictures a person looks at after a failure): fixed names in
 * the shared temporary folder could be another account's.
 */
export function runFile(name: string): string {
  runFolder ??= mkdtempSync(join(tmpdir(), "qm-e2e-run-"));
  return join(runFolder, name);
}

/**
 * A picture of the display the browser shows on, saved as `file`. Taken from
 * the X display, not through the driver: without compositing (see
 * startBrowser) the driver's screenshot never answers.
 */
export function saveScreen(file: string): void {
  execFileSync("import", ["-window", "root", file], { timeout: 30_000 });
}

/** What the page showed when a journey failed: its toasts and the text of its main area. */
export async function failureReport(): Promise<string> {
  const browser = started;
  if (!browser) return "";
  const read = async (selector: string) =>
    browser
      .$$(selector)
      .map((element) => element.getText())
      .catch((error: unknown) => [`(unreadable: ${String(error)})`]);
  const [toasts, main, unanswered] = await Promise.all([
    read(".toast"),
    read("main"),
    // Calls that got no answer at all (each command's newest), with the engine's words for why.
    browser
      .execute(() =>
        performance
          .getEntriesByType("mark")
          .filter((mark) => mark.name.startsWith("quillmarrow:no-answer:"))
          .map((mark) => `${Math.round(mark.startTime)} ms: ${mark.name.slice("quillmarrow:no-answer:".length)}: ${String((mark as PerformanceMark).detail)}`),
      )
      .catch((error: unknown) => [`(unreadable: ${String(error)})`]),
  ]);
  // A page without a main area (the dictation pill) is shown whole.
  const shown = main.length > 0 ? main : await read("body");
  const log = lastAppLog().trimEnd().split("\n").slice(-LOG_LINES).join("\n");
  return `toasts: ${JSON.stringify(toasts)}\nunanswered calls: ${JSON.stringify(unanswered)}\n${main.length > 0 ? "main" : "body"}: ${JSON.stringify(shown.join("\n").slice(0, 4000))}\nthe application's last log lines:\n${log}`;
}

/** A MiniBrowser driven by WebKitWebDriver; needs a display (the suite runs under xvfb-run). */
export async function startBrowser(): Promise<BrowserSession> {
  const { port, driver } = await startDriver(process.env, "ignore");
  try {
    return await driverSession(port, driver, { browserName: "MiniBrowser", binary: MINIBROWSER, args: ["--automation"] });
  } catch (error) {
    driver.kill("SIGTERM");
    await waitForExit(driver);
    throw error;
  }
}

/**
 * `env` with one locale, whatever the account's: the browser draws its own
 * form fields by it and words its own messages (a field's refusal) in it.
 */
function browserLocale(env: NodeJS.ProcessEnv): NodeJS.ProcessEnv {
  const pinned = Object.fromEntries(Object.entries(env).filter(([name]) => name !== "LANGUAGE" && !name.startsWith("LC_")));
  return { ...pinned, LANG: "C.UTF-8" };
}

/**
 * WebKitWebDriver, listening on a port of its own. The browser it starts
 * inherits `env` and the driver's output (`stdio`).
 */
async function startDriver(env: NodeJS.ProcessEnv, stdio: "ignore" | "pipe"): Promise<{ port: number; driver: ChildProcess }> {
  const port = await freePort();
  // The browser paints with Skia on the processor and composites without
  // OpenGL: there is no GPU here, and Mesa's software GL crashed the page now
  // and then (a protection fault in swrast_dri.so) and, compositing every
  // frame in llvmpipe, held each frame for 100–170 ms on a shared processor.
  // The driver's screenshots need compositing: pictures come from saveScreen.
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    stdio: ["ignore", stdio, stdio],
    env: { ...browserLocale(env), WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1", WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
  });
  // The driver takes a moment to listen; ask for a session only once it does.
  for (let attempt = 0; attempt < 300 && !(await accepts(port)); attempt++) {
    await new Promise((done) => setTimeout(done, 100));
  }
  return { port, driver };
}

/**
 * A session of the driver on `port`, which starts the browser `binary` with
 * `args`; `stop()` ends it and the driver. A failure to start it is thrown
 * once `attempts` have failed, the driver left running.
 */
async function driverSession(
  port: number,
  driver: ChildProcess,
  launch: { browserName: string; binary: string; args: string[] },
  attempts = 5,
  sessionTimeout?: number,
): Promise<BrowserSession> {
  let lastError: unknown;
  for (let attempt = 0; attempt < attempts; attempt++) {
    try {
      const browser = await remote({
        hostname: "127.0.0.1",
        port,
        logLevel: "error",
        // Waits end on what the page shows; the bound only stops a journey that went wrong.
        waitforTimeout: 30_000,
        connectionRetryCount: 0,
        ...(sessionTimeout === undefined ? {} : { connectionRetryTimeout: sessionTimeout }),
        capabilities: {
          browserName: launch.browserName,
          "wdio:enforceWebDriverClassic": true,
          "webkitgtk:browserOptions": { binary: launch.binary, args: launch.args },
        } as WebdriverIO.Capabilities,
      });
      started = browser;
      return {
        browser,
        driverPid: driver.pid,
        async stop() {
          if (started === browser) started = null;
          await browser.deleteSession().catch(() => {});
          driver.kill("SIGTERM");
          await waitForExit(driver);
        },
      };
    } catch (error) {
      lastError = error;
      if (attempt + 1 < attempts) await new Promise((done) => setTimeout(done, 500));
    }
  }
  throw new Error(`WebKitWebDriver did not start a session: ${String(lastError)}`);
}

/**
 * The application in its own window, started by WebKitWebDriver for
 * automation in `home` (a fresh folder unless given, so a restart keeps the
 * data): the session's browsing context is the main window's page, with its
 * own scheme and command channel, as a person sees it. The bridge stays for
 * the test's own calls; `app.pid` is the application's process. `app.stop()`
 * ends the application as SIGTERM does; `session.stop()` ends it too, then
 * the session and the driver. The application accepts automation only in a
 * network namespace of its own: run such journeys under
 * tests/support/private_network.sh (CTest does). `sessionTimeout` bounds
 * the wait for a session (by default the client's own).
 */
export async function startInWindow(
  options: { home?: string; env?: Record<string, string>; args?: string[]; sessionTimeout?: number } = {},
): Promise<{ app: Omit<App, "process"> & { pid: number }; session: BrowserSession }> {
  const home = options.home ?? mkdtempSync(join(tmpdir(), "qm-e2e-"));
  const { port, driver } = await startDriver({ ...appEnvironment(home), ...options.env }, "pipe");
  const line = startLine(driver, home);
  // Read only once a session exists; a launch that fails reports itself below.
  line.catch(() => undefined);
  const stopApplication = async () => {
    const pid = await launchedApplication(driver);
    if (pid === undefined) return;
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      return;
    }
    await waitUntilGone(pid);
  };
  let session: BrowserSession;
  try {
    // A failed launch is not tried again: the next would find the data folder's instance.
    session = await driverSession(
      port,
      driver,
      { browserName: WINDOW_BROWSER_NAME, binary: EXECUTABLE, args: options.args ?? ["--automation"] },
      1,
      options.sessionTimeout,
    );
  } catch (error) {
    // Whether the application itself came up tells a refused session from a failed start.
    const state = await Promise.race([
      line.then(
        () => "the application had started",
        () => "the application had not started",
      ),
      new Promise<string>((done) => setTimeout(() => done("the application had not started"), START_WAIT_MS)),
    ]);
    await stopApplication();
    driver.kill("SIGTERM");
    await waitForExit(driver);
    throw new Error(`${String(error)} (${state})\n${lastAppLog()}`);
  }
  const pid = await launchedApplication(driver);
  if (pid === undefined) {
    await session.stop();
    throw new Error(`the driver's session has no application process\n${lastAppLog()}`);
  }
  const app = { ...bridgeOf(await line, home), pid, stop: stopApplication };
  return {
    app,
    session: {
      browser: session.browser,
      driverPid: session.driverPid,
      async stop() {
        await app.stop();
        await session.stop();
      },
    },
  };
}

// How long a start that WebDriver refused a session is given to print its start line.
const START_WAIT_MS = 60_000;

/** The browser name that the application gives a WebDriver session. */
export const WINDOW_BROWSER_NAME = "Quillmarrow";

/**
 * The application that WebKitWebDriver started, by its process id: a child
 * of the driver's running this suite's executable (none once it has ended).
 */
async function launchedApplication(driver: ChildProcess): Promise<number | undefined> {
  const executable = realpathSync(EXECUTABLE);
  const tasks = join("/proc", String(driver.pid), "task");
  for (const task of existsSync(tasks) ? readdirSync(tasks) : []) {
    const children = readFileSync(join(tasks, task, "children"), "utf8")
      .split(" ")
      .filter(Boolean);
    for (const child of children) {
      const image = await readlink(join("/proc", child, "exe")).catch(() => "");
      if (image === executable) return Number(child);
    }
  }
  return undefined;
}

/** Waits until process `pid` (not a child of this one) has ended: gone, or a zombie that its parent has still to reap. */
async function waitUntilGone(pid: number, timeout = 120_000): Promise<void> {
  const deadline = performance.now() + timeout;
  const ended = () => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
    } catch {
      return true;
    }
  };
  while (!ended()) {
    if (performance.now() > deadline) throw new Error(`process ${pid} did not end within ${timeout} ms`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

export function removeHome(home: string): void {
  rmSync(home, { recursive: true, force: true });
}

/** The application and the browser of a file's journeys; a journey that starts the application again puts the new one in `app`. */
export interface Journey {
  app: App;
  session: BrowserSession;
}

/**
 * Starts the application and a browser before the file's tests (the hooks
 * the file registers after this call run after it) and stops both after
 * them. `options` is asked for in the hook, so that it may make the files
 * the application starts with; a `scratch` folder the journeys make their
 * files in is removed after them, with the application's home.
 */
export function startJourney(setup: { options?: () => Parameters<typeof startApp>[0]; scratch?: string } = {}): Journey {
  const journey = {} as Partial<Journey>;
  beforeAll(async () => {
    journey.app = await startApp(setup.options?.());
    journey.session = await startBrowser();
  });
  afterAll(async () => {
    await journey.session?.stop();
    await journey.app?.stop();
    if (setup.scratch === undefined) return;
    if (journey.app) removeHome(journey.app.home);
    removeHome(setup.scratch);
  });
  return journey as Journey;
}

/** Opens the application's window in the browser and waits until it is connected. */
export async function openWindow(browser: Browser, app: App): Promise<void> {
  await browser.url(app.url);
  await pageSettled(browser);
}

/**
 * Waits until the page is connected and its frame has stopped moving: the
 * welcome banner, which comes with the first-run answer, shifts everything
 * below it, and a click aimed before the shift lands on the wrong control.
 * The page may still be loading anew: an address that differs from the
 * page's own only in a new token loads the page again once it is opened,
 * and what is asked of the old page meanwhile fails; it is asked again.
 */
export async function pageSettled(browser: Browser): Promise<void> {
  let lastError: unknown;
  const settled = async () => {
    try {
      const status = browser.$("footer [role=status]");
      if (!(await status.isDisplayed()) || !(await status.getText()).includes("Connected")) return false;
      return await browser.$(".window:not([aria-busy=true])").isExisting();
    } catch (error) {
      lastError = error;
      return false;
    }
  };
  try {
    await browser.waitUntil(settled, { timeout: 90_000 });
  } catch (error) {
    throw new Error(`The page did not show itself connected and settled: ${String(error)}${lastError ? `; the last failed read: ${String(lastError)}` : ""}`);
  }
}

const AXE_SOURCE = readFileSync(join(import.meta.dirname, "../../node_modules/axe-core/axe.min.js"), "utf8");

export interface AxeViolation {
  id: string;
  impact: string;
  help: string;
  nodes: string[];
}

// Rules that axe-core ships switched off as still settling, and that find
// serious faults here: a control whose spoken name does not hold the words it
// shows (voice control users say what they see).
const EXTRA_RULES = ["label-content-name-mismatch"];
const AXE_SECONDS = 180;

/** axe-core's serious and critical findings on the page as it is now. */
export async function seriousAccessibilityViolations(browser: Browser): Promise<AxeViolation[]> {
  const rules = Object.fromEntries(EXTRA_RULES.map((rule) => [rule, { enabled: true }]));
  const found = await axeViolations(browser, { rules });
  return found.filter((violation) => violation.impact === "serious" || violation.impact === "critical");
}

// What a screen reader's user moves through a page by: its one h1, landmarks
// told apart by their names, and headings that skip no level.
const STRUCTURE_RULES = ["page-has-heading-one", "landmark-unique", "heading-order"];

/** axe-core's findings of the page's structure (moderate in its scale), on the page as it is now. */
export function structureViolations(browser: Browser): Promise<AxeViolation[]> {
  return axeViolations(browser, { runOnly: { type: "rule", values: STRUCTURE_RULES } });
}

/** axe-core's findings of the given rules alone, on the page as it is now. */
export function ruleViolations(browser: Browser, rules: string[]): Promise<AxeViolation[]> {
  return axeViolations(browser, { runOnly: { type: "rule", values: rules } });
}

async function axeViolations(browser: Browser, options: Record<string, unknown>): Promise<AxeViolation[]> {
  // The script itself carries axe-core, so the page's policy (no eval) does not stand in the way.
  const script = `${AXE_SOURCE}
;const done = arguments[arguments.length - 1];
axe.run(document, { resultTypes: ["violations"], ...${JSON.stringify(options)} }).then(done, (error) => done({ error: String(error) }));`;
  // A whole page's checks take seconds, and many more on a loaded machine;
  // the bound only stops a run gone wrong.
  await browser.setTimeout({ script: AXE_SECONDS * 1000 });
  const found = (await browser.executeAsync(script)) as {
    violations?: { id: string; impact: string; help: string; nodes: { target: string[]; failureSummary?: string }[] }[];
    error?: string;
  };
  if (found.error) throw new Error(`axe-core could not run: ${found.error}`);
  return (found.violations ?? []).map((violation) => ({
    id: violation.id,
    impact: violation.impact,
    help: violation.help,
    nodes: violation.nodes.map((node) => `${node.target.join(" ")}: ${node.failureSummary ?? ""}`),
  }));
}

/** Sends the page the close request that the desktop shell sends when the user closes the main window. */
export function requestWindowClose(app: App): Promise<unknown> {
  return app.invoke("plugin:event|emit_to", { event: "main-window-close-requested", target: "main", payload: { trayAvailable: false } });
}

/** Makes a git repository with one commit in a fresh folder. */
export function makeRepository(parent: string, name: string): string {
  const folder = join(parent, name);
  mkdirSync(folder, { recursive: true });
  const git = (...args: string[]) =>
    execFileSync("git", args, {
      cwd: folder,
      env: { ...process.env, GIT_AUTHOR_NAME: "T", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "T", GIT_COMMITTER_EMAIL: "t@example.com" },
    });
  git("init", "-q", "-b", "main");
  writeFileSync(join(folder, "README.md"), "hello\n");
  git("add", ".");
  git("commit", "-q", "-m", "first");
  return folder;
}

/** Waits until the element of `selector` exists and its text holds `text`. */
export async function waitForText(browser: Browser, selector: string, text: string, timeout = 30_000): Promise<void> {
  // What the element last showed goes into the failure, to tell a wrong text from a missing one.
  let last: string | null = null;
  await browser
    .waitUntil(
      async () => {
        const element = await browser.$(selector);
        last = (await element.isExisting()) ? await element.getText() : null;
        return last !== null && last.includes(text);
      },
      { timeout },
    )
    .catch(() => {
      const shown = last === null ? "nothing (not in the page)" : JSON.stringify(last.slice(0, 2000));
      throw new Error(`${selector} never showed "${text}"; it showed ${shown}`);
    });
}

/**
 * Activates the first element of `selector` from the keyboard, as a keyboard
 * user does: focused as Tab would leave it, then Enter. A click would not
 * show where the focus goes afterwards.
 */
export async function pressByKeyboard(browser: Browser, selector: string): Promise<void> {
  const control = await browser.$(selector);
  await control.waitForEnabled({ timeout: 30_000 });
  await control.scrollIntoView({ block: "center" });
  await browser.execute((element: HTMLElement) => element.focus(), control as unknown as HTMLElement);
  await browser.keys("Enter");
}

/**
 * Waits until the focus is on an element that `selector` matches; the failure
 * says where it is instead (the page's body, a control no longer in the page).
 */
export async function focusGoesTo(browser: Browser, selector: string, timeout = 30_000): Promise<void> {
  let last = "";
  await browser
    .waitUntil(
      async () => {
        last = await browser.execute((wanted: string) => {
          const active = document.activeElement;
          if (active?.matches(wanted)) return "";
          if (!active || active === document.body) return "the page's body";
          const where = active.isConnected ? "" : " (no longer in the page)";
          return `${active.outerHTML.slice(0, 300)}${where}`;
        }, selector);
        return last === "";
      },
      { timeout },
    )
    .catch(() => {
      throw new Error(`the focus never went to ${selector}; it is on ${last}`);
    });
}

/**
 * Where each of `fragments` starts on the screen, left to right, as the page
 * draws the text of the first element of `selector`: each is looked for in its
 * text after the one before it, within one text node. A right-to-left override
 * that reaches words outside a name shows as fragments out of order; null
 * stands for one not found.
 */
export function visualStarts(browser: Browser, selector: string, fragments: string[]): Promise<(number | null)[]> {
  return browser.execute(
    (selector: string, fragments: string[]) => {
      const root = document.querySelector(selector);
      if (!root) return fragments.map(() => null);
      const nodes: Text[] = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) nodes.push(walker.currentNode as Text);
      let node = 0;
      let from = 0;
      return fragments.map((fragment) => {
        for (; node < nodes.length; node++, from = 0) {
          const at = nodes[node]!.data.indexOf(fragment, from);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(nodes[node]!, at);
          range.setEnd(nodes[node]!, at + fragment.length);
          from = at + fragment.length;
          return range.getBoundingClientRect().left;
        }
        return null;
      });
    },
    selector,
    fragments,
  );
}

/** A project from a new repository in `parent`, with one workspace holding a terminal of each profile of `terminals` (not started). */
export async function makeWorkspace(app: App, parent: string, name: string, terminals = ["bash"]): Promise<WorkspaceSummary> {
  const repository = makeRepository(parent, name);
  const created = await app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name, path: repository, initializeGit: false },
  });
  const project = created.projects.find((candidate) => candidate.path === repository) ?? created.projects[0]!;
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_project_workspace", {
    request: { projectId: project.id, name: "work", terminals, startWorkspace: false },
  });
  return snapshot.workspaces.find((workspace) => workspace.projectId === project.id)!;
}

/**
 * The application with fake agents (see fake_agents.ts) and one workspace
 * "shop" on a new repository in `scratch`, shown in a browser.
 */
export async function startWithAgentWorkspace(scratch: string): Promise<{ app: App; session: BrowserSession; agents: FakeAgents; repository: string }> {
  const agents = fakeAgents(scratch);
  const repository = makeRepository(scratch, "shop");
  const app = await startApp({ env: agents.env });
  const session = await startBrowser();
  await app.invoke("phase_five_create_workspace", {
    request: { name: "shop", path: repository, terminals: ["bash"], initializeGit: false },
  });
  await openWindow(session.browser, app);
  return { app, session, agents, repository };
}

/**
 * Stores `count` messages in a thread, the user's and the agent's in turn,
 * straight into the database, as a thread that has run a long time holds
 * them. `question` and `answer` are SQL expressions of the sequence `i`.
 */
export function storeThreadMessages(app: App, threadId: string, count: number, question: string, answer: string): void {
  execFileSync("sqlite3", [
    join(app.dataDir, "quillmarrow.sqlite"),
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
     INSERT INTO workspace_thread_events (id, thread_id, sequence, occurred_at, kind, turn_id, item_id, role, title, text, status, payload_json)
     SELECT printf('%08x-0000-4000-8000-%012x', i, i), '${threadId}', i, '2026-01-01T00:00:00Z',
            CASE WHEN i % 2 = 1 THEN 'user-message' ELSE 'assistant-message' END, 'turn-' || ((i + 1) / 2), 'm' || i,
            CASE WHEN i % 2 = 1 THEN 'user' ELSE 'assistant' END, NULL,
            CASE WHEN i % 2 = 1 THEN ${question} ELSE ${answer} END,
            'completed', '{}' FROM n;
     UPDATE workspace_threads SET last_event_sequence = ${count} WHERE id = '${threadId}';`,
  ]);
}

/** Opens the new-thread form with Ctrl+Shift+N and submits it as it opens (the first installed agent). */
export async function newThreadFromKeyboard(browser: Browser): Promise<void> {
  await browser.keys(["Control", "Shift", "n"]);
  const form = await browser.$("form[aria-label='New thread form']");
  await form.waitForDisplayed({ timeout: 30_000 });
  await form.$("button=Create the thread").click();
  await form.waitForExist({ reverse: true, timeout: 30_000 });
}
