// How soon a new terminal shows its shell's first prompt after the shell
// printed it (goal: within 0.5 s), with the settings a person starts with and
// no key pressed. The shell tells when it printed: zsh's precmd writes
// $EPOCHREALTIME into a file of its home just before each prompt, on the
// same wall clock (CLOCK_REALTIME) as the page's Date.now(), with which the
// page notes when the terminal's pane, its xterm.js rows and the prompt in
// them first appear. The first test makes a new workspace through the bridge,
// in the application's own window and in MiniBrowser, taking turns, quiet and
// beside 16 busy sessions (QUILLMARROW_BENCH_BUSY_SESSIONS); each round a
// fresh start. The second times a new terminal tab's prompt in the shown
// workspace of a home with 50 stored runs of 3 MB, quiet and busy, and reads
// the web process once settled after the first load beside MiniBrowser's
// blank page (goal: at most 1.5×). Both also tell when a long poll of the
// bridge from here first had the prompt. Prints figures; asserts no time.
//
//   cd ui && QUILLMARROW_EXECUTABLE=../build/src/app/quillmarrow ../tests/support/private_network.sh ../tests/support/with_display.sh \
//     node node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts ../bench/ui_window_terminal.bench.ts
import { randomUUID } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { onTestFinished, test } from "vitest";
import type { DesktopSnapshot } from "../ui/src/document/api";
import type { TerminalOutputRead } from "../ui/src/terminals/api";
import {
  makeRepository,
  openWindow,
  pageSettled,
  removeHome,
  saveScreen,
  startApp,
  startBrowser,
  startInWindow,
  type App,
  type Browser,
  type BrowserSession,
} from "../ui/tests/e2e/harness";
import { busySessions } from "./ui/busy_sessions";
import { load, median } from "./ui/figures";
import { sizeLikeTheWindow } from "./ui/page_size";
import { FIFTY_RUNS_OF_3_MB, storeFinishedRuns } from "./ui/stored_runs";
import { settledWebProcessMiB, webProcessMiB } from "./ui/web_process";

const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 5);
const PROMPT = "zsh-ready>";
const FAILURE_PICTURE = join(tmpdir(), "qm-bench-window-terminal.png");
// Where each prompt's zsh writes when it printed it, in its home.
const PRINTS = ".prompt-printed";

/** Gives `home` a .zshrc whose prompt is PROMPT and whose precmd notes each prompt's print in PRINTS. */
function promptingHome(home: string): void {
  writeFileSync(join(home, ".zshrc"), `zmodload zsh/datetime\nprecmd() { print -r -- $EPOCHREALTIME >> "$HOME/${PRINTS}" }\nPROMPT='${PROMPT} '\n`);
}

/** When the first shell in `home` printed its first prompt, by its own note (the machine's clock, ms). */
function promptPrintedAt(home: string): number {
  const notes = join(home, PRINTS);
  if (!existsSync(notes)) throw new Error(`no shell noted a prompt's print in ${notes}`);
  return Number(readFileSync(notes, "utf8").split("\n")[0]) * 1000;
}

/** When a long poll of the bridge first read the prompt in the terminal's output (the machine's clock, ms). */
async function promptReadAt(app: Omit<App, "process">, terminalId: string): Promise<number> {
  let offset: number | null = null;
  let text = "";
  for (;;) {
    const read: TerminalOutputRead = await app.invoke("phase_six_get_terminal_output", { request: { terminalId, offset, waitMs: 1000 } });
    text += read.data;
    if (text.includes(PROMPT)) return Date.now();
    // Not there yet, or nothing printed yet: read again from where this read ended.
    if (read.pid !== null) offset = read.offset;
    else await new Promise((done) => setTimeout(done, 5));
  }
}

interface PageTimes {
  pane: number;
  opened: number;
  drawn: number;
}

