import { expect, test } from "vitest";
import type { RunOutputChunk } from "../../src/runs/api";
import { FIRST_CHARS, findBreaks, findBreaksInSteps, layoutOutput, outputRows, rowAt, rowOffset } from "../../src/runs/output_window";
import { shownText } from "../../src/runs/shown_text";
import { copiedNote, eventsNotKeptNote, notKept, outputNotKeptNote } from "../../src/runs/kept_output";

let next = 0;
const chunk = (text: string, stream: RunOutputChunk["stream"] = "stdout"): RunOutputChunk => {
  next += 1;
  return { id: `c${next}`, occurredAt: "t", sequence: next, stream, text };
};
const rowsText = (chunks: RunOutputChunk[], columns: number, first: number, last: number) =>
  outputRows(layoutOutput(chunks, columns), first, last)
    .map((piece) => piece.text)
    .join("");

test.each([
  ["nothing", [], 10, 0],
  ["a line that fits", ["abc"], 10, 1],
  ["a closing line feed draws no empty row", ["abc\n"], 10, 1],
  ["empty lines each take a row", ["a\n\n\nb"], 10, 4],
  ["a line of exactly the width", ["0123456789\nx"], 10, 2],
  ["a long line fills a row per width", ["x".repeat(25)], 10, 3],
  ["a line across chunks is one line", ["012345", "6789ab\n", "c"], 10, 3],
  ["a named stream's name takes columns", [["oops", "stderr"]], 10, 2],
] as const)("rows of %s", (_, texts, columns, rows) => {
  const chunks = texts.map((text) => (typeof text === "string" ? chunk(text) : chunk(text[0], text[1])));
  expect(layoutOutput(chunks, columns).rows).toBe(rows);
});

test("any window of rows is the text those rows show, cut at the width, line feeds kept", () => {
  const chunks = [chunk("first line\n"), chunk("x".repeat(23)), chunk("yy\nlast", "stderr"), chunk("\n")];
  const whole = chunks.map(shownText).join("");
  const layout = layoutOutput(chunks, 10);
  // "first line", then 23 x's with "[stderr] yy" (36 columns: 4 rows), then "last".
  expect(layout.rows).toBe(6);
  expect(rowsText(chunks, 10, 0, layout.rows)).toBe(whole);
  expect(rowsText(chunks, 10, 0, 1)).toBe("first line\n");
  expect(rowsText(chunks, 10, 1, 2)).toBe("xxxxxxxxxx");
  expect(rowsText(chunks, 10, 3, 5)).toBe("xxx[stderr] yy\n");
  expect(rowsText(chunks, 10, 5, 99)).toBe("last\n");
  // Every byte is in exactly one row.
  let joined = "";
  for (let row = 0; row < layout.rows; row++) joined += rowsText(chunks, 10, row, row + 1);
  expect(joined).toBe(whole);
});

test("a window names each piece by its chunk and stream, so a named stream keeps its colour", () => {
  const chunks = [chunk("out\n"), chunk("err\n", "stderr"), chunk("more\n")];
  expect(outputRows(layoutOutput(chunks, 80), 1, 3).map(({ key, stream, text }) => [key, stream, text])).toEqual([
    [chunks[1]!.id, "stderr", "[stderr] err\n"],
    [chunks[2]!.id, "stdout", "more\n"],
  ]);
});

test("megabytes in few lines are laid out without their text being copied, and a window holds only its rows", () => {
  const chunks = Array.from({ length: 60 }, (_, i) => chunk(`${i === 0 ? "oldest " : ""}${"compiling crate 42 of 97 ... done ".repeat(1470)}`));
  const layout = layoutOutput(chunks, 100);
  const bytes = chunks.reduce((sum, item) => sum + item.text.length, 0);
  expect(layout.rows).toBe(Math.ceil(bytes / 100));
  const top = rowsText(chunks, 100, 0, 120);
  expect(top.startsWith("oldest compiling")).toBe(true);
  expect(top).toHaveLength(120 * 100);
  expect(rowsText(chunks, 100, layout.rows - 1, layout.rows)).toBe(chunks.at(-1)!.text.slice(-(bytes % 100 || 100)));
});

