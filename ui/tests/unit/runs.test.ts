import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import type { AgentRun, AgentTask, FoundryVerification, PageAgentRun, RunEvent, RunOutputChunk } from "../../src/runs/api";
import { retryHeading } from "../../src/runs/agent_notices";
import { foldEvents, pageOfItems } from "../../src/runs/events";
import {
  missing,
  RUN_EVENT_LIMIT,
  RUN_OUTPUT_LIMIT,
  shownRows,
  startRows,
  takePage,
  takeUpdate,
  type HeldRows,
  type RunUpdate,
} from "../../src/runs/live_rows";
import { isPlainLine, markdownRenderer, renderMarkdown } from "../../src/runs/markdown";
import { runRefusal, taskStatus, type RunAction } from "../../src/runs/rules";
import { checkpointRunText, runOfCheckpoint } from "../../src/runs/apply_checkpoint";
import { checkLine, checksState, verificationHeading } from "../../src/runs/checks";
import { AFTER_STOP_ADVICE, afterStop, stoppedByApplication } from "../../src/runs/interrupted";
import { buildCreateTaskRequest, isJpegDataUrl, providerProblem, type TaskForm } from "../../src/runs/task_request";
import type { AgentEntry } from "../../src/agents/api";

// The canonical events the back end's parsers make of recorded agent
// sessions (tests/fixtures/run_events/sessions/*.events), one per line:
// kind | title | status | item X | turn Y | text | payload.
function recorded(name: string): RunEvent[] {
  const file = join(import.meta.dirname, "../../../tests/fixtures/run_events/sessions", `${name}.events`);
  const dash = (value: string) => (value === "-" ? null : value);
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line, index) => {
      const [kind, title, status, item, turn, ...rest] = line.split(" | ");
      const payload = rest.pop()!;
      const text = rest.join(" | ");
      return {
        id: `e${index}`,
        itemId: dash(item!.replace(/^item /, "")),
        kind: kind! as RunEvent["kind"],
        occurredAt: "2026-01-01T00:00:00.000Z",
        payload: JSON.parse(payload) as Record<string, unknown>,
        role: null,
        runId: "r",
        sequence: index + 1,
        status: dash(status!),
        text: dash(text),
        title: dash(title!),
        turnId: dash(turn!.replace(/^turn /, "")),
      };
    });
}

