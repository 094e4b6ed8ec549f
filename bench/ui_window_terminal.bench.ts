// The application's own window against the real executable: how soon a new
// workspace's first terminal shows its shell's prompt after the shell printed
// it (goal: within 0.5 s), with the settings a person starts with and no key
// pressed; each round a fresh start whose first workspace is made through the
// bridge. The shell's output is seen by long polls of the bridge from here;
// the terminal's pane, its xterm.js rows and the prompt in them are seen in
// the page. All are read on the machine's one wall clock. Prints figures;
// asserts no time.
//
//   cd ui && QUILLMARROW_EXECUTABLE=../build/src/app/quillmarrow ../tests/support/with_display.sh \
//     node node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts ../bench/ui_window_terminal.bench.ts
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "vitest";
import type { DesktopSnapshot } from "../ui/src/document/api";
import type { TerminalOutputRead } from "../ui/src/terminals/api";
import { makeRepository, pageSettled, removeHome, saveScreen, startInWindow, type App, type Browser } from "../ui/tests/e2e/harness";
import { median } from "./ui/figures";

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

test("a new workspace's first terminal in the window", async () => {
  const drawn: number[] = [];
  const panes: number[] = [];
  const opened: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const home = mkdtempSync(join(tmpdir(), "qm-bench-window-terminal-"));
    writeFileSync(join(home, ".zshrc"), `PROMPT='${PROMPT} '\n`);
    const { app, session } = await startInWindow({ home });
    try {
      const { browser } = session;
      await pageSettled(browser);
      const repository = makeRepository(home, "shop");
      // Watched before the workspace exists: the page may draw the prompt before this side has read it.
      const page = await watchPage(browser);
      const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
        request: { name: "shop", path: repository, terminals: ["zsh"], initializeGit: false },
      });
      const terminalId = (snapshot.workspaces[0]!.tabs[0]!.terminals as { id: string }[])[0]!.id;
      const [printed, times] = await Promise.all([promptPrintedAt(app, terminalId), page.times()]).catch((error: unknown) => {
        saveScreen(FAILURE_PICTURE);
        throw error;
      });
      drawn.push(times.drawn - printed);
      panes.push(times.pane - printed);
      opened.push(times.opened - printed);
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
