// The editor with large files, in the real window against the real
// executable: (1) opening a 5 MB source file, from the read's reply to the
// editor's first frame (target: 300 ms); (2) typing in a 20,000-line file,
// from each input to the next frame (target: under 16 ms). Figures are printed.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { App, BrowserSession } from "../ui/tests/e2e/harness";
import { openWindow, startApp, startBrowser } from "../ui/tests/e2e/harness";
import { openByName, repositoryWith, workspaceOf } from "../ui/tests/e2e/editor_helpers";

const scratch = mkdtempSync(join(tmpdir(), "qm-ui-bench-editor-"));
let app: App;
let session: BrowserSession;

function summary(name: string, values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!.toFixed(1);
  return `${name}: n=${sorted.length} median=${at(0.5)} ms p95=${at(0.95)} ms max=${sorted[sorted.length - 1]!.toFixed(1)} ms`;
}

const line = (i: number) => `int function_${i}(int value) { return value * ${i} + ${i % 97}; } // line ${i}`;

beforeAll(async () => {
  const big: string[] = [];
  for (let i = 0, size = 0; size < 5 * 1024 * 1024; i++) {
    big.push(line(i));
    size += big[big.length - 1]!.length + 1;
  }
  const folder = repositoryWith(scratch, "bench", {
    "big.cpp": big.join("\n") + "\n",
    "lines.cpp": Array.from({ length: 20_000 }, (_, i) => line(i)).join("\n") + "\n",
    "lines.txt": Array.from({ length: 20_000 }, (_, i) => line(i)).join("\n") + "\n",
  });
  app = await startApp();
  await workspaceOf(app, folder, "bench");
  session = await startBrowser();
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

test("editor: opening a 5 MB file, typing in a 20,000-line file", async () => {
  const { browser } = session;
  await browser.setWindowSize(1280, 900);
  await browser.setTimeout({ script: 120_000 });
  await openWindow(browser, app);
  await browser.$(".workspace-name*=bench").click();

  await openByName(browser, "big", "big.cpp");
  const open = await browser.waitUntil(
    () => browser.execute(() => performance.getEntriesByName("editor-open big.cpp")[0]?.duration ?? 0),
    { timeout: 30_000 },
  );
  console.log(`open 5 MB (big.cpp): ${open.toFixed(1)} ms from the read's reply to the first frame`);

  // The floor: the same loop with no input, from a timer to the next frame.
  const idle = (await browser.executeAsync((done: (value: unknown) => void) => {
    const latencies: number[] = [];
    const next = () =>
      setTimeout(() => {
        const started = performance.now();
        requestAnimationFrame(() => {
          latencies.push(performance.now() - started);
          if (latencies.length < 100) next();
          else done(latencies);
        });
      }, 30);
    next();
  })) as number[];
  console.log(summary("no input, timer to next frame (the floor)", idle));

  // The same typing in C++ (syntax mode and language server) and in plain text (neither).
  for (const path of ["lines.cpp", "lines.txt"]) {
    await openByName(browser, path, path);
    await browser.$(`.editor[data-path='${path}']`).$(".cm-line*=line 0").click();
    const probe = (await browser.executeAsync((done: (value: unknown) => void) => {
      const latencies: number[] = [];
      const handling: number[] = [];
      let count = 0;
      const next = () =>
        setTimeout(() => {
          const started = performance.now();
          document.execCommand("insertText", false, "x");
          handling.push(performance.now() - started);
          requestAnimationFrame(() => {
            latencies.push(performance.now() - started);
            if (++count < 100) next();
            else done({ latencies, handling });
          });
        }, 30);
      next();
    })) as { latencies: number[]; handling: number[] };
    console.log(summary(`typing in 20,000 lines of ${path}, input to next frame`, probe.latencies));
    console.log(summary(`typing in 20,000 lines of ${path}, the input's own handling`, probe.handling));
    expect(probe.latencies).toHaveLength(100);
  }
});