describe("folding a run's events", () => {
  test("a recorded session reads as messages, folded tool calls, file changes and usage", () => {
    const items = foldEvents(recorded("claude"));
    expect(items.map((item) => item.type)).toEqual(["message", "files", "tool", "files", "usage", "turn"]);
    // An edit's result joins its file change instead of standing as a command of its own.
    expect(items[1]).toMatchObject({ changes: [{ path: "greet.txt", kind: "update", additions: 2, deletions: 1 }], failed: false });
    const message = items[0]!;
    expect(message.type === "message" && message.text).toBe("I'll fix the greeting first.");
    // The failed command is one entry with its result, marked failed, and the secret stays redacted.
    const failed = items.find((item) => item.type === "tool" && item.failed);
    expect(failed).toMatchObject({ command: expect.stringContaining("[redacted]"), result: expect.stringContaining("Could not resolve host") });
    expect(JSON.stringify(items)).not.toContain("LEAKME");
    const usage = items.find((item) => item.type === "usage");
    expect(usage?.type === "usage" && usage.summary).toBe("162 tokens in, 95 out, $0.0123");
  });

  test.each(["codex_exec", "opencode"])("the agent's failure in %s is an error, not its words", (name) => {
    const items = foldEvents(recorded(name));
    const errors = items.filter((item) => item.type === "error");
    expect(errors.length).toBeGreaterThan(0);
    expect(items.filter((item) => item.type === "message").every((item) => item.type === "message" && !/usage limit|Rate limit/.test(item.text))).toBe(true);
  });

  test("a streamed message is replaced by its final text, and a tool's progress folds into it", () => {
    const base = { occurredAt: "", payload: {}, role: null, runId: "r", turnId: null, title: null, status: null };
    const events: RunEvent[] = [
      { ...base, id: "1", sequence: 1, kind: "assistant-delta", itemId: "m", text: "Hel" },
      { ...base, id: "2", sequence: 2, kind: "tool-started", itemId: "t", text: null, payload: { command: "make" } },
      { ...base, id: "3", sequence: 3, kind: "assistant-delta", itemId: "m", text: "lo" },
      { ...base, id: "4", sequence: 4, kind: "tool-progress", itemId: "t", text: null },
      { ...base, id: "5", sequence: 5, kind: "assistant-message", itemId: "m", text: "Hello." },
      { ...base, id: "6", sequence: 6, kind: "tool-result", itemId: "t", text: null, status: "completed", payload: { content: "ok" } },
    ];
    expect(foldEvents(events)).toEqual([
      { type: "message", key: "message:m", role: "assistant", text: "Hello.", streaming: false },
      { type: "tool", key: "tool:t", title: "Tool", command: "make", status: "completed", failed: false, result: "ok", progress: 1 },
    ]);
  });

  test("runtime events show the agent's retries, its diagnostics by level and failed edits", () => {
    const base = { occurredAt: "", payload: {}, role: "system", runId: "r", turnId: null, itemId: null, text: null };
    const retry = (sequence: number, attempt: number): RunEvent => ({
      ...base,
      id: `r${sequence}`,
      sequence,
      kind: "runtime",
      title: "Agent reconnecting",
      status: "retrying",
      text: `Reconnecting... ${attempt}/10 (overloaded)`,
      payload: { attempt, maxAttempts: 10 },
    });
    const events: RunEvent[] = [
      { ...base, id: "s", sequence: 1, kind: "runtime", title: "Provider session", status: null, payload: { threadId: "x" } },
      retry(2, 1),
      retry(3, 2),
      retry(4, 3),
      {
        ...base,
        id: "d",
        sequence: 5,
        kind: "runtime",
        title: "Agent diagnostic",
        status: "error",
        text: "--dangerously-skip-permissions cannot be used with root",
      },
      { ...base, id: "w", sequence: 6, kind: "runtime", title: "Agent diagnostic", status: "warning", text: "Warning: slow disk" },
      {
        ...base,
        id: "f",
        sequence: 7,
        kind: "file-change",
        title: "File change",
        status: "completed",
        itemId: "p",
        payload: { item: { type: "fileChange", status: "inProgress", changes: [{ path: "a.txt", kind: "update" }] } },
      },
      {
        ...base,
        id: "g",
        sequence: 8,
        kind: "file-change",
        title: "File change",
        status: "completed",
        itemId: "p",
        payload: { item: { type: "fileChange", status: "failed", changes: [{ path: "a.txt", kind: "update" }] } },
      },
      { ...base, id: "m", sequence: 9, kind: "assistant-message", title: "Agent response", status: "completed", role: "assistant", text: "Done." },
      retry(10, 1),
    ];
    const items = foldEvents(events);
    expect(items.map((item) => item.type)).toEqual(["retry", "diagnostic", "diagnostic", "files", "message", "retry"]);
    expect(items[0]).toEqual({ type: "retry", key: "retry:r2", text: "Reconnecting... 3/10 (overloaded)", attempt: 3, maxAttempts: 10, count: 3 });
    expect(retryHeading(items[0] as { attempt: number; maxAttempts: number })).toBe("Agent reconnecting 3/10");
    expect(items[1]).toMatchObject({ level: "error", text: expect.stringContaining("cannot be used with root") });
    expect(items[2]).toMatchObject({ level: "warning" });
    expect(items[3]).toMatchObject({ type: "files", failed: true, changes: [{ path: "a.txt" }] });
  });

  test("a recorded Codex session shows its reconnect between its work and its reply", () => {
    const items = foldEvents(recorded("codex_exec"));
    const at = items.findIndex((item) => item.type === "retry");
    expect(items[at]).toMatchObject({ attempt: 1, maxAttempts: 5 });
    expect(items[at + 1]).toMatchObject({ type: "message", text: expect.stringContaining("Fixed the off-by-one") });
  });

  test("a reply to a finished run begins a turn of its own, with its own message, files and usage", () => {
    // The agent started again numbers its items as before, and its first events are older than History's record of the reply.
    const first = recorded("claude");
    const second = recorded("claude").map((event, index) => ({
      ...event,
      id: `second-${index}`,
      sequence: first.length + index + 1,
      occurredAt: `2026-01-01T00:01:0${index < 3 ? 0 : 2}.000Z`,
    }));
    const sent = [{ id: "reply", occurredAt: "2026-01-01T00:01:01.000Z", kind: "reply" as const, text: "Also fix the typo" }];
    const items = foldEvents([...first, ...second], sent);
    const turn = ["message", "files", "tool", "files", "usage", "turn"];
    expect(items.map((item) => item.type)).toEqual([...turn, "message", ...turn]);
    expect(items[6]).toMatchObject({ role: "user", text: "Also fix the typo" });
    const said = items.filter((item) => item.type === "message" && item.role === "assistant");
    expect(said.map((item) => item.type === "message" && item.text)).toEqual(["I'll fix the greeting first.", "I'll fix the greeting first."]);
    expect(new Set(items.map((item) => item.key)).size).toBe(items.length);
  });

  test.each([
    { case: "during a turn, by its time", at: "2026-01-01T00:00:02.000Z", before: 2 },
    { case: "after every event, at the end", at: "2026-01-01T00:09:00.000Z", before: 3 },
  ])("a reply sent $case", ({ at, before }) => {
    const base = { payload: {}, role: null, runId: "r", turnId: null, title: null, status: null };
    const events: RunEvent[] = [1, 2, 3].map((second) => ({
      ...base,
      id: `${second}`,
      sequence: second,
      occurredAt: `2026-01-01T00:00:0${second}.000Z`,
      kind: "assistant-message",
      itemId: null,
      text: `line ${second}`,
    }));
    const items = foldEvents(events, [{ id: "r1", occurredAt: at, kind: "reply", text: "go on" }]);
    expect(items.findIndex((item) => item.type === "message" && item.role === "user")).toBe(before);
  });

  test("a hibernated and resumed run shows both, and its resumed agent's words apart", () => {
    // Both starts of the agent stream their message under the same item id, and neither turn ended.
    const base = { payload: {}, role: null, runId: "r", turnId: null, title: null, status: null, kind: "assistant-delta" as const, itemId: "m1" };
    const events: RunEvent[] = [
      { ...base, id: "1", sequence: 1, occurredAt: "2026-01-01T00:00:01.000Z", text: "Working on: A slow task" },
      { ...base, id: "2", sequence: 2, occurredAt: "2026-01-01T00:00:09.000Z", text: "Working on: Resume the task" },
    ];
    const marks = [
      { id: "h", occurredAt: "2026-01-01T00:00:05.000Z", kind: "hibernated" as const, text: "" },
      { id: "s", occurredAt: "2026-01-01T00:00:08.000Z", kind: "resumed" as const, text: "" },
    ];
    const items = foldEvents(events, marks);
    expect(items.map((item) => (item.type === "message" || item.type === "turn" ? item.text : item.type))).toEqual([
      "Working on: A slow task",
      "Run hibernated",
      "Run resumed",
      "Working on: Resume the task",
    ]);
    // A hibernation after a finished turn stays where its time puts it, after the work that followed.
    const ended: RunEvent[] = [
      { ...events[0]!, kind: "turn-completed", itemId: null, text: null },
      { ...events[1]!, occurredAt: "2026-01-01T00:00:02.000Z" },
    ];
    expect(foldEvents(ended, marks.slice(0, 1)).map((item) => item.type)).toEqual(["turn", "message", "turn"]);
  });

  test("a turn shows one usage line, its latest figures after its work", () => {
    const base = { occurredAt: "", role: null, runId: "r", turnId: null, title: null, status: null, itemId: null, text: null };
    const events: RunEvent[] = [
      { ...base, id: "u1", sequence: 1, kind: "usage-updated", payload: { inputTokens: 5 } },
      { ...base, id: "m", sequence: 2, kind: "assistant-message", payload: {}, text: "Done." },
      { ...base, id: "u2", sequence: 3, kind: "usage-updated", payload: { inputTokens: 9 } },
    ];
    expect(foldEvents(events).map((item) => (item.type === "usage" ? item.summary : item.type))).toEqual(["message", "9 tokens in"]);
  });

  test("a long run shows its newest items and counts the rest", () => {
    const { shown, hidden } = pageOfItems([1, 2, 3, 4, 5], 2);
    expect(shown).toEqual([4, 5]);
    expect(hidden).toBe(3);
    expect(pageOfItems([1], 5)).toEqual({ shown: [1], hidden: 0 });
  });
});