/** Starts watching the page: when a terminal's pane, its xterm.js rows and the prompt in them first appear. */
async function watchPage(browser: Browser): Promise<{ times(): Promise<PageTimes> }> {
  await browser.execute((prompt) => {
    const seen: Partial<PageTimes> = {};
    (window as unknown as { __terminalTimes: Partial<PageTimes> }).__terminalTimes = seen;
    // Every mark the page makes (a reply read, a view shown), for QM_BENCH_MARKS.
    const all: [string, number][] = [];
    (window as unknown as { __allMarks: [string, number][] }).__allMarks = all;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) all.push([entry.name, performance.timeOrigin + entry.startTime]);
    }).observe({ type: "mark" });
    const observer = new MutationObserver(() => {
      const now = Date.now();
      if (seen.pane === undefined && document.querySelector("section[data-terminal-id]")) seen.pane = now;
      if (seen.opened === undefined && document.querySelector("section[data-terminal-id] .xterm-rows")) seen.opened = now;
      const rows = Array.from(document.querySelectorAll("section[data-terminal-id] .xterm-rows > div"));
      if (rows.some((row) => (row.textContent ?? "").includes(prompt))) {
        seen.drawn = now;
        observer.disconnect();
      }
    });
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  }, PROMPT);
  return {
    async times() {
      let seen: Partial<PageTimes> = {};
      await browser.waitUntil(
        async () =>
          (seen = (await browser.execute(() => (window as unknown as { __terminalTimes: Partial<PageTimes> }).__terminalTimes)) as Partial<PageTimes>).drawn !==
          undefined,
        {
          timeout: 60_000,
          timeoutMsg: `the prompt was never drawn (the display: ${FAILURE_PICTURE})`,
        },
      );
      return seen as PageTimes;
    },
  };
}

/** Milliseconds from the shell printing its first prompt to each moment. */
interface PromptTimes extends PageTimes {
  /** A long poll of the bridge from here read it. */
  read: number;
}

/**
 * Watches the page, has `start` begin a zsh terminal in `home` (it returns
 * the terminal's id) and returns the milliseconds from the shell printing its
 * prompt to the page showing its pane, xterm.js and the prompt.
 */
async function firstPromptDrawn(app: Omit<App, "process">, browser: Browser, home: string, start: () => Promise<string>): Promise<PromptTimes> {
  // A person looks at the page a moment before making a workspace: the
  // page's idle work is done by then (xterm.js fetched and, where the page
  // does so, warmed). A page that leaves no mark of it is given the same 15 s.
  await browser
    .waitUntil(() => browser.execute(() => performance.getEntriesByName("qm:xterm-warmed").length > 0), { timeout: 15_000, interval: 250 })
    .catch(() => {});
  // Watched before the terminal exists: the page may draw the prompt before this side has read it.
  const page = await watchPage(browser);
  const terminalId = await start();
  const [read, times] = await Promise.all([promptReadAt(app, terminalId), page.times()]).catch((error: unknown) => {
    saveScreen(FAILURE_PICTURE);
    throw error;
  });
  const printed = promptPrintedAt(home);
  // The page's marks and the moments above, in ms from the print.
  if (process.env.QM_BENCH_MARKS) {
    const marks = await browser.execute(() => (window as unknown as { __allMarks: [string, number][] }).__allMarks);
    const times = await browser.execute(() => (window as unknown as { __terminalTimes: Record<string, number> }).__terminalTimes);
    marks.push(...Object.entries(times).map(([name, at]) => [`<${name}>`, at] as [string, number]));
    marks.sort((a, b) => a[1] - b[1]);
    console.log(
      "marks: " +
        marks
          .filter(([, at]) => at > printed - 3000)
          .map(([name, at]) => `${name.replace("quillmarrow:reply:", "")}@${(at - printed).toFixed(0)}`)
          .join(" "),
    );
  }
  return {
    read: read - printed,
    pane: times.pane - printed,
    opened: times.opened - printed,
    drawn: times.drawn - printed,
  };
}

const BUSY_SESSIONS = Number(process.env.QUILLMARROW_BENCH_BUSY_SESSIONS ?? 16);
const spread = (values: number[]) =>
  `median ${median(values).toFixed(0)} (${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)} over ${values.length})`;
const SIDES = ["quiet", "busy"] as const;
type Side = (typeof SIDES)[number];
/** The sides in the order of `round`: each goes first every other round, so that neither always meets the load the other leaves. */
const inTurn = <T>(round: number, pair: readonly [T, T]): T[] => (round % 2 === 0 ? [...pair] : [...pair].reverse());

