import { expect, test } from "vitest";
import type { TimelineEvent } from "../../src/timeline/api";
import { exportContent } from "../../src/timeline/export";
import { LoadedEvents } from "../../src/timeline/loaded_events";
import { eventSummary } from "../../src/timeline/event_summary";
import { cleanupQuestion, historyCountSentence } from "../../src/timeline/history_text";
import { nearEnd, rowWindow } from "../../src/base/row_window";

test("the list renders only the rows near the viewport, never more than the bound", () => {
  expect(rowWindow(0, 300, 30, 1_000_000)).toEqual({ first: 0, last: 30 });
  expect(rowWindow(30 * 500_000, 300, 30, 1_000_000)).toEqual({ first: 499_990, last: 500_020 });
  // A very tall viewport is still held to 200 rows.
  const tall = rowWindow(0, 100_000, 30, 1_000_000);
  expect(tall.last - tall.first).toBe(200);
  expect(rowWindow(0, 300, 30, 0)).toEqual({ first: 0, last: 0 });
  // Scrolled past the end (the list shrank): an empty window at the end, not a negative one.
  expect(rowWindow(30 * 100, 300, 30, 10)).toEqual({ first: 10, last: 10 });
});

test("more is fetched only near the end of what is loaded", () => {
  expect(nearEnd(0, 300, 30, 200)).toBe(false);
  expect(nearEnd(30 * 150, 300, 30, 200)).toBe(true);
});

test("pages add to the loaded events; the kind narrows them and the kinds follow the pages", () => {
  const event = (sequence: number, type: string) =>
    ({ id: `e${sequence}`, sequence, occurredAt: "t", payload: {}, source: "s", summary: "", type, workspaceId: null }) as TimelineEvent;
  const loaded = new LoadedEvents();
  loaded.append([event(9, "b"), event(8, "a")]);
  loaded.narrow("a");
  loaded.append([event(7, "c"), event(6, "a")]);
  expect(loaded.shown.map((e) => e.sequence)).toEqual([8, 6]);
  expect(loaded.kinds).toEqual(["a", "b", "c"]);
  loaded.narrow("");
  expect(loaded.shown.map((e) => e.sequence)).toEqual([9, 8, 7, 6]);
  loaded.narrow("b");
  expect(loaded.shown.map((e) => e.sequence)).toEqual([9]);
  loaded.clear();
  expect([loaded.loaded, loaded.shown.length, loaded.kinds.length]).toEqual([0, 0, 0]);
});

test("the export is the events as JSON, or one markdown line each", () => {
  const event: TimelineEvent = {
    id: "1",
    sequence: 1,
    occurredAt: "2026-01-01T00:00:00.000Z",
    payload: { a: 1 },
    source: "orchestrator",
    summary: "Agent run\ncompleted",
    type: "agent.run.completed",
    workspaceId: null,
  };
  expect(JSON.parse(exportContent([event], "json"))).toEqual([event]);
  expect(exportContent([event], "markdown")).toBe("# Quillmarrow history\n\n- 2026-01-01T00:00:00.000Z · agent.run.completed · Agent run completed\n");
});

test("an apply's row says its outcome and files; other rows keep their summary", () => {
  const applied = (payload: Record<string, unknown>) => ({ type: "agent.run.applied", summary: "Agent changes applied", payload });
  const cases = [
    // Refused: nothing changed, whatever the stored summary says.
    { event: applied({ status: "conflicts", files: ["shared.txt"] }), shown: "Apply stopped: conflicts in shared.txt" },
    { event: applied({ status: "applied", files: ["a", "b", "c", "d", "e"] }), shown: "Agent changes applied, with conflicts in a, b, c and 2 more" },
    { event: applied({ status: "applied", files: [] }), shown: "Agent changes applied" },
    { event: applied({ status: "empty", files: [] }), shown: "Apply changed nothing: the run had no changes to apply" },
    { event: applied({ status: "merged", files: ["x"] }), shown: "Agent changes applied · merged: x" },
    { event: applied({ files: ["x"] }), shown: "Agent changes applied" },
    { event: { type: "task.created", summary: "Task created", payload: { status: "queued" } }, shown: "Task created" },
  ];
  for (const c of cases) expect(eventSummary(c.event)).toBe(c.shown);
});

test.each([
  // Before the first answer there is nothing to say.
  [{ total: null, loaded: 0, shown: 0, kind: "", hasMore: false }, ""],
  [{ total: 1, loaded: 1, shown: 1, kind: "", hasMore: false }, "1 event matches"],
  [{ total: 1200, loaded: 200, shown: 200, kind: "", hasMore: true }, "1,200 events match"],
  // With a kind and every page loaded, the count is the list's.
  [{ total: 120, loaded: 120, shown: 5, kind: "tool", hasMore: false }, "5 events of kind tool match"],
  [{ total: 120, loaded: 120, shown: 1, kind: "tool", hasMore: false }, "1 event of kind tool matches"],
  // With pages still to come, it says the count is of the loaded ones.
  [{ total: 1200, loaded: 200, shown: 3, kind: "tool", hasMore: true }, "3 events of kind tool in the 200 loaded of 1,200 events; scroll to load more"],
])("the count for %j reads %j", (counts, sentence) => {
  expect(historyCountSentence(counts)).toBe(sentence);
});

test.each([
  [null, 0, "No retention period is set, so the clean-up has nothing to delete. Settings, Runtime, History sets how many days events are kept.", false],
  [30, 0, "No event is older than the retention period of 30 days, so the clean-up has nothing to delete.", false],
  [30, 1, "Delete 1 event older than the retention period? This cannot be undone.", true],
  [7, 12000, "Delete 12,000 events older than the retention period? This cannot be undone.", true],
])("with a retention of %j days and %j old events the clean-up asks %j", (days, eligible, text, deletes) => {
  expect(cleanupQuestion(days, eligible)).toEqual({ text, deletes });
});
