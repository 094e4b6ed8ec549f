import { expect, test } from "vitest";
import type { RunOutputChunk } from "../../src/runs/api";
import { layoutOutput, outputRows, shownText } from "../../src/runs/output_window";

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
