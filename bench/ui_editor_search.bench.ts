// Content search over a large tree, in the real window against the real
// executable: 100,000 small files, searched from the search dialog; the time
// from the first poll reply that holds results to the frame that shows them
// (target: 200 ms). Also printed: from pressing Enter to that frame. Figures
// are printed; no time is asserted.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { App, BrowserSession } from "../ui/tests/e2e/harness";
import { openWindow, startApp, startBrowser } from "../ui/tests/e2e/harness";
import type { DesktopSnapshot } from "../ui/src/document/api";

const FILES = 100_000;
const PER_FOLDER = 500;
const WORDS = ["quartzfinch", "amberlynx", "cobaltheron", "saffronmole", "umberwren"];
const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? WORDS.length);

// The tree is written fast only on a fast file system: QUILLMARROW_BENCH_DIR=/dev/shm puts it in memory.
const scratch = mkdtempSync(join(process.env.QUILLMARROW_BENCH_DIR ?? tmpdir(), "qm-ui-bench-search-"));
let app: App;
let session: BrowserSession;

function summary(name: string, values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!.toFixed(1);
  return `${name}: n=${sorted.length} median=${at(0.5)} ms max=${sorted[sorted.length - 1]!.toFixed(1)} ms`;
}

beforeAll(async () => {
  app = await startApp();
  // A folder workspace (no git: committing 100,000 files takes minutes), filled once it exists.
  const root = join(scratch, "tree");
  mkdirSync(root);
  const created = await app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name: "tree", path: root, kind: "folder", initializeGit: false },
  });
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_project_workspace", {
    request: { projectId: created.projects.at(-1)!.id, name: "tree work", kind: "folder", terminals: ["bash"] },
  });
  const workspace = snapshot.workspaces.find((candidate) => candidate.name === "tree work")!;
  // Each word is in every 997th file from a different start, so every search
  // finds some within the files it reads before its limits stop it.
  for (let i = 0; i < FILES; i++) {
    const folder = join(workspace.path, `d${String(Math.floor(i / PER_FOLDER)).padStart(3, "0")}`);
    if (i % PER_FOLDER === 0) mkdirSync(folder);
    const word = WORDS.find((_, k) => (i + k * 131) % 997 === 0);
    writeFileSync(join(folder, `f${i}.txt`), `file ${i}\nvalue ${i * 7}${word ? ` ${word}` : ""}\nend\n`);
  }
  session = await startBrowser();
}, 600_000);

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test("content search over 100,000 files: first results shown after the poll that has them", async () => {
  const { browser } = session;
  await browser.setWindowSize(1280, 900);
  await browser.setTimeout({ script: 120_000 });
  await openWindow(browser, app);
  await browser.$(".workspace-name*=tree work").click();
  const afterPoll: number[] = [];
  const afterEnter: number[] = [];
  for (const word of WORDS.slice(0, ROUNDS)) {
    await browser.keys(["Control", "Shift", "f"]);
    const dialog = browser.$("[role=dialog][aria-label='Search in the workspace']");
    await dialog.$("input").waitForDisplayed();
    // In the page: submit the query, wait for the first result row, then for the frame that shows it.
    const probe = (await browser.executeAsync((query: string, done: (value: unknown) => void) => {
      const root = document.querySelector("[role=dialog][aria-label='Search in the workspace']")!;
      const input = root.querySelector("input")!;
      input.value = query;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const list = root.querySelector("[role=listbox]")!;
      const started = performance.now();
      const seen = () => {
        observer.disconnect();
        requestAnimationFrame(() => {
          const shown = performance.now();
          const arrived = performance.getEntriesByName(`search-results ${query}`)[0]?.startTime ?? NaN;
          done({ afterPoll: shown - arrived, afterEnter: shown - started });
        });
      };
      const observer = new MutationObserver(() => list.querySelector("[role=option]") && seen());
      observer.observe(list, { childList: true, subtree: true });
      root.querySelector("form")!.requestSubmit();
    }, word)) as { afterPoll: number; afterEnter: number };
    expect(Number.isFinite(probe.afterPoll)).toBe(true);
    afterPoll.push(probe.afterPoll);
    afterEnter.push(probe.afterEnter);
    await dialog.$("p*=stopped early").waitForDisplayed({ timeout: 120_000 });
    await browser.keys("Escape");
    await dialog.waitForDisplayed({ reverse: true });
  }
  console.log(summary(`content search over ${FILES} files, first poll with results to the frame showing them`, afterPoll));
  console.log(summary("content search, Enter to the frame showing the first results", afterEnter));
});
