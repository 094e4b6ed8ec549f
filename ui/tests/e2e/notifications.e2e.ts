// While the window is in the background, a run that completes is announced
// by a desktop notification, and a click on it brings the run back. The
// desktop's notification service is a stand-in on the test's own session bus
// (tests/desktop_shell/fake_notification_server.cpp): it records what the
// application posts and clicks where the journey says, over real D-Bus.
import { spawn, type ChildProcessByStdio } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import type { Readable, Writable } from "node:stream";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { AgentTask } from "../../src/runs/api";
import type { FakeAgents } from "./fake_agents";
import { removeHome, startWithAgentWorkspace, type App, type BrowserSession } from "./harness";

const SERVER = resolve(process.env.QUILLMARROW_NOTIFICATION_SERVER ?? join(import.meta.dirname, "../../../build/tests/desktop_shell/fake_notification_server"));

interface Posted {
  id: number;
  summary: string;
  /** The width and height of its image; zero when it came without one. */
  image: [number, number];
  body: string;
  actions: string[];
}

let app: App;
let session: BrowserSession;
let agents: FakeAgents;
let server: ChildProcessByStdio<Writable, Readable, null>;
const posted: Posted[] = [];
const scratch = mkdtempSync(join(tmpdir(), "qm-notify-"));

beforeAll(async () => {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error("the journey needs a session bus (tests/support/with_display.sh)");
  server = spawn(SERVER, [], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise<void>((ready, fail) => {
    server.once("exit", (code) => fail(new Error(`the notification service exited (${code})`)));
    createInterface({ input: server.stdout }).on("line", (line) => {
      if (line === "ready") ready();
      else posted.push(JSON.parse(line) as Posted);
    });
  });
  ({ app, session, agents } = await startWithAgentWorkspace(scratch));
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  server?.stdin.end();
  removeHome(scratch);
});

const tasks = async () => (await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[];
const hasFocus = () => session.browser.execute(() => document.hasFocus());

test("a run that completes in the background is announced once, and the click opens it", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  agents.set("codex", { FAKE_RUN_MODE: "ask" });
  await browser.$("button=New task").click();
  const form = await browser.$("[role=dialog][aria-label='New task']");
  await form.waitForDisplayed();
  for (const name of ["Claude", "Codex"]) await form.$(`label*=${name}`).$("input").click();
  await form.$("textarea").setValue("Count the stock");
  await form.$("button[type=submit]").click();
  await form.waitForDisplayed({ reverse: true });
  const task = (await tasks())[0]!;
  // The view shows the task's first run; the other completes in the background.
  const [front, behind] = task.runs as [AgentTask["runs"][0], AgentTask["runs"][0]];
  const shownStatus = () => browser.$(".run header [role=status]").getText();
  await browser.waitUntil(async () => (await shownStatus()).startsWith("Running"), { timeout: 30_000 });

  // In front, a completed run is seen in the window: no notification.
  expect(await hasFocus()).toBe(true);
  await app.invoke("phase_seven_reply_agent_run", { request: { runId: front.id, message: "done" } });
  await browser.waitUntil(async () => (await shownStatus()).startsWith("Completed"), { timeout: 30_000 });

  // The window loses the focus; the task's view stays on screen behind another
  // window. The browser under automation keeps its page focused whatever the
  // display's focus does, so the page gets the event it gets when that happens.
  await browser.execute(() => window.dispatchEvent(new FocusEvent("blur")));
  await app.invoke("phase_seven_reply_agent_run", { request: { runId: behind.id, message: "done" } });
  await browser.waitUntil(() => posted.length > 0, { timeout: 30_000 });
  expect(posted[0]).toMatchObject({ summary: "Task completed", body: `${behind.agent}: Count the stock`, actions: ["default", "Open Quillmarrow"] });
  // It carries the application's icon (drawn at 128 pixels) as its image.
  expect(posted[0]!.image).toEqual([128, 128]);

  // The user comes back, looks elsewhere in the window, then clicks the notification.
  await browser.execute(() => window.dispatchEvent(new FocusEvent("focus")));
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("h2=Appearance").waitForDisplayed();
  server.stdin.write(`click ${posted[0]!.id}\n`);
  const selected = await browser.$("[role=tablist][aria-label='Runs of the task'] [aria-selected=true]");
  await browser.waitUntil(async () => (await selected.isExisting()) && (await selected.getText()).includes(behind.agent), {
    timeout: 30_000,
  });
  // Snapshots after the transition repeat it: it was posted once, and the focused completion never.
  expect(posted.map((notification) => notification.body)).toEqual([`${behind.agent}: Count the stock`]);
});

test("a click on a notification chooses its task in the open task list", async () => {
  const { browser } = session;
  agents.set("claude", { FAKE_RUN_MODE: "ask" });
  const workspaceId = (await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces[0]!.id;
  for (const prompt of ["Sort the invoices", "Label the boxes"])
    await app.invoke("phase_seven_create_task", { request: { workspaceId, prompt, agents: ["claude"] } });
  const taskOf = async (prompt: string) => (await tasks()).find((task) => task.prompt === prompt)!;
  const announced = await taskOf("Sort the invoices");
  const other = await taskOf("Label the boxes");

  // The task list is open, and the other task is chosen in it and shown.
  await browser.$("button=Tasks").click();
  await browser.$(`[role=listbox][aria-label='Tasks, newest first'] [data-task-id='${other.id}']`).click();
  const chosen = () =>
    browser.execute(
      () => document.querySelector("[role=listbox][aria-label='Tasks, newest first'] [role=option][aria-selected=true]")?.getAttribute("data-task-id") ?? null,
    );
  await browser.waitUntil(async () => (await chosen()) === other.id);
  await browser.$("h2*=Label the boxes").waitForDisplayed();

  // The announced task's run waits for its answer, then completes while the window is in the background.
  await browser.waitUntil(async () => (await taskOf("Sort the invoices")).runs[0]!.status === "running", { timeout: 30_000 });
  const before = posted.length;
  await browser.execute(() => window.dispatchEvent(new FocusEvent("blur")));
  await app.invoke("phase_seven_reply_agent_run", { request: { runId: announced.runs[0]!.id, message: "done" } });
  await browser.waitUntil(() => posted.length > before, { timeout: 30_000 });
  const notification = posted.at(-1)!;
  expect(notification.body).toBe("claude: Sort the invoices");
  await browser.execute(() => window.dispatchEvent(new FocusEvent("focus")));

  server.stdin.write(`click ${notification.id}\n`);
  await browser.$("h2*=Sort the invoices").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await chosen()) === announced.id, {
    timeout: 30_000,
    timeoutMsg: "the task list still chooses the task shown before",
  });
});