describe("an agent's message as markdown", () => {
  test("a plain line is one paragraph as markdown-it writes it; markup waits for the library", async () => {
    const plain = ["step 12 at 1765800000000", 'Done. It\'s "fine" now', "a"];
    const markup = [
      "see https://example.com/x",
      "**bold**",
      "1. first",
      "- item",
      "# Title",
      "  indented",
      "x < y & z",
      "line\nnext",
      "[a](b)",
      "`code`",
      "tail ",
      "",
    ];
    for (const text of plain) expect(isPlainLine(text), text).toBe(true);
    for (const text of markup) {
      expect(isPlainLine(text), text).toBe(false);
      expect(renderMarkdown(text), text).toBeNull();
    }
    const markdown = await markdownRenderer();
    const escape = (text: string) => text.replaceAll('"', "&quot;");
    for (const text of plain) expect(markdown.render(text), text).toBe(`<p>${escape(text)}</p>\n`);
    for (const text of markup) expect(renderMarkdown(text), text).toBe(markdown.render(text));
  });
});

describe("what a run's state allows", () => {
  const run = (over: Partial<AgentRun>): AgentRun => ({
    agent: "claude",
    appliedAt: null,
    baseCommit: "",
    branchName: "",
    cleanedAt: null,
    exitCode: null,
    finishedAt: null,
    id: "r",
    effort: null,
    model: null,
    providerId: null,
    needsInput: false,
    output: [],
    pid: null,
    startedAt: null,
    status: "running",
    storedRows: { eventCount: 0, lastEventSequence: 0, lastOutputSequence: 0, outputCount: 0 },
    taskId: "t",
    unread: false,
    verification: null,
    worktreePath: "/w",
    ...over,
  });
  const allowed = (over: Partial<AgentRun>) =>
    (["reply", "retry", "hibernate", "resume", "cleanup", "removeRun", "apply"] as RunAction[]).filter((action) => runRefusal(run(over), action) === null);

  test.each([
    [{ status: "running" }, ["reply", "hibernate"]],
    [{ status: "queued" }, ["hibernate"]],
    [{ status: "completed" }, ["reply", "retry", "cleanup", "removeRun", "apply"]],
    [{ status: "completed", appliedAt: "x" }, ["reply", "retry", "cleanup", "removeRun"]],
    [{ status: "failed" }, ["reply", "retry", "cleanup", "removeRun"]],
    [{ status: "cancelled" }, ["retry", "cleanup", "removeRun"]],
    [{ status: "hibernated" }, ["reply", "retry", "resume", "cleanup", "removeRun"]],
    [{ status: "hibernated", cleanedAt: "x" }, ["retry", "removeRun"]],
    [{ status: "completed", cleanedAt: "x" }, ["retry", "removeRun"]],
  ] as [Partial<AgentRun>, RunAction[]][])("%o allows %o", (over, actions) => {
    expect(allowed(over)).toEqual(actions);
  });

  test("a refused action says why", () => {
    expect(runRefusal(run({ status: "running" }), "resume")).toBe("Only a hibernated run can be resumed.");
  });
});

