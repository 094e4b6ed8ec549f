import { expect, test, vi } from "vitest";
import { toasts } from "../../src/base/toasts.svelte";
import { Navigation } from "../../src/base/navigation.svelte";
import type { NotificationRequest } from "../../src/desktop_shell/api";
import { fitText, watchedRuns, watchedThreads } from "../../src/notifications/announcements";
import { Notifier, openTarget, type NotificationOpeners } from "../../src/notifications/notifier.svelte";
import type { AgentRun, AgentTask } from "../../src/runs/api";
import type { WorkspaceThread } from "../../src/threads/api";

const ALL_ON = { enabled: true, needsInput: true, taskCompleted: true, taskFailed: true };

function runTasks(status: string, needsInput = false, runId = "run-1"): AgentTask[] {
  const run = { id: runId, agent: "claude", status, needsInput, taskId: "task-1" } as unknown as AgentRun;
  return [{ id: "task-1", workspaceId: "w-1", prompt: "Fix the build", runs: [run] } as unknown as AgentTask];
}
function thread(status: string, needsInput = false): WorkspaceThread {
  return { id: "thread-9", workspaceId: "w-2", title: "Fix the login", status, needsInput } as unknown as WorkspaceThread;
}

function notifier(focused = false) {
  const posted: NotificationRequest[] = [];
  const state = { focused };
  const made = new Notifier(
    (request) => {
      posted.push(request);
      return Promise.resolve(null);
    },
    () => state.focused,
  );
  return { made, posted, state };
}

test("preferences and focus decide which transitions are posted", () => {
  type Case = { status: string; needsInput?: boolean; preferences: object | undefined; focused: boolean; posted: string | null };
  const cases: Case[] = [
    { status: "completed", preferences: ALL_ON, focused: false, posted: "Task completed" },
    { status: "failed", preferences: ALL_ON, focused: false, posted: "Task failed" },
    { status: "running", needsInput: true, preferences: ALL_ON, focused: false, posted: "An agent needs your input" },
    // The user sees the change in the window.
    { status: "completed", preferences: ALL_ON, focused: true, posted: null },
    // The switch for all of them, and each kind's own.
    { status: "completed", preferences: { ...ALL_ON, enabled: false }, focused: false, posted: null },
    { status: "completed", preferences: { ...ALL_ON, taskCompleted: false }, focused: false, posted: null },
    { status: "failed", preferences: { ...ALL_ON, taskCompleted: false }, focused: false, posted: "Task failed" },
    { status: "failed", preferences: { ...ALL_ON, taskFailed: false }, focused: false, posted: null },
    { status: "running", needsInput: true, preferences: { ...ALL_ON, needsInput: false }, focused: false, posted: null },
    // A cancel is the user's own doing; stored preferences that cannot be read post nothing.
    { status: "cancelled", preferences: ALL_ON, focused: false, posted: null },
    { status: "completed", preferences: undefined, focused: false, posted: null },
    { status: "completed", preferences: { enabled: "yes" }, focused: false, posted: null },
  ];
  for (const c of cases) {
    const { made, posted } = notifier(c.focused);
    const stored = { notifications: c.preferences };
    made.observe(watchedRuns(runTasks("running")), [], stored);
    made.observe(watchedRuns(runTasks(c.status, c.needsInput)), [], stored);
    expect(
      posted.map((request) => request.title),
      JSON.stringify(c),
    ).toEqual(c.posted ? [c.posted] : []);
  }
});

test("a transition is posted once, with the target that opens its run", () => {
  const { made, posted } = notifier();
  const stored = { notifications: ALL_ON };
  // Already finished when first seen: nothing new happened.
  made.observe(watchedRuns(runTasks("completed", false, "run-0")), [], stored);
  expect(posted).toEqual([]);
  made.observe(watchedRuns(runTasks("running")), [], stored);
  made.observe(watchedRuns(runTasks("completed")), [], stored);
  made.observe(watchedRuns(runTasks("completed")), [], stored);
  expect(posted).toEqual([
    {
      title: "Task completed",
      body: "claude: Fix the build",
      navigation: { view: "workspace", workspaceId: "w-1", taskId: "task-1", runId: "run-1" },
    },
  ]);
  // Retried and completed again: a new transition.
  made.observe(watchedRuns(runTasks("running")), [], stored);
  made.observe(watchedRuns(runTasks("completed")), [], stored);
  expect(posted).toHaveLength(2);
});

test("a transition seen while the window is in front is not posted later", () => {
  const { made, posted, state } = notifier(true);
  const stored = { notifications: ALL_ON };
  made.observe(watchedRuns(runTasks("running")), [], stored);
  made.observe(watchedRuns(runTasks("completed")), [], stored);
  state.focused = false;
  made.observe(watchedRuns(runTasks("completed")), [], stored);
  expect(posted).toEqual([]);
});

