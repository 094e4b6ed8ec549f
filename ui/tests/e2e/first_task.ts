// The first task after a start whose agent ends at once, made in the page
// as a person makes it, and the moments (the system's clock, in ms) at which
// the back end completed its run and the page showed it completed with its
// events.
import { join } from "node:path";
import type { DesktopSnapshot } from "../../src/document/api";
import type { AgentTask } from "../../src/runs/api";
import { fakeAgents, SESSIONS } from "./fake_agents";
import { makeRepository, type App, type Browser } from "./harness";

// How often a condition is checked: each check is a round trip to the driver
// or the bridge, which in the application's window run on its main thread.
const CHECK_INTERVAL_MS = 50;

/** Waits until `condition` holds, checked every CHECK_INTERVAL_MS. */
export async function whenTrue(what: () => string, condition: () => Promise<boolean>, timeout = 30_000): Promise<void> {
  const deadline = performance.now() + timeout;
  while (!(await condition())) {
    if (performance.now() > deadline) throw new Error(`${what()}: not within ${timeout} ms`);
    await new Promise((done) => setTimeout(done, CHECK_INTERVAL_MS));
  }
}

/**
 * Fake agents in `home` whose Claude prints its recorded session at once (the
 * run ends as it starts), and a repository "shop" there for the workspace.
 */
export function agentThatEndsAtOnce(home: string): { env: Record<string, string>; repository: string } {
  const agents = fakeAgents(home);
  agents.set("claude", { FAKE_RUN_MODE: "lines", FAKE_RUN_LINES: join(SESSIONS, "claude.jsonl") });
  return { env: agents.env, repository: makeRepository(home, "shop") };
}

/** Makes a workspace of `repository` through `app`'s bridge, as another client would. */
export async function makeShopWorkspace(app: Pick<App, "invoke">, repository: string): Promise<void> {
  await app.invoke("phase_five_create_workspace", { request: { name: "shop", path: repository, terminals: ["bash"], initializeGit: false } });
}

const EVENT_TEXT = "I'll fix the greeting first.";

/**
 * Has the page note the moment at which it first shows a run completed with
 * the agent's first message among its events; answers that moment (null
 * until then) and the run's status shown. The page notes it itself, as the
 * change comes: read through the driver, the moment would be late by the
 * driver's own round trips, which in the application's window run on the
 * application's main thread. A page loaded anew is watched anew.
 */
function watchForCompletedRun(browser: Browser): Promise<readonly [number | null, string]> {
  return browser.execute((text: string) => {
    const page = window as unknown as { qmRunShownAt?: number; qmRunWatched?: boolean };
    const status = () => document.querySelector(".run header [role=status]")?.textContent?.trim() ?? "";
    const shown = () =>
      status().startsWith("Completed") &&
      [...document.querySelectorAll<HTMLElement>(".events")].some((events) => events.textContent?.includes(text) && events.getClientRects().length > 0);
    if (!page.qmRunWatched) {
      page.qmRunWatched = true;
      const note = () => {
        if (page.qmRunShownAt !== undefined || !shown()) return;
        page.qmRunShownAt = Date.now();
        observer.disconnect();
      };
      const observer = new MutationObserver(note);
      observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
      note();
    }
    return [page.qmRunShownAt ?? null, status()] as const;
  }, EVENT_TEXT);
}

/**
 * Starts a task with Claude from the page's "New task" form, then waits for
 * the run's completion in the back end and on screen with its events.
 */
export async function firstTask(browser: Browser, app: Pick<App, "invoke">, round: number): Promise<{ completed: number; shown: number }> {
  await watchForCompletedRun(browser);
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  // The form opens with the agents ticked when it was last open.
  const claude = await form.$("label*=Claude").$("input");
  if (!(await claude.isSelected())) await claude.click();
  const prompt = await form.$("textarea");
  await prompt.waitForClickable();
  await prompt.setValue(`First task ${round}`);
  await form.$("button[type=submit]").click();
  await form.waitForDisplayed({ reverse: true });

  // The back end's moment is the one its record keeps (ms, the system's clock), not when a check saw it.
  let statuses = "";
  let finishedAt = "";
  const completedAt = whenTrue(
    () => `round ${round}: the run completed (runs: ${statuses})`,
    async () => {
      const { tasks } = await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
      const runs = (tasks as AgentTask[]).flatMap((task) => task.runs);
      statuses = runs.map((run) => run.status).join();
      finishedAt = runs.find((run) => run.status === "completed")?.finishedAt ?? "";
      return finishedAt !== "";
    },
  ).then(() => Date.parse(finishedAt));
  let shown: number | null = null;
  let shownStatus = "";
  const shownAt = whenTrue(
    () => `round ${round}: the run shown completed with its events (the run's status shown: ${shownStatus || "none"})`,
    async () => {
      [shown, shownStatus] = await watchForCompletedRun(browser);
      return shown !== null;
    },
  );
  const [completed] = await Promise.all([completedAt, shownAt]);
  return { completed, shown: shown! };
}
