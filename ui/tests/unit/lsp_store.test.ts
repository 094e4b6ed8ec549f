import { expect, test } from "vitest";
import type { DiagnosticsEvent, LspSession } from "../../src/lsp/api";
import { LspDocument, WorkspaceServers } from "../../src/lsp/store.svelte";

// The back end's documents, kept by the rules of its open, change and close
// commands, and the server's diagnostics of each text it is sent (its
// message is the text); the journey in editor_lsp.e2e.ts runs the real ones
// after a reload, and tests/e2e/lsp_e2e_test.cpp two pages with clangd.
function playedBackEnd() {
  const backEnd = {
    open: new Map<string, { text: string; version: number }>(),
    closed: new Map<string, number>(),
    calls: [] as string[],
    started: "",
    polls: 2,
    result: { feature: "hover", contents: "x" } as unknown,
    events: [] as DiagnosticsEvent[],
    taken: 0,
  };
  const session = { sessionId: "s", generation: 1, language: "c", state: "ready" } as LspSession;
  const refuse = (text: string) => Promise.reject(new Error(text));
  const waiting: (() => void)[] = [];
  // The server's diagnostics reach the polls before the reply reaches its page.
  const sent = async (path: string, asked: number) => {
    const { text, version } = backEnd.open.get(path)!;
    backEnd.events.push({ diagnostics: [{ message: text }], documentVersion: version, relativePath: path, language: "c", sessionId: "s" } as never);
    for (const wake of waiting.splice(0)) wake();
    await new Promise((done) => setTimeout(done, 0));
    return { ...session, ...(version === asked ? {} : { documentVersion: version }) };
  };
  // The next version above every one the document had.
  const next = (path: string, asked: number) => Math.max(asked, (backEnd.open.get(path)?.version ?? backEnd.closed.get(path) ?? 0) + 1);
  const api = {
    openDocument: (_w: string, _l: string, path: string, text: string, version: number) => {
      backEnd.calls.push(`open ${path} ${version}`);
      if (backEnd.open.has(path)) return refuse("document is already open");
      backEnd.open.set(path, { text, version: next(path, version) });
      return sent(path, version);
    },
    changeDocument: (_w: string, _l: string, path: string, change: { text?: string; changes?: { text: string }[] }, version: number) => {
      backEnd.calls.push(`change ${path} ${version} ${change.text === undefined ? "edits" : "whole"}`);
      const document = backEnd.open.get(path);
      // Closing a session's last document ends the session.
      if (!backEnd.open.size) return refuse("language server session is not open");
      if (!document) return refuse("document is not open");
      if (change.changes && version <= document.version) return refuse("document version must increase monotonically");
      // The edits of these tests insert at the start.
      const text = change.text ?? change.changes!.map((edit) => edit.text).join("") + document.text;
      backEnd.open.set(path, { text, version: next(path, version) });
      return sent(path, version);
    },
    closeDocument: (_w: string, _l: string, path: string) => {
      backEnd.calls.push(`close ${path}`);
      backEnd.closed.set(path, backEnd.open.get(path)?.version ?? 0);
      backEnd.open.delete(path);
      return Promise.resolve(session);
    },
    // After a cursor every page reads every event; without one a poll takes them.
    poll: async (_w: string, _t: number, after?: number) => {
      const from = () => after ?? backEnd.taken;
      while (backEnd.events.length <= from()) await new Promise<void>((wake) => waiting.push(wake));
      const events = backEnd.events.slice(from());
      if (after === undefined) backEnd.taken = backEnd.events.length;
      return { events, sessions: [session], timedOut: false, cursor: backEnd.events.length };
    },
    cancelFeature: () => Promise.resolve(true),
    pollFeature: (_w: string, _s: string, requestId: string) => {
      backEnd.calls.push(`poll ${requestId === backEnd.started ? "started" : requestId}`);
      const done = backEnd.polls-- <= 1;
      return Promise.resolve({ done, status: done ? "completed" : "running", error: null, result: done ? backEnd.result : null });
    },
  };
  return { backEnd, api: api as never };
}