test("a thread is announced when it waits for input, ends its turn and fails", () => {
  const { made, posted } = notifier();
  const stored = { notifications: ALL_ON };
  for (const [status, needsInput] of [
    ["idle", false],
    ["running", false],
    ["waiting-input", true],
    ["running", false],
    ["idle", false],
    ["starting", false],
    ["failed", false],
  ] as const)
    made.observe([], watchedThreads([thread(status, needsInput)]), stored);
  expect(posted.map((request) => request.title)).toEqual(["A thread needs your input", "A thread finished its turn", "A thread failed"]);
  expect(posted[0]).toMatchObject({ body: "Fix the login", navigation: { view: "workspace", workspaceId: "w-2", threadId: "thread-9" } });
});

test("texts are made safe for the notification command", () => {
  const cases: [string, number, boolean, string][] = [
    ["a\tb\nc\rd\u0007e\u009f", 500, true, "a\tb\nc d e "],
    ["a\tb\nc", 120, false, "a b c"],
    ["short", 120, false, "short"],
    // Cut by bytes of UTF-8 on a character's border, with an ellipsis in the budget.
    ["é".repeat(100), 120, false, `${"é".repeat(58)}…`],
  ];
  for (const [text, bytes, keepLines, expected] of cases) {
    const fitted = fitText(text, bytes, keepLines);
    expect(fitted).toBe(expected);
    expect(new TextEncoder().encode(fitted).length).toBeLessThanOrEqual(bytes);
  }
});

test("an identifier the command would refuse is left out of the target", () => {
  const tasks = runTasks("completed", false, "run with spaces");
  expect(watchedRuns(tasks)[0]!.navigation).toEqual({ view: "workspace", workspaceId: "w-1", taskId: "task-1" });
});

// The stores the click handler navigates with, as calls to check.
function openers() {
  const calls: unknown[][] = [];
  const task = { id: "task-1", workspaceId: "w-2", runs: [{ id: "run-b" }] };
  const navigation = new Navigation();
  const made = {
    navigation,
    runs: {
      task: (id: string) => (id === task.id ? task : undefined),
      open: (shown: unknown, runId?: string) => void calls.push(["open task", shown, runId]),
    },
    threads: { threads: {}, lists: { "w-2": [{ id: "thread-9", title: "Fix the login", workspaceId: "w-2" }] } },
    openThread: (workspaceId: string, thread: unknown) => void calls.push(["open thread", workspaceId, thread]),
    document: {
      activeWorkspaceId: "w-1",
      workspaces: [{ id: "w-1" }, { id: "w-2" }],
      activate: (id: string) => void calls.push(["activate", id]),
    },
  } as unknown as NotificationOpeners;
  return { made, calls, task, navigation };
}

test("a click opens the task on its run, or the thread in its workspace", async () => {
  const { made, calls, task, navigation } = openers();
  navigation.show("settings");
  await openTarget({ view: "workspace", workspaceId: "w-2", taskId: "task-1", runId: "run-b" }, made);
  expect(navigation.page).toBe("workspaces");
  expect(calls).toEqual([["open task", task, "run-b"]]);

  calls.length = 0;
  await openTarget({ view: "workspace", workspaceId: "w-2", threadId: "thread-9" }, made);
  expect(calls).toEqual([
    ["activate", "w-2"],
    ["open thread", "w-2", { id: "thread-9", title: "Fix the login" }],
  ]);

  // A task that is gone leaves the window on its workspace.
  calls.length = 0;
  await openTarget({ view: "workspace", workspaceId: "w-2", taskId: "gone" }, made);
  expect(calls).toEqual([["activate", "w-2"]]);
});

test("a notification that could not be shown is told once in the window, and never in a browser page", async () => {
  for (const inWindow of [true, false]) {
    const told = vi.spyOn(toasts, "failure");
    let tries = 0;
    const made = new Notifier(
      () => {
        tries += 1;
        return Promise.reject({ code: "NOTIFICATION_FAILED", message: "No notification service." });
      },
      () => false,
      inWindow,
    );
    const stored = { notifications: ALL_ON };
    made.observe(watchedRuns(runTasks("running")), [], stored);
    made.observe(watchedRuns(runTasks("completed")), [], stored);
    made.observe(watchedRuns(runTasks("running")), [], stored);
    made.observe(watchedRuns(runTasks("failed")), [], stored);
    await vi.waitFor(() => expect(tries).toBe(2));
    await new Promise((done) => setTimeout(done, 0));
    expect(
      told.mock.calls.map(([title]) => title),
      `in the window: ${inWindow}`,
    ).toEqual(inWindow ? ["Desktop notifications could not be shown"] : []);
    told.mockRestore();
  }
});
