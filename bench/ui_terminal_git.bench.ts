// Window figures, measured in the real browser against the real executable:
//   1. 10 MB of `cat` output through a workspace terminal: the longest stall
//      of the page's main thread while it arrives, and the time from Enter
//      until the line after it is drawn, beside a bare xterm.js page (same
//      browser, grid, scrollback and font) that is handed the same bytes
//      directly, timed to its last line drawn; both by the page's own clock;
//   2. a Git status of 20,000 files with 500 changed: the time from the
//      status reply to the lists drawn.
// Run (needs the built executable and a display):
//   cd ui && QUILLMARROW_EXECUTABLE=../build/src/app/quillmarrow \
//     ../tests/support/with_display.sh node node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts
// The figures are printed; nothing here passes or fails on a time.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  makeWorkspace,
  openWindow,
  removeHome,
  startApp,
  startBrowser,
  type App,
  type Browser,
  type BrowserSession,
} from "../ui/tests/e2e/harness";
import { DEFAULT_SCROLLBACK } from "../ui/src/terminals/xterm_options";

const TEN_MB = Number(process.env.QUILLMARROW_BENCH_BYTES ?? 10 * 1024 * 1024);
const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 3);
// The same bytes parse at one of two paces from round to round (the bare
// page took either about 200 or about 600 ms here): five rounds keep the
// medians of the terminal figure from flipping between them.
const TERMINAL_ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 5);

let app: App;
let session: BrowserSession;
const scratch = mkdtempSync(join(tmpdir(), "qm-ui-bench-"));

beforeAll(async () => {
  app = await startApp();
  session = await startBrowser();
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  removeHome(app.home);
  removeHome(scratch);
});

/** 10 MB of printable lines, like a build log. */
function tenMegabytes(): string {
  const line = "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ the quick brown fox jumps\n";
  // Ends with a line break, so the line after it starts a row of its own.
  return line.repeat(Math.ceil(TEN_MB / line.length)).slice(0, TEN_MB - 1) + "\n";
}

/** Starts counting the page's main-thread stalls: the longest gap between 10 ms timer ticks, less the 10 ms. */
async function startStallWatch(browser: Browser) {
  await browser.execute(() => {
    const watch = { last: performance.now(), longest: 0, timer: 0 };
    watch.timer = window.setInterval(() => {
      const now = performance.now();
      watch.longest = Math.max(watch.longest, now - watch.last - 10);
      watch.last = now;
    }, 10);
    (window as unknown as { __stalls: typeof watch }).__stalls = watch;
  });
}