function playedServers() {
  const { backEnd, api } = playedBackEnd();
  return { backEnd, servers: new WorkspaceServers("w", { api }) };
}

const settled = () => new Promise((done) => setTimeout(done, 5));

const started = (requestId: string) => ({ error: null, feature: "hover", generation: 1, requestId, sessionId: "s", status: "running" });

const edit = [{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, text: "x" }];

test("a document the back end still holds for a page that went away is taken over with this page's text", async () => {
  const { backEnd, servers } = playedServers();
  backEnd.open.set("main.c", { text: "old", version: 7 });
  const document = new LspDocument(servers, "c", "main.c");
  await document.open("new");
  expect(document.error).toBeNull();
  expect(backEnd.calls).toEqual(["open main.c 1", "change main.c 2 whole"]);
  expect(backEnd.open.get("main.c")).toEqual({ text: "new", version: 8 });
  // Its requests name the version the back end gave its text.
  expect(document.context()?.documentVersion).toBe(8);
});

test("each page shows the diagnostics of its own text, whichever page sent last", async () => {
  const { backEnd, api } = playedBackEnd();
  const pages = [new WorkspaceServers("w", { api }), new WorkspaceServers("w", { api })] as const;
  const [a, b] = pages.map((servers) => new LspDocument(servers, "c", "main.c"));
  const shown = () => pages.map((servers) => servers.diagnostics["main.c"]?.map((item) => item.message));
  await a!.open("clean");
  await b!.open("clean");
  await settled();
  expect(shown()).toEqual([["clean"], ["clean"]]);

  // Each page's edits were made on its own text: the back end refuses them
  // on the other's, and the page sends its whole text.
  await a!.change(edit, "xclean");
  await settled();
  expect(shown()).toEqual([["xclean"], ["clean"]]);
  await b!.change([{ ...edit[0]!, text: "y" }], "yclean");
  await settled();
  expect(shown()).toEqual([["xclean"], ["yclean"]]);
  await a!.change(edit, "xxclean");
  await settled();
  expect(shown()).toEqual([["xxclean"], ["yclean"]]);
  expect([a!.error, b!.error]).toEqual([null, null]);
  expect(backEnd.calls.slice(3)).toEqual([
    "change main.c 2 edits",
    "change main.c 3 whole",
    "change main.c 3 edits",
    "change main.c 4 whole",
    "change main.c 4 edits",
    "change main.c 5 whole",
  ]);
  for (const document of [a, b]) await document!.close();
});

test("a second open of a document this page holds stays refused", async () => {
  const { backEnd, servers } = playedServers();
  await new LspDocument(servers, "c", "main.c").open("text");
  const second = new LspDocument(servers, "c", "main.c");
  await second.open("text");
  expect(second.error).toBe("document is already open");
  expect(backEnd.calls).toEqual(["open main.c 1", "open main.c 1"]);
});

test("a feature request while the server holds another page's text sends this page's text first", async () => {
  const { backEnd, api } = playedBackEnd();
  const [a, b] = [0, 1].map(() => new LspDocument(new WorkspaceServers("w", { api }), "c", "main.c"));
  await a!.open("mine");
  await b!.open("theirs");
  const answer = await a!.run("Hover", "hover", (context) => {
    const held = backEnd.open.get("main.c")!;
    backEnd.calls.push(`start ${context.documentVersion}`);
    if (context.documentVersion !== held.version) return Promise.reject(new Error("LSP document context is stale"));
    backEnd.started = context.requestId;
    return Promise.resolve(started(context.requestId));
  });
  expect(answer).toEqual({ feature: "hover", contents: "x" });
  expect(backEnd.open.get("main.c")?.text).toBe("mine");
  expect(backEnd.calls.slice(3)).toEqual(["start 1", "change main.c 2 whole", "start 3", "poll started", "poll started"]);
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
    expect(backEnd.open.get("main.c")).toEqual({ text: "xtext", version: 3 });
    await document.change(edit, "xxtext");
    expect(backEnd.calls.slice(1)).toEqual(["change main.c 2 edits", "open main.c 3", "change main.c 4 edits"]);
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
