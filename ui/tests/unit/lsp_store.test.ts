import { expect, test } from "vitest";
import type { LspSession } from "../../src/lsp/api";
import { LspDocument, WorkspaceServers } from "../../src/lsp/store.svelte";

// The back end's documents, kept by the rules of its open, change and close
// commands; the journey in editor_lsp.e2e.ts runs the real ones after a reload.
function playedServers() {
  const backEnd = {
    open: new Map<string, { text: string; version: number }>(),
    calls: [] as string[],
    started: "",
    polls: 2,
    result: { feature: "hover", contents: "x" } as unknown,
  };
  const session = { sessionId: "s", generation: 1, language: "c", state: "ready" } as LspSession;
  const refuse = (text: string) => Promise.reject(new Error(text));
  const api = {
    openDocument: (_w: string, _l: string, path: string, text: string, version: number) => {
      backEnd.calls.push(`open ${path} ${version}`);
      if (backEnd.open.has(path)) return refuse("document is already open");
      backEnd.open.set(path, { text, version });
      return Promise.resolve(session);
    },
    changeDocument: (_w: string, _l: string, path: string, change: { text?: string }, version: number) => {
      backEnd.calls.push(`change ${path} ${version} ${change.text === undefined ? "edits" : "whole"}`);
      const document = backEnd.open.get(path);
      // Closing a session's last document ends the session.
      if (!backEnd.open.size) return refuse("language server session is not open");
      if (!document) return refuse("document is not open");
      if (version <= document.version) return refuse("document version must increase monotonically");
      backEnd.open.set(path, { text: change.text ?? document.text, version });
      return Promise.resolve(session);
    },
    closeDocument: (_w: string, _l: string, path: string) => {
      backEnd.calls.push(`close ${path}`);
      backEnd.open.delete(path);
      return Promise.resolve(session);
    },
    poll: () => new Promise(() => {}),
    cancelFeature: () => Promise.resolve(true),
    pollFeature: (_w: string, _s: string, requestId: string) => {
      backEnd.calls.push(`poll ${requestId === backEnd.started ? "started" : requestId}`);
      const done = backEnd.polls-- <= 1;
      return Promise.resolve({ done, status: done ? "completed" : "running", error: null, result: done ? backEnd.result : null });
    },
  };
  return { backEnd, servers: new WorkspaceServers("w", { api: api as never }) };
}

const started = (requestId: string) => ({ error: null, feature: "hover", generation: 1, requestId, sessionId: "s", status: "running" });

const edit = [{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, text: "x" }];

test("a document the back end still holds for a page that went away is taken over with this page's text", async () => {
  const { backEnd, servers } = playedServers();
  backEnd.open.set("main.c", { text: "old", version: 7 });
  const document = new LspDocument(servers, "c", "main.c");
  await document.open("new");
  expect(document.error).toBeNull();
  expect(backEnd.calls).toEqual(["open main.c 1", "close main.c", "open main.c 1"]);
  expect(backEnd.open.get("main.c")).toEqual({ text: "new", version: 1 });
  expect(document.context()).not.toBeNull();
});

test("a second open of a document this page holds stays refused", async () => {
  const { backEnd, servers } = playedServers();
  await new LspDocument(servers, "c", "main.c").open("text");
  const second = new LspDocument(servers, "c", "main.c");
  await second.open("text");
  expect(second.error).toBe("document is already open");
  expect(backEnd.calls).toEqual(["open main.c 1", "open main.c 1"]);
});

test("a document another page closed is opened again with its whole text at the next change", async () => {
  // The other page closed the session's only document, or one of two.
  for (const others of [[], ["util.c"]]) {
    const { backEnd, servers } = playedServers();
    const document = new LspDocument(servers, "c", "main.c");
    await document.open("text");
    backEnd.open.delete("main.c");
    for (const other of others) backEnd.open.set(other, { text: "", version: 1 });
    await document.change(edit, "xtext");
    expect(document.error).toBeNull();
    expect(backEnd.open.get("main.c")).toEqual({ text: "xtext", version: 2 });
    await document.change(edit, "xxtext");
    expect(backEnd.calls.slice(1)).toEqual(["change main.c 2 edits", "open main.c 2", "change main.c 3 edits"]);
  }
});

test("a started feature request is only running: its answer is polled for until it is done", async () => {
  const { backEnd, servers } = playedServers();
  const document = new LspDocument(servers, "c", "main.c");
  await document.open("text");
  const answer = await document.run("Hover", "hover", (context) => {
    backEnd.started = context.requestId;
    backEnd.calls.push("start");
    return Promise.resolve(started(context.requestId));
  });
  expect(answer).toEqual({ feature: "hover", contents: "x" });
  expect(backEnd.calls.slice(1)).toEqual(["start", "poll started", "poll started"]);
});

test("a feature's answer is taken only when it answers the feature asked", async () => {
  const hover = { feature: "hover", contents: "int x", format: "markdown", range: null };
  for (const [result, taken] of [
    [hover, hover],
    [{ feature: "completion", items: [] }, null],
  ] as const) {
    const { backEnd, servers } = playedServers();
    backEnd.result = result;
    const document = new LspDocument(servers, "c", "main.c");
    await document.open("text");
    await expect(document.run("Hover", "hover", (context) => Promise.resolve(started(context.requestId)))).resolves.toEqual(taken);
  }
});
