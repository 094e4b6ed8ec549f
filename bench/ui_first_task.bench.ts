// How soon the page shows the first task after a start completed with its
// events, once the back end has completed its run: in MiniBrowser against a
// headless start, and in the application's own window. The page notes the
// moment itself (see ui/tests/e2e/first_task.ts); the goal is a second.
// Prints figures; asserts no time.
//
//   scripts/ui-bench.sh ui_first_task     (builds nothing: run ./scripts/build.sh quillmarrow first)
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "vitest";
import {
  agentThatEndsAtOnce,
  firstTask,
  makeShopWorkspace,
} from "../ui/tests/e2e/first_task";
import {
  openWindow,
  pageSettled,
  startApp,
  startBrowser,
  startInWindow,
} from "../ui/tests/e2e/harness";
import { median } from "./ui/figures";

const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 10);
const scratch = mkdtempSync(
  join(
    process.env.QUILLMARROW_BENCH_DIR ?? tmpdir(),
    "qm-ui-bench-first-task-",
  ),
);

function report(where: string, gaps: number[]): void {
  const shown = gaps.map((gap) => `${Math.round(gap)}`).join(", ");
  console.log(
    `${where}: shown ${Math.round(median(gaps))} ms (median), ${Math.round(Math.max(...gaps))} ms (largest) after the run completed; each start: ${shown} (goal: at most 1000 ms)`,
  );
}

test("the first task after a start, in MiniBrowser", async () => {
  const session = await startBrowser();
  const gaps: number[] = [];
  try {
    for (let round = 1; round <= ROUNDS; round += 1) {
      const home = mkdtempSync(join(scratch, `browser-${round}-`));
      const { env, repository } = agentThatEndsAtOnce(home);
      const app = await startApp({ home, env });
      try {
        await makeShopWorkspace(app, repository);
        await openWindow(session.browser, app);
        const { completed, shown } = await firstTask(
          session.browser,
          app,
          round,
        );
        gaps.push(shown - completed);
      } finally {
        await app.stop();
      }
    }
  } finally {
    await session.stop();
  }
  report("MiniBrowser", gaps);
});

test("the first task after a start, in the application's window", async () => {
  const gaps: number[] = [];
  for (let round = 1; round <= ROUNDS; round += 1) {
    const home = mkdtempSync(join(scratch, `window-${round}-`));
    const { env, repository } = agentThatEndsAtOnce(home);
    const before = await startApp({ home, env });
    await makeShopWorkspace(before, repository);
    await before.stop();
    const { app, session } = await startInWindow({ home, env });
    try {
      await pageSettled(session.browser);
      const { completed, shown } = await firstTask(session.browser, app, round);
      gaps.push(shown - completed);
    } finally {
      await session.stop();
    }
  }
  report("the window", gaps);
});
