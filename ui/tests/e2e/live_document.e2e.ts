// What the page shows follows the application, whoever changed it: a
// project that another client made, and the first task after a start whose
// agent ends at once, each on screen once it has changed (how soon is a
// benchmark's figure: bench/ui_first_task.bench.ts).
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { agentThatEndsAtOnce, firstTask, makeShopWorkspace, whenTrue } from "./first_task";
import { makeRepository, openWindow, startApp, startBrowser, type App, type BrowserSession } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-live-"));
const ROUNDS = 3;
let app: App | undefined;
let session: BrowserSession | undefined;

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

test("a second page shows a project that another client made", async () => {
  app = await startApp();
  session = await startBrowser();
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("aside .empty").waitForDisplayed();

  const folder = makeRepository(scratch, "elsewhere");
  // Another client: a plain HTTP call, as curl makes it.
  await app.invoke<DesktopSnapshot>("phase_five_create_project", { request: { name: "elsewhere", path: folder, initializeGit: false } });
  await whenTrue(
    () => "the project shown",
    () => browser.$(".project-name=elsewhere").isDisplayed(),
  );
  await app.stop();
  app = undefined;
});

test("a few times in a row, the first task after a start completes on screen with its events", async () => {
  session ??= await startBrowser();
  const { browser } = session;
  for (let round = 1; round <= ROUNDS; round += 1) {
    const home = mkdtempSync(join(scratch, `start-${round}-`));
    const { env, repository } = agentThatEndsAtOnce(home);
    app = await startApp({ home, env });
    await makeShopWorkspace(app, repository);
    await openWindow(browser, app);
    // Fails unless the run completes and the page shows it so with its events.
    await firstTask(browser, app, round);
    await app.stop();
    app = undefined;
  }
});
