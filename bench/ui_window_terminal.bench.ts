// The application's own window against the real executable: how soon a new
// workspace's first terminal shows its shell's prompt after the shell printed
// it (goal: within 0.5 s), with the settings a person starts with and no key
// pressed; each round a fresh start whose first workspace is made through the
// bridge. The shell's output is seen by long polls of the bridge from here;
// the terminal's pane, its xterm.js rows and the prompt in them are seen in
// the page. All are read on the machine's one wall clock. The second test
// times a new terminal tab's prompt in the shown workspace of a home with 50
// stored runs of 3 MB, quiet and beside 16 busy sessions
// (QUILLMARROW_BENCH_BUSY_SESSIONS), and reads the web process once settled
// after the first load beside MiniBrowser's blank page (goal: at most 1.5×).
// Prints figures; asserts no time.
//
//   cd ui && QUILLMARROW_EXECUTABLE=../build/src/app/quillmarrow ../tests/support/with_display.sh \
//     node node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts ../bench/ui_window_terminal.bench.ts
import { randomUUID } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { onTestFinished, test } from "vitest";
import type { DesktopSnapshot } from "../ui/src/document/api";
import type { TerminalOutputRead } from "../ui/src/terminals/api";
import {
  makeRepository,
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
import { FIFTY_RUNS_OF_3_MB, storeFinishedRuns } from "./ui/stored_runs";
import { settledWebProcessMiB, webProcessMiB } from "./ui/web_process";

const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 5);
const PROMPT = "zsh-ready>";
const FAILURE_PICTURE = join(tmpdir(), "qm-bench-window-terminal.png");

/** When the terminal's output first held the prompt (the machine's clock, ms). */
async function promptPrintedAt(app: Omit<App, "process">, terminalId: string): Promise<number> {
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
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  }, PROMPT);
  return {
    async times() {
      let seen: Partial<PageTimes> = {};
      await browser.waitUntil(
        async () => (seen = (await browser.execute(() => (window as unknown as { __terminalTimes: Partial<PageTimes> }).__terminalTimes)) as Partial<PageTimes>).drawn !== undefined,
        { timeout: 60_000, timeoutMsg: `the prompt was never drawn (the display: ${FAILURE_PICTURE})` },
      );
      return seen as PageTimes;
    },
  };
}

/**
 * Watches the page, has `start` begin a zsh terminal (it returns the
 * terminal's id) and returns the milliseconds from the shell printing its
 * prompt to the page showing its pane, xterm.js and the prompt.
 */
async function firstPromptDrawn(app: Omit<App, "process">, browser: Browser, start: () => Promise<string>): Promise<PageTimes> {
  // Watched before the terminal exists: the page may draw the prompt before this side has read it.
  const page = await watchPage(browser);
  const terminalId = await start();
  const [printed, times] = await Promise.all([promptPrintedAt(app, terminalId), page.times()]).catch((error: unknown) => {
    saveScreen(FAILURE_PICTURE);
    throw error;
  });
  return { pane: times.pane - printed, opened: times.opened - printed, drawn: times.drawn - printed };
}

test("a new workspace's first terminal in the window", async () => {
  const drawn: number[] = [];
  const panes: number[] = [];
  const opened: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const home = mkdtempSync(join(tmpdir(), "qm-bench-window-terminal-"));
    writeFileSync(join(home, ".zshrc"), `PROMPT='${PROMPT} '\n`);
    const { app, session } = await startInWindow({ home });
    try {
      await pageSettled(session.browser);
      const repository = makeRepository(home, "shop");
      const times = await firstPromptDrawn(app, session.browser, async () => {
        const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
          request: { name: "shop", path: repository, terminals: ["zsh"], initializeGit: false },
        });
        return (snapshot.workspaces[0]!.tabs[0]!.terminals as { id: string }[])[0]!.id;
      });
      drawn.push(times.drawn);
      panes.push(times.pane);
      opened.push(times.opened);
    } finally {
      await session.stop();
      removeHome(home);
    }
  }
  const rounds = (values: number[]) => values.map((value) => value.toFixed(0)).join(", ");
  console.log(
    `window, a new workspace's first terminal: its prompt drawn ${median(drawn).toFixed(0)} ms after the shell printed it ` +
      `(rounds ${rounds(drawn)}; goal: at most 500 ms); from the same moment, its pane shown after ${median(panes).toFixed(0)} ms ` +
      `(rounds ${rounds(panes)}) and xterm.js open after ${median(opened).toFixed(0)} ms (rounds ${rounds(opened)}); medians of ${ROUNDS}`,
  );
});

const BUSY_SESSIONS = Number(process.env.QUILLMARROW_BENCH_BUSY_SESSIONS ?? 16);
const spread = (values: number[]) =>
  `median ${median(values).toFixed(0)} (${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)} over ${values.length})`;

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
  writeFileSync(join(seed, ".zshrc"), `PROMPT='${PROMPT} '\n`);
  const first = await startApp({ home: seed });
  // The window shows this workspace first, with the stored runs' tasks; each
  // round puts a zsh terminal's tab in place of its bash tab.
  const created = await first.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "bench", path: makeRepository(scratch, "bench"), terminals: ["bash"], initializeGit: false },
  });
  const workspaceId = created.workspace!.id;
  await first.stop();
  storeFinishedRuns(join(first.dataDir, "quillmarrow.sqlite"), workspaceId, FIFTY_RUNS_OF_3_MB);

  const blankSession: BrowserSession = await startBrowser();
  await blankSession.browser.url("about:blank");
  const blank = webProcessMiB(blankSession);
  await blankSession.stop();

  const settled: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const afterPrompt: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const drawn: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const opened: { quiet: number[]; busy: number[] } = { quiet: [], busy: [] };
  const loads: { quiet: string[]; busy: string[] } = { quiet: [], busy: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of round % 2 === 0 ? (["quiet", "busy"] as const) : (["busy", "quiet"] as const)) {
      const home = join(scratch, `round-${round}-${side}`);
      cpSync(seed, home, { recursive: true });
      // The busy sessions run from before the start to the end of the round.
      const loops = side === "busy" ? busySessions(BUSY_SESSIONS, 300) : null;
      try {
        const { app, session } = await startInWindow({ home });
        try {
          await pageSettled(session.browser);
          settled[side].push(await settledWebProcessMiB(session));
          const times = await firstPromptDrawn(app, session.browser, async () => {
            const [tab, terminal] = [randomUUID(), randomUUID()];
            const reply = await app.invoke<{ workspaces: { id: string; tabs: { terminals?: { id: string }[] }[] }[] }>("phase_five_update_workspace_tabs", {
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
      `from the same moment, xterm.js open after: quiet ${spread(opened.quiet)} ms, busy ${spread(opened.busy)} ms`,
  );
});