/** The application in `home` with its page shown: in its own window, or headless in MiniBrowser at the window's page size. */
async function shown(where: "window" | "MiniBrowser", home: string): Promise<{ app: Omit<App, "process">; session: BrowserSession }> {
  if (where === "window") {
    // A loaded machine starts a web engine slowly.
    const { app, session } = await startInWindow({
      home,
      sessionTimeout: 600_000,
    });
    await pageSettled(session.browser);
    return { app, session };
  }
  // Drawn by xterm.js's DOM renderer, as the window draws (it never takes
  // WebGL): the prompt is read from its rows.
  const app = await startApp({ home });
  const session = await startBrowser().catch(async (error: unknown) => {
    await app.stop();
    throw error;
  });
  await openWindow(session.browser, app);
  await sizeLikeTheWindow(session.browser);
  return {
    app,
    session: {
      ...session,
      stop: async () => (await session.stop(), await app.stop()),
    },
  };
}

test("a new workspace's first terminal, in the window and in MiniBrowser, quiet and busy", async () => {
  const kinds = ["window", "MiniBrowser"] as const;
  const figures = new Map<string, { times: PromptTimes[]; loads: string[] }>();
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of inTurn<Side>(round, SIDES)) {
      // The busy sessions run from before the starts to the end of the side's turn.
      const loops = side === "busy" ? busySessions(BUSY_SESSIONS, 600) : null;
      try {
        for (const where of inTurn(round, kinds)) {
          const home = mkdtempSync(join(tmpdir(), "qm-bench-window-terminal-"));
          try {
            promptingHome(home);
            const { app, session } = await shown(where, home);
            try {
              const times = await firstPromptDrawn(app, session.browser, home, async () => {
                const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
                  request: {
                    name: "shop",
                    path: makeRepository(home, "shop"),
                    terminals: ["zsh"],
                    initializeGit: false,
                  },
                });
                return (
                  snapshot.workspaces[0]!.tabs[0]!.terminals as {
                    id: string;
                  }[]
                )[0]!.id;
              });
              const figure = figures.get(`${where}, ${side}`) ?? {
                times: [],
                loads: [],
              };
              figure.times.push(times);
              figure.loads.push(load());
              // Each round as it comes: a loaded machine may not finish them all.
              console.log(`round ${round + 1}, ${where}, ${side}: prompt drawn ${times.drawn.toFixed(0)} ms after its print (${figure.loads.at(-1)})`);
              figures.set(`${where}, ${side}`, figure);
            } finally {
              await session.stop();
            }
          } finally {
            removeHome(home);
          }
        }
      } finally {
        loops?.stop();
      }
    }
  }
  const rounds = (values: number[]) => values.map((value) => value.toFixed(0)).join(", ");
  for (const [label, { times, loads }] of figures) {
    const of = (part: keyof PromptTimes) => times.map((time) => time[part]);
    console.log(
      `${label}${label.endsWith("busy") ? ` (${BUSY_SESSIONS} busy sessions)` : ""}, a new workspace's first terminal: its prompt drawn ` +
        `${spread(of("drawn"))} ms after the shell printed it (rounds ${rounds(of("drawn"))}; goal: at most 500 ms busy); from the same moment, ` +
        `read through a long poll of the bridge after ${spread(of("read"))} ms, its pane shown after ${spread(of("pane"))} ms and xterm.js open after ` +
        `${spread(of("opened"))} ms (${loads.join("; ")})`,
    );
  }
}, 3_600_000);

