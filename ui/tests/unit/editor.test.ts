import { describe, expect, test } from "vitest";
import { makeAnchor, reanchor } from "../../src/comments/anchors";
import { languageOfPath } from "../../src/editor/languages";
import { relativeTo } from "../../src/editor/paths";
import { foundText, matchingLines, searchSummary, type SearchState } from "../../src/editor/search_summary";
import { ChangeSet, Text } from "@codemirror/state";
import { applyEdits, contentChanges, lineStarts, offsetAt, positionAt } from "../../src/lsp/positions";

describe("languages of files", () => {
  test.each([
    ["src/main.cpp", "cpp", "cpp"],
    ["include/a.H", "c", "cpp"],
    ["include/a.hpp", "cpp", "cpp"],
    ["lib.rs", "rust", "rust"],
    ["ui/App.tsx", "typescript", "tsx"],
    ["notes.md", null, "markdown"],
    ["run.sh", "bash", null],
    [".gitignore", null, null],
    ["Makefile", null, null],
  ])("%s", (path, server, syntax) => {
    expect(languageOfPath(path)).toEqual({ server, syntax });
  });
});

describe("positions and edits", () => {
  const text = "ab\ncdé\n\nx";
  test("offsets and positions round-trip, past-the-end positions stay in the text", () => {
    const starts = lineStarts(text);
    for (let offset = 0; offset <= text.length; offset++) expect(offsetAt(text, starts, positionAt(starts, offset))).toBe(offset);
    expect(offsetAt(text, starts, { line: 1, character: 99 })).toBe(6);
    expect(offsetAt(text, starts, { line: 9, character: 0 })).toBe(text.length);
  });

  test("edits refer to the text before any of them, inserts at one place keep their order", () => {
    const edits = [
      { range: { start: { line: 3, character: 0 }, end: { line: 3, character: 1 } }, newText: "y" },
      { range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, newText: "1" },
      { range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, newText: "2" },
      { range: { start: { line: 0, character: 1 }, end: { line: 1, character: 1 } }, newText: "" },
    ];
    expect(applyEdits(text, edits)).toBe("12adé\n\ny");
  });

  // What the server does with a change: each edit applies to the text the one before it left.
  const applyInOrder = (text: string, changes: ReturnType<typeof contentChanges>) =>
    changes.reduce((result, change) => applyEdits(result, [{ range: change.range, newText: change.text }]), text);

  test.each([
    ["one insert", "ab\ncd", [[{ from: 4, insert: "X" }]]],
    [
      "edits in many places at once",
      "one\ntwo\nthree",
      [
        [
          { from: 0, insert: "0" },
          { from: 5, to: 7, insert: "W\nO" },
          { from: 13, insert: "!" },
        ],
      ],
    ],
    [
      "edits over several keys, composed",
      "int x;\nint y;\n",
      [[{ from: 4, insert: "a" }], [{ from: 5, insert: "b" }], [{ from: 0, to: 3, insert: "long" }], [{ from: 14, insert: "\n" }]],
    ],
    ["a line joined and a wide character", "a😀\nb\nc", [[{ from: 3, to: 4 }], [{ from: 1, to: 3, insert: "é" }]]],
    ["everything replaced", "old\ntext", [[{ from: 0, to: 8, insert: "new" }]]],
  ] as const)("a change's edits make the editor's text from the server's: %s", (_name, text, steps) => {
    const before = Text.of(text.split("\n"));
    let doc = before;
    let composed: ChangeSet | null = null;
    for (const step of steps) {
      const change = ChangeSet.of(step as never, doc.length);
      doc = change.apply(doc);
      composed = composed ? composed.compose(change) : change;
    }
    expect(applyInOrder(text, contentChanges(before, composed!))).toBe(doc.toString());
  });

  test("overlapping edits are refused", () => {
    const edit = (from: number, to: number) => ({ range: { start: { line: 0, character: from }, end: { line: 0, character: to } }, newText: "" });
    expect(() => applyEdits("abcdef", [edit(0, 3), edit(2, 4)])).toThrow(/overlapping/);
  });
});