describe("the new task's request", () => {
  const agent = (id: string, modelSelection = true, effortSelection = true) =>
    ({ id, name: id, availability: "available", capabilities: { modelSelection, effortSelection } }) as unknown as AgentEntry;
  const form = (changes: Partial<TaskForm> = {}): TaskForm => ({
    workspaceId: "w1",
    prompt: "  Fix the header  ",
    agents: [agent("claude"), agent("opencode", true, false)],
    permissionMode: "standard",
    models: {},
    efforts: {},
    providers: {},
    skillIds: [],
    pluginIds: [],
    screenshot: null,
    ...changes,
  });

  test("a screenshot goes as the browser context's one member; without one the member is left out", () => {
    const shot = { dataUrl: "data:image/jpeg;base64,/9j/4AAQ", label: "Browser: <h1>" };
    const request = buildCreateTaskRequest(form({ screenshot: shot }));
    expect(request.browserContext).toStrictEqual({ screenshotDataUrl: "data:image/jpeg;base64,/9j/4AAQ" });
    expect(request.prompt).toBe("Fix the header");
    expect("browserContext" in buildCreateTaskRequest(form())).toBe(false);
  });

  test("a provider goes in its agent's configuration as providerId, trimmed, for the agent that reads one", () => {
    const request = buildCreateTaskRequest(
      form({
        models: { claude: "sonnet", opencode: " gpt-5 " },
        efforts: { claude: "high", opencode: "high" },
        providers: { claude: "anthropic", opencode: " openai " },
      }),
    );
    expect(request.configurations).toStrictEqual([
      { agent: "claude", model: "sonnet", effort: "high" },
      { agent: "opencode", model: "gpt-5", providerId: "openai" },
    ]);
    // A provider alone makes a configuration; blanks make none.
    expect(buildCreateTaskRequest(form({ providers: { opencode: "openai" } })).configurations).toStrictEqual([{ agent: "opencode", providerId: "openai" }]);
    expect(buildCreateTaskRequest(form({ providers: { opencode: "  " }, models: { claude: " " } })).configurations).toStrictEqual([]);
  });

  test.each([
    ["", null],
    ["openai", null],
    ["my.provider_2-eu", null],
    ["x".repeat(120), null],
    ["x".repeat(121), "A provider id"],
    ["open ai", "A provider id"],
    ["openai/gpt", "A provider id"],
  ])("the provider %j is %s", (provider, problem) => {
    const found = providerProblem(provider);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });

  test("only a JPEG data URL can be attached", () => {
    expect(isJpegDataUrl("data:image/jpeg;base64,/9j/")).toBe(true);
    expect(isJpegDataUrl("data:image/png;base64,iVBOR")).toBe(false);
    expect(isJpegDataUrl("data:image/jpeg;base64,")).toBe(false);
  });
});

