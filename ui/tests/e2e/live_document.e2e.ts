// What the page shows follows the application, whoever changed it: a
// project that another client made, and the first task after a start whose
// agent ends at once, each on screen within a second of the change.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";
import { agentThatEndsAtOnce, firstTask, makeShopWorkspace, whenTrue } from "./first_task";
import { makeRepository, openWindow, startApp, startBrowser, type App, type BrowserSession } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-live-"));
const WITHIN_MS = 1000;
let app: App | undefined;
let session: BrowserSession | undefined;

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

test("a second page shows a project that another client made within a second", async () => {
  app = await startApp();
  session = await startBrowser();
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("aside .empty").waitForDisplayed();

  const folder = makeRepository(scratch, "elsewhere");
  // Another client: a plain HTTP call, as curl makes it.
  await app.invoke<DesktopSnapshot>("phase_five_create_project", { request: { name: "elsewhere", path: folder, initializeGit: false } });
  const made = performance.now();
  const shown = await whenTrue(
    () => "the project shown",
    () => browser.$(".project-name=elsewhere").isDisplayed(),
  );
  expect(shown - made).toBeLessThanOrEqual(WITHIN_MS);
  await app.stop();
  app = undefined;
});

test("ten times in a row, the first task after a start completes on screen with its events within a second", async () => {
  session ??= await startBrowser();
  const { browser } = session;
  for (let round = 1; round <= 10; round += 1) {
    const home = mkdtempSync(join(scratch, `start-${round}-`));
    const { env, repository } = agentThatEndsAtOnce(home);
    app = await startApp({ home, env });
    await makeShopWorkspace(app, repository);
    await openWindow(browser, app);
    const { completed, shown } = await firstTask(browser, app, round);
    expect(shown - completed, `round ${round}`).toBeLessThanOrEqual(WITHIN_MS);
    await app.stop();
    app = undefined;
  }
});
