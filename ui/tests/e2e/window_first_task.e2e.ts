// The application's own window, as a person gets it (its page from the
// application's scheme, its commands over the web view's message channel),
// driven by WebDriver only because this start asked for automation: the
// first task after a start whose agent ends at once shows completed with its
// events within a second, at each of ten starts. A start without the
// automation argument gives no WebDriver session.
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { agentThatEndsAtOnce, firstTask, makeShopWorkspace } from "./first_task";
import { pageSettled, startApp, startInWindow, type BrowserSession } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-window-"));
const WITHIN_MS = 1000;
// Twenty starts of the application, half of them with a web engine: a bound for a loaded machine, within CTest's.
const ROUNDS_TIMEOUT_MS = 800_000;
let session: BrowserSession | undefined;

afterAll(async () => {
  await session?.stop();
});

test("a start without the automation argument lets no WebDriver session drive the window", async () => {
  const home = mkdtempSync(join(scratch, "person-"));
  // The window opens as a person's does, and the driver finds no session to match.
  await expect(startInWindow({ home, args: [] })).rejects.toThrow(/Failed to match capabilities.*\(the application had started\)/);
  expect(readFileSync(join(home, ".local/state/com.quillmarrow.desktop/quillmarrow.log"), "utf8")).not.toContain("automation is on");
});

test(
  "ten times in a row, the first task after a start in the window completes on screen with its events within a second",
  async () => {
    for (let round = 1; round <= 10; round += 1) {
      const home = mkdtempSync(join(scratch, `start-${round}-`));
      const { env, repository } = agentThatEndsAtOnce(home);
      // The workspace is there before the start, as a person's is.
      const before = await startApp({ home, env });
      await makeShopWorkspace(before, repository);
      await before.stop();

      const started = await startInWindow({ home, env });
      session = started.session;
      await pageSettled(session.browser);
      const { completed, shown } = await firstTask(session.browser, started.app, round);
      console.info(`round ${round}: shown ${Math.round(shown - completed)} ms after the run completed`);
      expect(shown - completed, `round ${round}`).toBeLessThanOrEqual(WITHIN_MS);
      await session.stop();
      session = undefined;
    }
  },
  ROUNDS_TIMEOUT_MS,
);