describe("a run's rows as pages and updates bring them", () => {
  const chunk = (sequence: number, text = `line ${sequence}\n`): RunOutputChunk => ({
    id: `c${sequence}`,
    occurredAt: "2026-01-01T00:00:00.000Z",
    sequence,
    stream: "stdout",
    text,
  });
  const event = (sequence: number): RunEvent => ({
    id: `e${sequence}`,
    itemId: null,
    kind: "assistant-message",
    occurredAt: "2026-01-01T00:00:00.000Z",
    payload: {},
    role: "assistant",
    runId: "r",
    sequence,
    status: null,
    text: `step ${sequence}`,
    title: null,
    turnId: null,
  });
  const range = <T>(from: number, to: number, make: (n: number) => T) => Array.from({ length: to - from + 1 }, (_, i) => make(from + i));
  const stored = (lastOutputSequence: number, lastEventSequence: number) =>
    ({
      id: "r",
      status: "running",
      needsInput: false,
      output: [],
      storedRows: { lastOutputSequence, lastEventSequence, outputCount: 0, eventCount: 0 },
    }) as unknown as PageAgentRun;
  const update = (output: RunOutputChunk[] | null, events: RunEvent[] | null): RunUpdate => ({
    runId: "r",
    taskId: "t",
    status: "running",
    needsInput: false,
    output,
    events,
  });
  const page = (output: RunOutputChunk[], events: RunEvent[], more = false) => ({
    runId: "r",
    output,
    events,
    more,
    storedRows: { lastOutputSequence: 0, lastEventSequence: 0, outputCount: 0, eventCount: 0 },
  });
  const sequences = (rows: HeldRows) => {
    const shown = shownRows(rows);
    return [shown.output.map((c) => c.sequence), shown.events.map((e) => e.sequence)];
  };
  const none = { output: 0, events: 0 };

  test("pages and updates in any order show each row once, in order, and nothing after a missing row", () => {
    type Step = { page: [number, number, number, number] } | { update: [number, number, number, number] };
    const cases: { name: string; steps: Step[]; shown: number[][]; missing: boolean }[] = [
      {
        name: "a page, then updates that follow it",
        steps: [{ page: [1, 3, 1, 2] }, { update: [4, 5, 3, 3] }],
        shown: [
          [1, 2, 3, 4, 5],
          [1, 2, 3],
        ],
        missing: false,
      },
      {
        name: "updates first, then the page that overlaps them",
        steps: [{ update: [2, 4, 2, 2] }, { page: [1, 3, 1, 1] }],
        shown: [
          [1, 2, 3, 4],
          [1, 2],
        ],
        missing: false,
      },
      { name: "the same rows twice", steps: [{ update: [1, 2, 1, 1] }, { update: [1, 2, 1, 1] }], shown: [[1, 2], [1]], missing: false },
      { name: "a row missing before an update", steps: [{ page: [1, 2, 1, 1] }, { update: [4, 4, 3, 3] }], shown: [[1, 2], [1]], missing: true },
      {
        name: "the page that fills it",
        steps: [{ page: [1, 2, 1, 1] }, { update: [4, 4, 3, 3] }, { page: [3, 4, 2, 3] }],
        shown: [
          [1, 2, 3, 4],
          [1, 2, 3],
        ],
        missing: false,
      },
    ];
    const rows = (from: number, to: number) => (from ? range(from, to, chunk) : []);
    const events = (from: number, to: number) => (from ? range(from, to, event) : []);
    for (const c of cases) {
      let held = startRows(stored(0, 0));
      for (const step of c.steps)
        held =
          "page" in step
            ? takePage(held, page(rows(step.page[0], step.page[1]), events(step.page[2], step.page[3])), none)
            : takeUpdate(held, update(rows(step.update[0], step.update[1]), events(step.update[2], step.update[3])));
      expect(sequences(held), c.name).toEqual(c.shown);
      expect(missing(held), c.name).toBe(c.missing);
    }
  });

  test("a row held when its read was asked for and still not stored is not waited for", () => {
    let held = takeUpdate(startRows(stored(0, 0)), update([chunk(1), chunk(3)], []));
    expect(missing(held)).toBe(true);
    held = takePage(held, page([chunk(1)], []), { output: 3, events: 0 });
    expect(missing(held)).toBe(false);
    expect(sequences(held)).toEqual([[1, 3], []]);
    // A page that was cut says nothing yet of the rows after it.
    const cut = takePage(takeUpdate(startRows(stored(0, 0)), update([chunk(3)], [])), page([chunk(1)], [], true), { output: 3, events: 0 });
    expect(missing(cut)).toBe(true);
  });

  test("a run starts before the newest rows kept, holding none", () => {
    const start = startRows(stored(RUN_OUTPUT_LIMIT + 50, 20));
    expect([start.outputKnown, start.eventsKnown]).toEqual([50, 0]);
    expect(sequences(start)).toEqual([[], []]);
    expect(takeUpdate(start, update(null, null))).toBe(start);
  });

  test("the run in view keeps the newest events and output within the bounds", () => {
    let held = takeUpdate(startRows(stored(0, 0)), update(range(1, RUN_OUTPUT_LIMIT + 1, chunk), range(1, RUN_EVENT_LIMIT + 10, event)));
    const shown = shownRows(held);
    expect(shown.events).toHaveLength(RUN_EVENT_LIMIT);
    expect(shown.events.at(0)!.sequence).toBe(11);
    expect(shown.output).toHaveLength(RUN_OUTPUT_LIMIT);
    expect(shown.output.at(-1)!.sequence).toBe(RUN_OUTPUT_LIMIT + 1);
    // Two chunks of 3 MB: only the newest fits the byte budget.
    const big = "é".repeat(1_500_000);
    held = takeUpdate(startRows(stored(0, 0)), update([chunk(1, big), chunk(2, big)], []));
    expect(shownRows(held).output.map((c) => c.sequence)).toEqual([2]);
  });
});

