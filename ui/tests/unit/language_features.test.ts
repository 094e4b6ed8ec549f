import { expect, test } from "vitest";
import type { WorkspaceFile } from "../../src/editor/api";
import type { CodeEditorState } from "../../src/editor/code_editor.svelte";
import { LanguageFeatures, type LanguageFeaturesOptions } from "../../src/editor/language_features.svelte";
import { languageOfPath } from "../../src/editor/languages";
import type { LspDiagnostic } from "../../src/lsp/api";
import { LspStore } from "../../src/lsp/store.svelte";

const edit = (line: number, start: number, end: number, newText: string) => ({
  range: { start: { line, character: start }, end: { line, character: end } },
  newText,
});

// The open file as the language features read it: its path, its language and its editor's view.
function documentOf(relativePath: string, text = "") {
  const dispatched: unknown[] = [];
  const invalidated: string[] = [];
  const handle = { text: () => text, view: { dispatch: (change: unknown) => dispatched.push(change), focus: () => {} } };
  const doc = {
    workspaceId: "w",
    relativePath,
    language: languageOfPath(relativePath),
    handle,
    index: { invalidate: (path: string) => invalidated.push(path) },
  };
  return { doc: doc as unknown as CodeEditorState, dispatched, invalidated };
}

// A fake of the back end's file commands (there is none under Vitest) over a few files on disk.
function featuresOf(doc: CodeEditorState, disk: Record<string, string> = {}) {
  const written: Record<string, string> = {};
  const toasts: string[] = [];
  const api = {
    readFile: (_w: string, path: string) =>
      path in disk ? Promise.resolve({ content: disk[path], revision: "r", modifiedAt: 1 } as WorkspaceFile) : Promise.reject("No such file."),
    writeFile: (_w: string, path: string, content: string) => ((written[path] = content), Promise.resolve({} as WorkspaceFile)),
  };
  const options: LanguageFeaturesOptions = {
    lsp: new LspStore({ api: {} as never }),
    api: api as never,
    toasts: {
      failure: (title: string, error: unknown) => (toasts.push(`${title}: ${String(error)}`), title),
      info: (title: string) => void toasts.push(title),
    },
  };
  return { features: new LanguageFeatures(doc, options), written, toasts };
}

test.each([
  ["src/a.ts", true],
  ["notes.txt", false],
])("%s asks for completion and hover while typing: %s", (path, asks) => {
  const { features } = featuresOf(documentOf(path).doc);
  expect(features.complete !== null).toBe(asks);
  expect(features.hover !== null).toBe(asks);
});

test("a server's changes edit this file in the editor and the others on disk, naming each that failed", async () => {
  const { doc, dispatched, invalidated } = documentOf("src/a.ts", "let x = 1;\n");
  const { features, written, toasts } = featuresOf(doc, { "src/b.ts": "x();\n" });
  features.results = { feature: "rename" } as never;
  await features.applyChanges([
    { relativePath: "src/a.ts", edits: [edit(0, 4, 5, "y")] },
    { relativePath: "src/b.ts", edits: [edit(0, 0, 1, "y")] },
    { relativePath: "src/gone.ts", edits: [edit(0, 0, 1, "y")] },
  ]);
  expect(dispatched).toEqual([{ changes: [{ from: 4, to: 5, insert: "y" }] }]);
  expect(written).toEqual({ "src/b.ts": "y();\n" });
  expect(invalidated).toEqual(["src/b.ts"]);
  expect(toasts).toEqual(["Some files were not changed: src/gone.ts: No such file."]);
  expect(features.results).toBeNull();
});

test("only this file's diagnostics are its own", () => {
  const { doc } = documentOf("src/a.ts");
  const { features } = featuresOf(doc);
  const problem = { message: "unused", severity: 2 } as LspDiagnostic;
  features.servers.diagnostics = { "src/a.ts": [problem], "src/b.ts": [{ ...problem, message: "other" }] };
  expect(features.diagnostics).toEqual([problem]);
});
