import { describe, expect, test } from "vitest";
import type { RunEvent } from "../../src/runs/api";
import { foldEvents, foldMore, type EventFold } from "../../src/runs/events";

type Shape = Pick<RunEvent, "kind"> & Partial<RunEvent>;

function events(shapes: Shape[]): RunEvent[] {
  return shapes.map((shape, index) => ({
    id: `e${index + 1}`,
    runId: "r",
    sequence: index + 1,
    occurredAt: "2024-01-01T00:00:00.000Z",
    itemId: null,
    turnId: null,
    role: null,
    status: null,
    text: null,
    title: null,
    payload: {},
    ...shape,
  }));
}

const CASES: [string, Shape[]][] = [
  [
    "a message split over several events",
    [
      { kind: "turn-started" },
      { kind: "assistant-delta", itemId: "m1", text: "Hel" },
      { kind: "assistant-delta", itemId: "m1", text: "lo" },
      { kind: "assistant-delta", itemId: "m1", text: " there" },
      { kind: "assistant-message", itemId: "m1", text: "Hello there" },
      { kind: "assistant-delta", itemId: "m2", text: "Next" },
      { kind: "assistant-delta", itemId: "m2", text: " one" },
    ],
  ],
  [
    "a tool call whose result arrives later",
    [
      { kind: "tool-started", itemId: "t1", title: "Shell", payload: { command: "make" } },
      { kind: "assistant-delta", itemId: "m1", text: "Building" },
      { kind: "tool-progress", itemId: "t1" },
      { kind: "reasoning", text: "waiting" },
      { kind: "tool-progress", itemId: "t1" },
      { kind: "tool-result", itemId: "t1", status: "failed", payload: { output: "error 2" } },
      { kind: "tool-started", itemId: "t2", payload: { command: "ls" } },
    ],
  ],
  [
    "edits, usage and turns",
    [
      { kind: "file-change", itemId: "f1", payload: { changes: [{ path: "a.ts", kind: "update" }] } },
      { kind: "usage-updated", payload: { inputTokens: 10 } },
      { kind: "tool-result", itemId: "f1", payload: { output: "applied" } },
      { kind: "usage-updated", payload: { inputTokens: 20 } },
      { kind: "turn-completed" },
      { kind: "assistant-delta", itemId: "m1", text: "again" },
      { kind: "usage-updated", payload: { inputTokens: 30 } },
      { kind: "turn-failed", text: "stopped" },
      { kind: "assistant-delta", itemId: "m1", text: "third" },
    ],
  ],
  [
    "retries in a row, questions and notices",
    [
      { kind: "runtime", status: "retrying", text: "one", payload: { attempt: 1, maxAttempts: 5 } },
      { kind: "runtime", status: "retrying", text: "two", payload: { attempt: 2, maxAttempts: 5 } },
      { kind: "question-requested", itemId: "q", text: "Which one?" },
      { kind: "runtime", title: "Agent diagnostic", status: "warning", text: "slow" },
      { kind: "question-resolved", itemId: "q" },
      { kind: "runtime", status: "retrying", text: "three" },
      { kind: "runtime", status: "interrupted", title: "Stopped" },
      { kind: "assistant-delta", text: "no item" },
    ],
  ],
];

// Every window of `size` events ending at each place, as a run in view holds
// them while new ones come and the oldest are let go of.
function windows(all: RunEvent[], size: number, step: number): RunEvent[][] {
  const shown: RunEvent[][] = [];
  for (let end = 0; end <= all.length; end += step) shown.push(all.slice(Math.max(0, end - size), end));
  if (shown.at(-1)!.length !== Math.min(size, all.length) || shown.at(-1)!.at(-1) !== all.at(-1)) shown.push(all.slice(Math.max(0, all.length - size)));
  return shown;
}

describe("folding the events that come onto the fold before", () => {
  test.each(CASES)("%s: the same items as folding every event anew", (_name, shapes) => {
    const all = events(shapes);
    for (const size of [all.length, 5, 3, 2])
      for (const step of [1, 2, 3]) {
        let fold: EventFold | null = null;
        for (const held of windows(all, size, step)) {
          const before = fold ? structuredClone(fold.items) : null;
          const previous: EventFold | null = fold;
          fold = foldMore(fold, held);
          expect(fold.items, `${size} events, ${step} at a time, up to ${held.at(-1)?.id}`).toEqual(foldEvents(held));
          // The fold before is left as it was: the view still holds it.
          if (previous) expect(previous.items).toEqual(before);
        }
      }
  });

  test("items the new events leave alone stay the same objects, and those they change are new", () => {
    const all = events(CASES[0]![1]);
    const first = foldMore(null, all.slice(0, 3));
    const next = foldMore(first, all.slice(1, 7));
    expect(first.items.map((item) => item.key)).toEqual(["message:m1"]);
    expect(next.items[0]).not.toBe(first.items[0]);
    expect(next.items[0]).toMatchObject({ text: "Hello there", streaming: false });
    const later = foldMore(next, all.slice(1, 7).concat(events([...CASES[0]![1], { kind: "assistant-delta", itemId: "m3", text: "new" }]).slice(7)));
    expect(later.items[0]).toBe(next.items[0]);
    expect(later.items[1]).toBe(next.items[1]);
    expect(later.items.at(-1)).toMatchObject({ key: "message:m3", text: "new" });
  });

  test("replies the user sent fold with every event anew", () => {
    const all = events(CASES[0]![1]);
    const marks = [{ id: "s1", occurredAt: "2024-01-01T00:00:00.000Z", kind: "reply" as const, text: "go on" }];
    const first = foldMore(null, all.slice(0, 4), marks);
    expect(foldMore(first, all, marks).items).toEqual(foldEvents(all, marks));
    expect(foldMore(foldMore(null, all.slice(0, 4)), all, marks).items).toEqual(foldEvents(all, marks));
  });
});