test("a checkpoint before an apply names the run and task it was taken for", () => {
  const run = (id: string, agent: string) => ({ id, agent }) as unknown as AgentRun;
  const tasks = [
    { id: "t1", prompt: "Fix the login\nand more", runs: [run("1a2b3c4d-0000-4000-8000-000000000001", "claude")] },
    { id: "t2", prompt: "x".repeat(80), runs: [run("9f8e7d6c-0000-4000-8000-000000000002", "codex")] },
  ] as unknown as AgentTask[];
  const found = runOfCheckpoint("Before applying agent run 1a2b3c4d", tasks);
  expect(found?.task.id).toBe("t1");
  expect(checkpointRunText(found!)).toBe("claude's run of “Fix the login”");
  expect(checkpointRunText(runOfCheckpoint("Before applying agent run 9f8e7d6c", tasks)!)).toBe(`codex's run of “${"x".repeat(59)}…”`);
  for (const label of ["Before applying agent run 00000000", "Before applying thread 1a2b3c4d", "my checkpoint 1a2b3c4d"])
    expect(runOfCheckpoint(label, tasks), label).toBeNull();
});

test("checks that ran are told whether they passed or failed, with their command", () => {
  const check = (label: string, status: "passed" | "failed", exitCode: number, durationMs: number) => ({
    id: label,
    label,
    command: `npm run ${label.toLowerCase()}`,
    required: true,
    status,
    durationMs,
    exitCode,
    finishedAt: null,
    output: "",
    startedAt: null,
  });
  const passing = [check("Lint", "passed", 0, 420), check("Tests", "passed", 0, 1250)];
  const verification = (status: "passed" | "failed" | "stale", checks: ReturnType<typeof check>[]) =>
    ({ status, checks, fingerprint: "f", runId: "r", startedAt: null, finishedAt: null }) as const;
  expect(verificationHeading(verification("passed", passing))).toBe("2 checks ran: 2 passed.");
  expect(verificationHeading(verification("failed", [passing[0]!, check("Tests", "failed", 1, 10)]))).toBe("2 checks ran: 1 passed, 1 failed.");
  expect(verificationHeading(verification("stale", [passing[0]!]))).toBe("1 check ran: 1 passed. They were run on earlier changes: run them again.");
  expect(checkLine(passing[1]!)).toBe("✓ Tests passed · npm run tests · exit code 0 · 1.3 s");
  expect(checkLine({ ...check("Lint", "failed", 2, 420), required: false })).toBe("✗ Lint failed · npm run lint · exit code 2 · 420 ms · optional");
});

