import { describe, expect, test, vi } from "vitest";
import { toasts } from "../../src/base/toasts.svelte";
import type { AgentUsageBudget } from "../../src/preferences/agent_budgets";
import { budgetRefusal, budgetUse, periodAt, type AgentUsageSlot } from "../../src/preferences/budget_rule";
import { Budgets } from "../../src/preferences/budgets.svelte";
import type { DesktopSnapshot } from "../../src/document/api";
import type { DocumentStore } from "../../src/document/store.svelte";
import { RoutinesStore } from "../../src/routines/store.svelte";
import { RunsStore } from "../../src/runs/store.svelte";
import { ThreadsStore } from "../../src/threads/store.svelte";
import type { ConnectorsStore } from "../../src/plugins/store.svelte";
import { FakeDocument } from "./fake_document.svelte";

const at = (text: string) => new Date(text);

describe("a budget's period", () => {
  test("is the day or the month of the user's time zone, clock changes included", () => {
    const cases: [string, "day" | "month", string, string, string][] = [
      // Past midnight in Berlin while still the day before in UTC.
      ["Europe/Berlin", "day", "2026-12-16T23:30:00Z", "2026-12-16T23:00:00.000Z", "2026-12-17T23:00:00.000Z"],
      ["Asia/Kolkata", "day", "2026-12-16T18:29:00Z", "2026-12-15T18:30:00.000Z", "2026-12-16T18:30:00.000Z"],
      // Clocks went from 00:00 to 01:00: the day began at 01:00.
      ["America/Sao_Paulo", "day", "2018-11-04T12:00:00Z", "2018-11-04T03:00:00.000Z", "2018-11-05T02:00:00.000Z"],
      // A day of 23 hours.
      ["Europe/London", "day", "2026-03-29T12:00:00Z", "2026-03-29T00:00:00.000Z", "2026-03-29T23:00:00.000Z"],
      ["Pacific/Kiritimati", "month", "2026-12-31T10:00:00Z", "2026-12-31T10:00:00.000Z", "2027-01-31T10:00:00.000Z"],
      ["America/New_York", "month", "2026-12-31T23:00:00Z", "2026-12-01T05:00:00.000Z", "2027-01-01T05:00:00.000Z"],
      ["UTC", "month", "2027-02-15T00:00:00Z", "2027-02-01T00:00:00.000Z", "2027-03-01T00:00:00.000Z"],
    ];
    for (const [zone, kind, now, start, end] of cases) {
      const period = periodAt(kind, at(now), zone);
      expect([period.start.toISOString(), period.end.toISOString()], `${zone} ${kind} ${now}`).toEqual([start, end]);
    }
  });
});

// Claude today (in UTC): 11 runs; yesterday 5 more; Codex 2.
const slots: AgentUsageSlot[] = [
  { agent: "claude", since: "2026-12-15T10:00:00Z", runs: 5, tokens: 1_000 },
  { agent: "claude", since: "2026-12-16T00:00:00Z", runs: 3, tokens: 2_000 },
  { agent: "claude", since: "2026-12-16T08:45:00Z", runs: 8, tokens: 3_000 },
  { agent: "codex", since: "2026-12-16T08:45:00Z", runs: 2, tokens: 90_000 },
];
const now = at("2026-12-16T09:00:00Z");
const budget = (fields: Partial<AgentUsageBudget>): AgentUsageBudget => ({
  agent: "claude",
  enabled: true,
  maxRuns: null,
  maxTokens: null,
  period: "day",
  ...fields,
});

describe("the budget rule", () => {
  test("counts the agent's runs and tokens of the period and is reached at a limit", () => {
    const cases: [Partial<AgentUsageBudget>, boolean][] = [
      [{ maxRuns: 1 }, true],
      [{ maxRuns: 11 }, true],
      [{ maxRuns: 12 }, false],
      [{ maxTokens: 5_000 }, true],
      [{ maxTokens: 5_001 }, false],
      [{ maxRuns: 12, maxTokens: 4_000 }, true],
      [{ maxRuns: 1, enabled: false }, false],
      [{}, false],
      [{ maxRuns: 16, period: "month" }, true],
      [{ maxRuns: 17, period: "month" }, false],
    ];
    for (const [fields, reached] of cases) expect(budgetUse(budget(fields), slots, now, "UTC").reached, JSON.stringify(fields)).toBe(reached);
    expect(budgetUse(budget({}), slots, now, "UTC")).toMatchObject({ runs: 11, tokens: 5_000 });
    expect(budgetUse(budget({ period: "month" }), slots, now, "UTC")).toMatchObject({ runs: 16, tokens: 6_000 });
    // In Tokyo the day began at 15:00 UTC the day before, with the first slot left out.
    expect(budgetUse(budget({}), slots, now, "Asia/Tokyo")).toMatchObject({ runs: 11, tokens: 5_000 });
    expect(budgetUse(budget({}), slots, at("2026-12-16T16:00:00Z"), "Asia/Tokyo")).toMatchObject({ runs: 0, tokens: 0 });
  });

  test("a refusal names the budget, what its period used and when the period ends", () => {
    const budgets = [budget({ agent: "codex", maxTokens: 100_000 }), budget({ maxRuns: 1 })];
    expect(budgetRefusal(budgets, slots, ["codex"], now, "UTC")).toBeNull();
    expect(budgetRefusal(budgets, slots, ["codex", "claude"], now, "UTC")).toBe(
      "The budget of claude (1 run per day) is reached: 11 runs and 5,000 tokens today. The day ends at 17 Dec 2026, 00:00.",
    );
    expect(budgetRefusal([budget({ maxRuns: 10, maxTokens: 1_000_000, period: "month" })], slots, ["claude"], now, "Europe/Berlin")).toBe(
      "The budget of claude (10 runs and 1,000,000 tokens per month) is reached: 16 runs and 6,000 tokens this month. The month ends at 1 Jan 2027, 00:00.",
    );
  });
});

