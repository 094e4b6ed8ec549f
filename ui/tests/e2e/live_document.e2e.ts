// What the page shows follows the application, whoever changed it: a
// project that another client made, and the first task after a start whose
// agent ends at once, each on screen within a second of the change.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";
import type { AgentTask } from "../../src/runs/api";
import { fakeAgents, SESSIONS } from "./fake_agents";
import { makeRepository, openWindow, startApp, startBrowser, type App, type BrowserSession } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-live-"));
const WITHIN_MS = 1000;
let app: App | undefined;
let session: BrowserSession | undefined;

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

/** The time at which `condition` first held, checked as often as the driver allows. */
async function whenTrue(what: () => string, condition: () => Promise<boolean>, timeout = 30_000): Promise<number> {
  const deadline = performance.now() + timeout;
  while (!(await condition())) {
    if (performance.now() > deadline) throw new Error(`${what()}: not within ${timeout} ms`);
  }
  return performance.now();
}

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
    const agents = fakeAgents(home);
    // Claude's recorded session, printed at once: the run ends as it starts.
    agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl") });
    const repository = makeRepository(home, "shop");
    app = await startApp({ home, env: agents.env });
    await app.invoke("phase_five_create_workspace", { request: { name: "shop", path: repository, terminals: ["bash"], initializeGit: false } });
    await openWindow(browser, app);

    await browser.$("button=New task").click();
    const form = await browser.$("[role=dialog][aria-label='New task']");
    await form.waitForDisplayed();
    await form.$("label*=Claude").$("input").click();
    const prompt = await form.$("textarea");
    await prompt.waitForClickable();
    await prompt.setValue(`First task ${round}`);
    await form.$("button[type=submit]").click();
    await form.waitForDisplayed({ reverse: true });

    const running = app;
    let statuses = "";
    const completedAt = whenTrue(
      () => `round ${round}: the run completed (runs: ${statuses})`,
      async () => {
        const { tasks } = await running.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
        statuses = (tasks as AgentTask[]).flatMap((task) => task.runs.map((run) => run.status)).join();
        return (tasks as AgentTask[]).some((task) => task.runs.some((run) => run.status === "completed"));
      },
    );
    const shownAt = whenTrue(
      () => `round ${round}: the run shown completed with its events`,
      async () => {
        const status = await browser.$(".run header [role=status]");
        if (!(await status.isExisting()) || !(await status.getText()).startsWith("Completed")) return false;
        return browser.$(".events*=I'll fix the greeting first.").isDisplayed();
      },
    );
    const [completed, shown] = await Promise.all([completedAt, shownAt]);
    expect(shown - completed, `round ${round}`).toBeLessThanOrEqual(WITHIN_MS);
    await app.stop();
    app = undefined;
  }
});
