import { expect, test } from "vitest";
import type { WorkspaceFile } from "../../src/editor/api";
import { CodeEditorState, type CodeEditorStateOptions } from "../../src/editor/code_editor.svelte";
import type { EditorHandle } from "../../src/editor/codemirror";
import { EditorStore } from "../../src/editor/store.svelte";
import { CommandFailure } from "../../src/transport/errors";

function fileOf(content: string, revision = "r1", extra: Partial<WorkspaceFile> = {}): WorkspaceFile {
  return {
    content,
    encoding: "utf-8",
    kind: "text",
    mediaType: "text/plain",
    modifiedAt: 1000,
    name: "a.ts",
    relativePath: "src/a.ts",
    revision,
    size: content.length,
    ...extra,
  };
}

// The editor's view, as far as the state reads and writes it: its text and what was last saved.
function handleOf(text: string) {
  let saved = text;
  const handle = {
    current: text,
    focused: 0,
    view: {
      get state() {
        return { doc: { toString: () => handle.current } };
      },
      focus: () => void (handle.focused += 1),
    },
    text: () => handle.current,
    replaceAll: (next: string) => void (handle.current = next),
    markSaved: (next?: unknown) => void (saved = typeof next === "string" ? next : handle.current),
    dirty: () => handle.current !== saved,
  };
  return handle;
}

// A fake of the back end's file commands (there is none under Vitest): what each call was asked, and what it answers.
function setUp(
  options: {
    write?: (content: string, revision: string) => Promise<WorkspaceFile>;
    read?: () => Promise<WorkspaceFile>;
    stat?: object;
    visible?: boolean;
  } = {},
) {
  const calls: string[] = [];
  const failures: string[] = [];
  const api = {
    readFile: () => (calls.push("read"), options.read ? options.read() : Promise.resolve(fileOf("from disk", "r2"))),
    writeFile: (_w: string, _p: string, content: string, revision: string) => (
      calls.push(`write ${content} over ${revision}`),
      options.write ? options.write(content, revision) : Promise.resolve(fileOf(content, "r2"))
    ),
    deleteDraft: () => (calls.push("delete draft"), Promise.resolve(true)),
    saveDraft: () => Promise.resolve(true),
    statFile: () => (calls.push("stat"), Promise.resolve(options.stat ?? { exists: true, modifiedAt: 1000, size: 5 })),
  };
  const stateOptions: CodeEditorStateOptions = {
    api: api as never,
    editor: new EditorStore({ api: api as never }),
    index: { of: () => ({ invalidate: (path: string) => void calls.push(`invalidate ${path}`) }) as never },
    comments: { reanchorAll: () => Promise.resolve() } as never,
    toasts: { failure: (title: string) => (failures.push(title), title), info: () => {} },
    inNativeWindow: () => false,
    visible: () => options.visible ?? true,
  };
  const state = new CodeEditorState("w", "src/a.ts", stateOptions);
  return { state, calls, failures };
}

function opened(state: CodeEditorState, text: string, file = fileOf(text)) {
  const handle = handleOf(text);
  state.file = file;
  state.handle = handle as unknown as EditorHandle;
  return handle;
}

test("a save writes the text over the revision read, and forgets the draft", async () => {
  const { state, calls } = setUp();
  const handle = opened(state, "one");
  handle.current = "two";
  state.dirty = true;
  await state.save();
  expect(calls).toEqual(["write two over r1", "delete draft", "invalidate src/a.ts"]);
  expect(state.file?.revision).toBe("r2");
  expect(state.dirty).toBe(false);
  expect(state.saving).toBe(false);
});

test.each([
  [
    "a file changed on disk is refused in the editor's own words",
    new CommandFailure("write", { code: "WORKSPACE_FILE_STALE", message: "The file changed on disk." }),
    "The file changed on disk.",
    [],
  ],
  ["any other failure is a toast", new CommandFailure("write", { code: "IO", message: "disk full" }), null, ["src/a.ts could not be saved"]],
])("%s", async (_name, error, refusal, toasts) => {
  const { state, failures } = setUp({ write: () => Promise.reject(error) });
  opened(state, "one");
  await state.save();
  expect(state.staleRefusal).toBe(refusal);
  expect(failures).toEqual(toasts);
  expect(state.file?.revision).toBe("r1");
});

test("overwriting writes the unsaved text over the revision on disk now", async () => {
  const { state, calls } = setUp();
  const handle = opened(state, "mine");
  handle.current = "mine, edited";
  state.staleRefusal = "The file changed on disk.";
  await state.overwrite();
  expect(calls.slice(0, 2)).toEqual(["read", "write mine, edited over r2"]);
  expect(state.staleRefusal).toBeNull();
});

test.each([
  ["hidden: nothing is asked", { visible: false }, false, [], null, null],
  ["removed", { stat: { exists: false, modifiedAt: null, size: null } }, false, ["stat"], "removed", null],
  ["changed under unsaved edits: the user is asked", { stat: { exists: true, modifiedAt: 2000, size: 5 } }, true, ["stat"], "changed", null],
  [
    "changed with nothing unsaved: read again",
    { stat: { exists: true, modifiedAt: 2000, size: 5 } },
    false,
    ["stat", "read", "delete draft"],
    null,
    "The file changed on disk and was reloaded.",
  ],
])("a return to the file checks the disk: %s", async (_name, options, dirty, calls, diskChange, notice) => {
  const setup = setUp(options);
  const handle = opened(setup.state, "hello", fileOf("hello"));
  setup.state.dirty = dirty;
  await setup.state.checkOnReturn();
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(setup.calls).toEqual(calls);
  expect(setup.state.diskChange).toBe(diskChange);
  expect(setup.state.notice).toBe(notice);
  if (notice) expect(handle.current).toBe("from disk");
});

test("a draft made from an older file is restored with a warning", () => {
  const { state } = setUp();
  const handle = opened(state, "saved");
  state.draftOffer = { content: "draft", baseRevision: "r0" } as never;
  state.restoreDraft();
  expect(handle.current).toBe("draft");
  expect(state.draftOffer).toBeNull();
  expect(state.notice).toBe("The draft was made from an older version of the file; check it before saving.");
});

test("in a browser, Save as offers the text as a download named after the file", async () => {
  const { state } = setUp();
  opened(state, "text");
  await state.saveAs();
  expect(state.download).not.toBeNull();
  expect(state.download?.name).toBe("a.ts");
});

test.each([
  ["text", {}, null],
  ["an image", { kind: "image", mediaType: "image/png", size: 12 }, "This is an image (image/png, 12 bytes); the editor opens text files only."],
  ["a binary file", { kind: "binary", size: 7 }, "This is a binary file (7 bytes); the editor opens text files only."],
])("the editor says why it does not open %s", (_name, extra, refusal) => {
  const { state } = setUp();
  state.file = fileOf("", "r1", extra);
  expect(state.refusal).toBe(refusal);
});

test("a hover's headings read as bold paragraphs, not as headings of the page", async () => {
  const { loadHoverMarkdown } = await import("../../src/editor/codemirror");
  const html = (await loadHoverMarkdown()).render("### fn main()\n\nRuns the program.");
  expect(html).not.toMatch(/<h\d/);
  expect(html).toContain('<p class="cm-hover-heading"><strong>fn main()</strong></p>');
  expect(html).toContain("<p>Runs the program.</p>");
});