describe("a reached budget refuses every start for its agent", () => {
  function snapshotWith(budgetList: AgentUsageBudget[]): DesktopSnapshot {
    const run = { id: "run-1", taskId: "t", agent: "claude", status: "completed", needsInput: false, output: [] };
    return {
      preferences: { agentBudgets: budgetList },
      agentUsage: slots,
      tasks: [{ id: "t", runs: [run] }],
      workspaces: [],
      terminalProfiles: [],
    } as unknown as DesktopSnapshot;
  }
  function fresh() {
    const projects = new FakeDocument();
    projects.snapshot = snapshotWith([budget({ maxRuns: 1 })]);
    const budgets = new Budgets({ document: projects.store, now: () => now, timeZone: () => "UTC" });
    const called: string[] = [];
    const answer = (name: string) => () => (called.push(name), Promise.resolve(projects.snapshot!));
    return { projects, budgets, called, answer };
  }

  test("a task, a reply or a retry of a run", async () => {
    const { projects, budgets, called, answer } = fresh();
    (projects as unknown as { showAnswer: unknown }).showAnswer = (command: () => Promise<unknown>) => command();
    const api = { createTask: answer("create"), reply: answer("reply"), retry: answer("retry") };
    const runs = new RunsStore({ document: projects.store, api: api as never, budgets, listen: () => () => {} });
    const shown = vi.spyOn(toasts, "failure");
    expect(await runs.create({ workspaceId: "w", prompt: "go", agents: ["codex", "claude"] })).toBe(false);
    expect(await runs.reply("run-1", "more")).toBe(false);
    expect(await runs.retry("run-1", "again")).toBe(false);
    expect(called).toEqual([]);
    expect(shown.mock.calls[0]![0]).toBe("The task could not be started");
    expect(String(shown.mock.calls[0]![1])).toContain("The budget of claude (1 run per day) is reached: 11 runs");
    // Another agent, or a budget that allows more, starts.
    expect(await runs.create({ workspaceId: "w", prompt: "go", agents: ["codex"] })).toBe(true);
    projects.snapshot = snapshotWith([budget({ maxRuns: 12 })]);
    expect(await runs.reply("run-1", "more")).toBe(true);
    expect(called).toEqual(["create", "reply"]);
    shown.mockRestore();
  });

  test("a thread and its messages, and a routine run now", async () => {
    const { budgets, called } = fresh();
    const thread = { id: "th", agent: "claude", workspaceId: "w", tabId: "tab", title: "Talk", status: "idle", lastEventSequence: 1, archivedAt: null };
    const page = () => (called.push("thread"), Promise.resolve({ thread, events: [], nextBeforeSequence: null }));
    const threads = new ThreadsStore({
      api: { create: page, send: page } as never,
      document: { workspaces: [], apply: () => {} } as unknown as DocumentStore,
      onEvent: () => () => {},
      budgets,
    });
    expect(await threads.create({ agent: "claude", workspaceId: "w", tabId: "tab" })).toBeNull();
    expect(await threads.create({ agent: "codex", workspaceId: "w", tabId: "tab" })).not.toBeNull();
    expect(await threads.send("th", "hello")).toBe(false);

    const routine = { id: "r", agent: "claude" };
    const connectors = {
      snapshot: { routines: [routine], routineRuns: [] },
      change: async (_what: string, run: () => Promise<unknown>) =>
        run().then(
          () => null,
          (error: Error) => error.message,
        ),
    } as unknown as ConnectorsStore;
    const routines = new RoutinesStore({ connectors, api: { runNow: () => (called.push("routine"), Promise.resolve({})) } as never, budgets });
    expect(await routines.runNow("r")).toContain("The budget of claude");
    expect(called).toEqual(["thread"]);
  });
});