async function stopStallWatch(browser: Browser): Promise<number> {
  return (await browser.execute(() => {
    const watch = (window as unknown as { __stalls: { longest: number; timer: number } }).__stalls;
    clearInterval(watch.timer);
    return watch.longest;
  })) as number;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

type Watch = { started: number | null; parsed: number | null; drawn: number | null; done: (() => void) | null };
type Geometry = { cols: number; rows: number; fontFamily: string; fontSize: number };

/**
 * Watches the page's terminal for `line` shown as a row of its own, on the
 * page's own clock: the time is taken at the first frame after the rows
 * first hold it (the frame that drew it has then been painted). Both sides
 * are timed by this one rule, so that neither WebDriver's round trips nor
 * polling slack count on one side only.
 */
async function watchForLine(browser: Browser, line: string): Promise<void> {
  await browser.execute((expected: string) => {
    const watch: Watch = { started: null, parsed: null, drawn: null, done: null };
    (window as unknown as { __watch: Watch }).__watch = watch;
    const rows = document.querySelector(".xterm-rows")!;
    const shown = () => Array.from(rows.children, (row) => row.textContent ?? "").some((text) => text.trim() === expected);
    const observer = new MutationObserver(() => {
      if (!shown()) return;
      observer.disconnect();
      requestAnimationFrame(() => {
        watch.drawn = performance.now();
        watch.done?.();
      });
    });
    observer.observe(rows, { childList: true, subtree: true, characterData: true });
  }, line);
}

/** The watch's marks once the line is drawn (one WebDriver call that waits in the page). */
async function watchedMarks(browser: Browser): Promise<Watch> {
  return (await browser.executeAsync((done: (watch: Watch) => void) => {
    const watch = (window as unknown as { __watch: Watch }).__watch;
    if (watch.drawn !== null) done(watch);
    else watch.done = () => done(watch);
  })) as Watch;
}

/** The grid the page's terminal draws: its rows counted, its columns as given, its font as the rows are styled. */
async function drawnGeometry(browser: Browser, cols: number): Promise<Geometry> {
  return {
    cols,
    ...((await browser.execute(() => {
      const rows = document.querySelector(".xterm-rows")!;
      const style = getComputedStyle(rows);
      return { rows: rows.children.length, fontFamily: style.fontFamily, fontSize: parseFloat(style.fontSize) };
    })) as Omit<Geometry, "cols">),
  };
}

const describeGeometry = (geometry: Geometry) => `${geometry.cols}×${geometry.rows}, ${geometry.fontSize}px ${geometry.fontFamily}`;

test("10 MB through a terminal, beside a bare xterm.js page", async () => {
  const { browser } = session;
  const file = join(scratch, "ten.txt");
  writeFileSync(file, tenMegabytes());
  await browser.setTimeout({ script: 300_000 });

  // The window: a workspace terminal, whose grid the bare page then copies.
  await makeWorkspace(app, scratch, "cat");
  await openWindow(browser, app);
  await browser.$(".xterm").waitForDisplayed({ timeout: 60_000 });
  await browser.waitUntil(async () =>
    (await browser.execute(() => document.querySelector("[aria-label='Terminal status']")?.textContent ?? "")).match(/Running|Waiting/) !== null,
  { timeout: 60_000 });
  const rowTexts = async () => (await browser.execute(() => Array.from(document.querySelectorAll(".xterm-rows > div"), (row) => row.textContent?.trim() ?? ""))) as string[];
  await browser.$(".xterm").click();
  for (const character of "stty size") await browser.keys(character);
  await browser.keys("Enter");
  let size: RegExpMatchArray | null = null;
  await browser.waitUntil(async () => (size = (await rowTexts()).map((text) => text.match(/^(\d+)\s(\d+)$/)).find(Boolean) ?? null) !== null, { timeout: 60_000 });
  const ourGeometry = await drawnGeometry(browser, Number(size![2]));
  // The harness leaves the terminal settings at their defaults.
  const scrollback = DEFAULT_SCROLLBACK;
  // The page at rest for a few seconds: the stalls the machine's load alone causes.
  await startStallWatch(browser);
  await browser.executeAsync((done: () => void) => void setTimeout(done, 3000));
  const restStall = await stopStallWatch(browser);
  const ours: number[] = [];
  const ourStalls: number[] = [];
  for (let round = 0; round < TERMINAL_ROUNDS; round++) {
    const mark = `done-${round}-$((${round}+1000))`;
    const expected = `done-${round}-${round + 1000}`;
    await browser.$(".xterm").click();
    await browser.keys("clear");
    await browser.keys("Enter");
    await startStallWatch(browser);
    for (const character of `cat ${file}; echo ${mark}`) await browser.keys(character);
    // Timed from the Enter key's arrival in the page (a capture listener,
    // ahead of the terminal's own) to the frame that shows the line after `cat`'s output.
    await watchForLine(browser, expected);
    await browser.execute(() => {
      const watch = (window as unknown as { __watch: Watch }).__watch;
      const started = (event: KeyboardEvent) => {
        if (event.key !== "Enter") return;
        watch.started = performance.now();
        window.removeEventListener("keydown", started, { capture: true });
      };
      window.addEventListener("keydown", started, { capture: true });
    });
    await browser.keys("Enter");
    const marks = await watchedMarks(browser).catch(async (error) => {
      await browser.saveScreenshot(join(tmpdir(), "qm-ui-bench-terminal.png"));
      throw error;
    });
    ours.push(marks.drawn! - marks.started!);
    ourStalls.push(await stopStallWatch(browser));
  }

  // The bare page: xterm.js alone, served from 127.0.0.1, handed directly the
  // bytes the terminal gives ours (`cat`'s lines with the pty's CR LF) and a
  // last line of its own to watch for, on the same grid, scrollback and font.
  const xtermLib = join(import.meta.dirname, "../ui/node_modules/@xterm/xterm");
  const bytes = readFileSync(file, "utf8").replaceAll("\n", "\r\n");
  const server: Server = createServer((request, response) => {
    const routes: Record<string, [string, string]> = {
      "/": ["text/html", `<!doctype html><link rel="stylesheet" href="/xterm.css"><div id="t" style="display:inline-block"></div><script src="/xterm.js"></script>`],
      "/xterm.js": ["text/javascript", readFileSync(join(xtermLib, "lib/xterm.js"), "utf8")],
      "/xterm.css": ["text/css", readFileSync(join(xtermLib, "css/xterm.css"), "utf8")],
      "/bytes": ["text/plain", bytes],
    };
    const route = routes[request.url ?? "/"];
    response.writeHead(route ? 200 : 404, { "Content-Type": route?.[0] ?? "text/plain" });
    response.end(route?.[1] ?? "");
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as { port: number }).port;
  const bare: number[] = [];
  const bareParsed: number[] = [];
  const bareStalls: number[] = [];
  let bareGeometry: Geometry | null = null;
  for (let round = 0; round < TERMINAL_ROUNDS; round++) {
    const expected = `done-bare-${round}`;
    await browser.url(`http://127.0.0.1:${port}/`);
    await browser.waitUntil(async () => (await browser.execute(() => typeof (window as never as { Terminal?: unknown }).Terminal)) === "function");
    await browser.executeAsync((done: () => void) => {
      void fetch("/bytes")
        .then((response) => response.text())
        .then((text) => {
          (window as unknown as { __text: string }).__text = text;
          done();
        });
    });
    await browser.execute(
      (geometry: Geometry, scrollback: number) => {
        const Terminal = (window as unknown as { Terminal: new (options: object) => { open(e: Element): void; cols: number } }).Terminal;
        const term = new Terminal({ cols: geometry.cols, rows: geometry.rows, fontFamily: geometry.fontFamily, fontSize: geometry.fontSize, scrollback });
        term.open(document.getElementById("t")!);
        (window as unknown as { __term: unknown }).__term = term;
      },
      ourGeometry,
      scrollback,
    );
    bareGeometry ??= await drawnGeometry(browser, (await browser.execute(() => (window as unknown as { __term: { cols: number } }).__term.cols)) as number);
    await watchForLine(browser, expected);
    await startStallWatch(browser);
    // Timed from the write to the frame that shows its last line: the parse
    // callback alone would leave out drawing the final screen.
    await browser.execute((last: string) => {
      const watch = (window as unknown as { __watch: Watch }).__watch;
      const term = (window as unknown as { __term: { write(d: string, cb: () => void): void } }).__term;
      watch.started = performance.now();
      term.write(`${(window as unknown as { __text: string }).__text}${last}\r\n`, () => (watch.parsed = performance.now()));
    }, expected);
    const marks = await watchedMarks(browser);
    bareStalls.push(await stopStallWatch(browser));
    bare.push(marks.drawn! - marks.started!);
    bareParsed.push(marks.parsed! - marks.started!);
  }
  server.close();

  const rounds = (values: number[]) => values.map((v) => v.toFixed(0)).join(", ");
  console.log(
    `terminal, 10 MB of cat: window ${median(ours).toFixed(0)} ms from Enter to the next line drawn (rounds ${rounds(ours)}), ` +
      `longest main-thread stall ${Math.max(...ourStalls).toFixed(0)} ms (rounds ${rounds(ourStalls)}; ${restStall.toFixed(0)} ms at rest), ` +
      `grid ${describeGeometry(ourGeometry)}; bare xterm.js ${median(bare).toFixed(0)} ms from the write to its last line drawn ` +
      `(rounds ${rounds(bare)}; parsed in ${rounds(bareParsed)}), longest stall ${Math.max(...bareStalls).toFixed(0)} ms (rounds ${rounds(bareStalls)}), ` +
      `grid ${describeGeometry(bareGeometry!)}; ratio ${(median(ours) / median(bare)).toFixed(2)}`,
  );
});

test("a Git status of 20,000 files with 500 changes", async () => {
  const { browser } = session;
  const workspace = await makeWorkspace(app, scratch, "big");
  const folder = workspace.path;
  for (let directory = 0; directory < 100; directory++) {
    mkdirSync(join(folder, `d${directory}`));
    for (let index = 0; index < 200; index++) writeFileSync(join(folder, `d${directory}`, `f${index}.txt`), `${directory}/${index}\n`);
  }
  const git = (...args: string[]) =>
    execFileSync("git", ["-C", folder, ...args], {
      env: { ...process.env, GIT_AUTHOR_NAME: "T", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "T", GIT_COMMITTER_EMAIL: "t@example.com" },
    });
  git("add", "-A");
  git("commit", "-q", "-m", "twenty thousand");
  for (let index = 0; index < 500; index++) writeFileSync(join(folder, `d${index % 100}`, `f${Math.floor(index / 100)}.txt`), "changed\n");

  await browser.refresh();
  await openWindow(browser, app);
  await browser.$(`.workspace-name*=work`).waitForDisplayed();
  const names = await browser.$$(".workspace-name");
  for (const name of names) if ((await name.getAttribute("title"))?.includes(folder) || (await name.getText()).includes("big")) await name.click();
  if (!(await browser.$("aside[aria-label=Git]").isExisting())) await browser.$("button=Git").click();
  await browser.$("aside[aria-label=Git]").$("h3*=Changes (500)").waitForDisplayed({ timeout: 120_000 });

  const figures: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    // The reply's arrival is when the window has read it (the transport marks
    // each command's newest reply); the lists are drawn at the next frame that shows them.
    // The refresh re-reads the status; the headings are cleared first so the drawing can be seen.
    const elapsed = (await browser.executeAsync((done: (ms: number) => void) => {
      const mark = "quillmarrow:reply:phase_five_get_workspace_git_status";
      const clicked = performance.now();
      const replied = () => performance.getEntriesByName(mark).find((entry) => entry.startTime >= clicked)?.startTime;
      const panel = document.querySelector("aside[aria-label=Git]")!;
      const button = Array.from(panel.querySelectorAll("button")).find((b) => b.textContent?.trim() === "Refresh")!;
      button.click();
      const check = () => {
        const rows = panel.querySelectorAll("[aria-label='Unstaged files'] [role=listitem]").length;
        const at = replied();
        if (at !== undefined && rows > 0 && !panel.textContent?.includes("Reading…")) {
          requestAnimationFrame(() => done(performance.now() - at));
        } else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    })) as number;
    figures.push(elapsed);
  }
  console.log(`git status, 20,000 files and 500 changes: ${median(figures).toFixed(1)} ms from the reply to the lists drawn (rounds ${figures.map((v) => v.toFixed(1)).join(", ")})`);
});