describe("comment anchors", () => {
  const file = ["one", "two", "three", "target();", "four", "five", "six", "seven"].join("\n");
  const anchor = makeAnchor(file, "a.c", "r1", 4, 4);

  test("an anchor holds the lines, their context and a readable signature within the store's bounds", () => {
    expect(anchor).toMatchObject({
      startLine: 4,
      endLine: 4,
      startColumn: 1,
      endColumn: 10,
      selectedLineCount: 1,
      beforeLineCount: 3,
      afterLineCount: 3,
      selectedSignature: "target();",
      truncated: false,
    });
    const top = makeAnchor(file, "a.c", "r1", 1, 1);
    expect(top.beforeLineCount).toBe(0);
    expect(top.beforeFingerprint.length).toBeGreaterThan(0);
    const long = makeAnchor(Array.from({ length: 100 }, (_, i) => `l${i}`).join("\n"), "a.c", "r", 1, 100);
    expect(long).toMatchObject({ selectedLineCount: 80, truncated: true, endLine: 100 });
    expect(new TextEncoder().encode(makeAnchor("é".repeat(200), "a.c", "r", 1, 1).selectedSignature).length).toBeLessThanOrEqual(128);
  });

  test.each([
    ["unchanged", file, "active", "exact", 4, false],
    ["moved down with its context", "new\nlines\n" + file, "active", "exact", 6, true],
    ["context changed", file.replace("three", "3").replace("four", "4"), "active", "high", 4, true],
    ["gone", file.replace("target();", "other();"), "stale", "none", 4, false],
    ["copied, one with the same context", file + "\nx\ntarget();", "active", "medium", 4, false],
    ["copied, none with the same context", "target();\n" + file.replace("three", "3") + "\ntarget();", "ambiguous", "low", 5, true],
  ] as const)("re-anchoring when %s", (_, text, anchorState, confidence, line, changed) => {
    const found = reanchor(text, anchor, "r2");
    expect(found).toMatchObject({ anchorState, confidence, changed });
    expect(found.anchor.startLine).toBe(line);
    expect(found.found.length).toBeGreaterThan(0);
  });
});

describe("search summary", () => {
  const state = (status: SearchState["status"], truncated = false, count = 2): SearchState => ({
    query: "q",
    results: Array.from({ length: count }, (_, i) => ({ column: 1, line: i + 1, name: "a", preview: "q", relativePath: "a" })),
    status,
    truncated,
    error: status === "error" ? "disk gone" : null,
  });
  test.each([
    ["completed", false, /whole workspace was searched/],
    ["completed", true, /stopped early at its limits .* after 2 files \(counting their matching lines…\): these are not all the matches/],
    ["running", false, /Searching… 2 files \(counting their matching lines…\) so far/],
    ["cancelled", false, /there may be more/],
    ["error", false, /failed after 2 files \(counting their matching lines…\): disk gone/],
  ] as const)("%s (truncated: %s)", (status, truncated, expected) => {
    expect(searchSummary(state(status, truncated))).toMatch(expected);
  });

  // The search gives each file once, at its first matching line; the sentence counts the lines.
  const hit = (relativePath: string) => ({ column: 1, line: 1, name: relativePath, preview: "q", relativePath });
  test.each([
    { results: [hit("a")], counts: [["a", 3]], found: "3 matching lines in 1 file" },
    {
      results: [hit("a"), hit("b")],
      counts: [
        ["a", 1],
        ["b", 2],
      ],
      found: "3 matching lines in 2 files",
    },
    { results: [hit("a")], counts: [["a", 1]], found: "1 matching line in 1 file" },
    { results: [hit("a"), hit("b")], counts: [["a", 2]], found: "2 files (counting their matching lines…)" },
    // A file the page could not read still has the line the search found.
    {
      results: [hit("a"), hit("b")],
      counts: [
        ["a", 2],
        ["b", null],
      ],
      found: "at least 3 matching lines in 2 files",
    },
    { results: [], counts: [], found: "no file" },
  ] as const)("$found", ({ results, counts, found }) => {
    expect(foundText(results, new Map(counts))).toBe(found);
  });

  test.each([
    ["one two\nTWO three\nfour two two\n", "two", 3],
    ["nothing here", "two", 0],
    ["Ärger\närger\n", "ärger", 2],
    // A query of two lines counts each place it starts.
    ["a\nb\na\nb\n", "a\nb", 2],
  ])("%j holds %j on %i lines", (content, query, lines) => {
    expect(matchingLines(content, query)).toBe(lines);
  });

  test("watcher paths are made relative to the workspace, others are ignored", () => {
    expect(relativeTo("/w/repo", "/w/repo/src/a.ts")).toBe("src/a.ts");
    expect(relativeTo("/w/repo/", "/w/repo/a")).toBe("a");
    expect(relativeTo("/w/repo", "/w/repository/a")).toBeNull();
    expect(relativeTo("/w/repo", "src/b.ts")).toBe("src/b.ts");
  });
});