test("the row that holds an offset is the row that begins at or before it", () => {
  const chunks = [chunk("first line\n"), chunk("x".repeat(23)), chunk("yy\n\nlast", "stderr"), chunk("\n")];
  const layout = layoutOutput(chunks, 10);
  const total = chunks.map(shownText).join("").length;
  for (let row = 0; row < layout.rows; row++) {
    const start = rowOffset(layout, row);
    const end = rowOffset(layout, row + 1);
    for (let offset = start; offset < end; offset++) expect(rowAt(layout, offset)).toBe(row);
  }
  expect(rowAt(layout, total)).toBe(layout.rows);
  expect(rowAt(layoutOutput([], 10), 5)).toBe(0);
});

// Chunks of `size` characters, a line feed every 20.
const bigChunks = (count: number, size: number) => Array.from({ length: count }, () => chunk(`${"x".repeat(19)}\n`.repeat(size / 20)));

test("line feeds are found newest first, as much as asked at a time, each chunk once", () => {
  const chunks = bigChunks(6, 1000);
  const asked: number[] = [];
  // At least one chunk each time, however little is asked.
  expect(findBreaks(chunks, () => true)).toBe(5);
  expect(findBreaks(chunks, (read) => (asked.push(read), read >= 2000))).toBe(3);
  // The known ones are skipped: only the unknown count.
  expect(asked).toEqual([1000, 2000]);
  expect(findBreaks(chunks, () => false)).toBe(0);
  expect(findBreaks(chunks, () => true)).toBe(0);
});

test("a long output is laid out newest first at once, the older after frames in steps, and whole at the end", () => {
  const chunks = bigChunks(8, 100_000);
  const steps: (() => void)[] = [];
  let now = 0;
  const found: number[] = [];
  findBreaksInSteps(chunks, (from) => found.push(from), {
    clock: () => (now += 2),
    later: (step) => {
      steps.push(step);
      return () => {};
    },
  });
  // The newest chunks that hold the first characters, at once.
  const first = 8 - Math.ceil(FIRST_CHARS / 100_000);
  expect(found).toEqual([first]);
  // The rest in more than one step, each after a frame; then all of it.
  let taken = 0;
  for (; steps.length; taken++) steps.shift()!();
  expect(taken).toBeGreaterThan(1);
  expect(found).toEqual([first, 0]);
  expect(findBreaks(chunks, () => true)).toBe(0);
});

test("laying out steps stop when asked, and a short output needs none", () => {
  const steps: (() => void)[] = [];
  const later = (step: () => void) => (steps.push(step), () => void steps.splice(steps.indexOf(step), 1));
  const found: number[] = [];
  const stop = findBreaksInSteps(bigChunks(8, 100_000), (from) => found.push(from), { later });
  expect(steps).toHaveLength(1);
  stop();
  expect(steps).toHaveLength(0);
  expect(found).toHaveLength(1);

  const short: number[] = [];
  findBreaksInSteps(bigChunks(3, 1000), (from) => short.push(from), { later });
  expect(short).toEqual([0]);
  expect(steps).toHaveLength(0);
});

test.each([
  { first: undefined, dropped: 0, view: "", copied: "The whole output was copied", events: "" },
  { first: 1, dropped: 0, view: "", copied: "The whole output was copied", events: "" },
  {
    first: 2,
    dropped: 1,
    view: "The oldest output chunk of this run was not kept: a run keeps its newest 300 chunks, at most 4 MiB. “Copy all” copies what was kept.",
    copied: "The kept output was copied: the oldest chunk of this run was not kept",
    events: "The oldest event of this run was not kept: a run keeps its newest 500 events. History keeps only a short line for each finished tool call.",
  },
  {
    first: 1594,
    dropped: 1593,
    view: "The oldest 1593 output chunks of this run were not kept: a run keeps its newest 300 chunks, at most 4 MiB. “Copy all” copies what was kept.",
    copied: "The kept output was copied: the oldest 1593 chunks of this run were not kept",
    events: "The oldest 1593 events of this run were not kept: a run keeps its newest 500 events. History keeps only a short line for each finished tool call.",
  },
])("a run whose first kept row is $first says what it did not keep", ({ first, dropped, view, copied, events }) => {
  expect(notKept(first === undefined ? undefined : { sequence: first })).toBe(dropped);
  expect(outputNotKeptNote(dropped)).toBe(view);
  expect(copiedNote(dropped)).toBe(copied);
  expect(eventsNotKeptNote(dropped)).toBe(events);
});