// The window on a home with 50 stored runs of 3 MB: its web process once
// settled after the first load, beside MiniBrowser's blank page, and the
// first prompt of a terminal tab put in place of the shown one; quiet, and
// with BUSY_SESSIONS busy sessions from before the start, taking turns round
// by round; each round a fresh copy of the same home.
test("the window beside 50 stored runs of 3 MB: its web process after one load, and a new terminal's first prompt, quiet and busy", async () => {
  const scratch = mkdtempSync(join(tmpdir(), "qm-bench-window-stored-"));
  // The home's copies hold 150 MB each: they go also when a round fails.
  onTestFinished(() => removeHome(scratch));
  const seed = join(scratch, "home");
  mkdirSync(seed);
  promptingHome(seed);
  const first = await startApp({ home: seed });
  // The window shows this workspace first, with the stored runs' tasks; each
  // round puts a zsh terminal's tab in place of its bash tab.
  const created = await first.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: {
      name: "bench",
      path: makeRepository(scratch, "bench"),
      terminals: ["bash"],
      initializeGit: false,
    },
  });
  const workspaceId = created.workspace!.id;
  await first.stop();
  storeFinishedRuns(join(first.dataDir, "quillmarrow.sqlite"), workspaceId, FIFTY_RUNS_OF_3_MB);

  const blankSession: BrowserSession = await startBrowser();
  await blankSession.browser.url("about:blank");
  const blank = webProcessMiB(blankSession);
  await blankSession.stop();

  const settled: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const afterPrompt: { quiet: number[]; busy: number[] } = {
    quiet: [],
    busy: [],
  };
  const drawn: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const opened: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const read: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const loads: { quiet: string[]; busy: string[] } = { quiet: [], busy: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of inTurn<Side>(round, SIDES)) {
      const home = join(scratch, `round-${round}-${side}`);
      cpSync(seed, home, { recursive: true });
      // The busy sessions run from before the start to the end of the round.
      const loops = side === "busy" ? busySessions(BUSY_SESSIONS, 300) : null;
      try {
        const { app, session } = await startInWindow({ home });
        try {
          await pageSettled(session.browser);
          settled[side].push(await settledWebProcessMiB(session));
          const times = await firstPromptDrawn(app, session.browser, home, async () => {
            const [tab, terminal] = [randomUUID(), randomUUID()];
            const reply = await app.invoke<{
              workspaces: {
                id: string;
                tabs: { terminals?: { id: string }[] }[];
              }[];
            }>("phase_five_update_workspace_tabs", {
              request: {
                workspaceId,
                tabs: [
                  {
                    type: "terminal",
                    id: tab,
                    name: "Zsh",
                    layout: "tabs",
                    activeTerminalId: terminal,
                    terminals: [{ id: terminal, kind: "zsh", name: "Zsh 1" }],
                  },
                ],
                activeTabId: tab,
              },
            });
            return reply.workspaces.find((workspace) => workspace.id === workspaceId)!.tabs[0]!.terminals![0]!.id;
          });
          drawn[side].push(times.drawn);
          opened[side].push(times.opened);
          read[side].push(times.read);
          loads[side].push(load());
          afterPrompt[side].push(await settledWebProcessMiB(session));
        } finally {
          await session.stop();
        }
      } finally {
        loops?.stop();
        removeHome(home);
      }
    }
  }
  const memory = (values: number[]) =>
    `${spread(values)} MiB, ${(median(values) / blank).toFixed(2)}× (rounds ${values.map((value) => (value / blank).toFixed(2)).join(", ")})`;
  console.log(
    `window beside 50 stored runs of 3 MB: web process once settled after one load, beside MiniBrowser's blank page (${blank.toFixed(0)} MiB; goal ≤ 1.5×): ` +
      `quiet ${memory(settled.quiet)}, beside ${BUSY_SESSIONS} busy sessions ${memory(settled.busy)}; ` +
      `once the new terminal's prompt is drawn: quiet ${memory(afterPrompt.quiet)}, busy ${memory(afterPrompt.busy)}; ` +
      `a new terminal's first prompt drawn after the shell printed it: quiet ${spread(drawn.quiet)} ms (${loads.quiet.join("; ")}), ` +
      `beside ${BUSY_SESSIONS} busy sessions ${spread(drawn.busy)} ms (${loads.busy.join("; ")}) (goal ≤ 500 ms); ` +
      `from the same moment, read through a long poll of the bridge after: quiet ${spread(read.quiet)} ms, busy ${spread(read.busy)} ms; ` +
      `xterm.js open after: quiet ${spread(opened.quiet)} ms, busy ${spread(opened.busy)} ms`,
  );
}, 3_600_000);