test("a run cut off by quitting is told apart, and resumed only where the agent keeps its session", () => {
  const stopEvent = { kind: "runtime", status: "interrupted", payload: { reason: "application-stopped" } } as unknown as RunEvent;
  const run = (changes: Partial<AgentRun>) =>
    ({ status: "failed", events: [stopEvent], worktreePath: "/w", cleanedAt: null, exitCode: null, ...changes }) as unknown as AgentRun;
  expect(stoppedByApplication(run({}))).toBe(true);
  expect(stoppedByApplication(run({ events: [] }))).toBe(false);
  expect(stoppedByApplication(run({ status: "completed" }))).toBe(false);
  const answer = { kind: "assistant-message", sequence: 2, payload: {} } as unknown as RunEvent;
  const prompt = { kind: "user-message", sequence: 1, payload: {} } as unknown as RunEvent;
  const answered = (changes: Partial<AgentRun> = {}) => run({ events: [prompt, answer, { ...stopEvent, sequence: 3 }], ...changes });
  const cases = [
    { run: answered(), continuation: "native", next: "resume" },
    // Cut off before the agent answered: a reply starts it afresh, which the advice says.
    { run: run({ events: [prompt, { ...stopEvent, sequence: 2 }] }), continuation: "native", next: "afresh" },
    // Its oldest events were let go: the agent had answered.
    { run: run({ events: [{ ...stopEvent, sequence: 600 }] }), continuation: "native", next: "resume" },
    { run: answered(), continuation: "context-replay", next: "retry" },
    { run: answered(), continuation: undefined, next: "retry" },
    { run: answered({ cleanedAt: "2026-01-01T00:00:00Z" }), continuation: "native", next: "retry" },
    { run: answered({ worktreePath: "" }), continuation: "native", next: "retry" },
  ] as const;
  for (const c of cases) expect(afterStop(c.run, c.continuation), JSON.stringify(c)).toBe(c.next);
  expect(AFTER_STOP_ADVICE.afresh).toContain("starts it afresh");
});

test.each([
  // The retry completed: the failed run it replaced no longer counts.
  {
    stored: "failed",
    runs: [
      ["claude", "failed"],
      ["claude", "completed"],
    ],
    shown: "completed",
  },
  {
    stored: "failed",
    runs: [
      ["claude", "failed"],
      ["claude", "running"],
    ],
    shown: "running",
  },
  {
    stored: "failed",
    runs: [
      ["claude", "failed"],
      ["codex", "completed"],
    ],
    shown: "failed",
  },
  {
    stored: "failed",
    runs: [
      ["claude", "completed"],
      ["codex", "failed"],
      ["codex", "completed"],
    ],
    shown: "completed",
  },
  {
    stored: "running",
    runs: [
      ["claude", "hibernated"],
      ["codex", "completed"],
    ],
    shown: "hibernated",
  },
  {
    stored: "cancelled",
    runs: [
      ["claude", "completed"],
      ["codex", "failed"],
    ],
    shown: "cancelled",
  },
  { stored: "cancelled", runs: [["claude", "cancelled"]], shown: "cancelled" },
  { stored: "queued", runs: [], shown: "queued" },
])("a task whose runs are $runs reads $shown", ({ stored, runs, shown }) => {
  const task = { status: stored, runs: runs.map(([agent, status]) => ({ agent, status })) } as unknown as AgentTask;
  expect(taskStatus(task)).toBe(shown);
});

test("a run's checks read as a sentence in plain words", () => {
  const verification = (status: string) => ({ status, checks: [] }) as unknown as FoundryVerification;
  expect(checksState(verification("failed"))).toBe("Its checks failed.");
  expect(checksState(verification("passed"))).toBe("Its checks passed.");
  expect(checksState(verification("not-run"))).toBe("Its checks were not run.");
  expect(checksState(null)).toBe("Its checks were never run.");
});
