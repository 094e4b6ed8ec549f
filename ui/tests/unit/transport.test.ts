import { describe, expect, test, vi } from "vitest";
import { dropToken, isTokenRefusal, takeToken } from "../../src/transport/token";

describe("the bridge token", () => {
  // The tab's session storage, as the page's own.
  const tabStorage = () => {
    const kept = new Map<string, string>();
    return {
      getItem: (key: string) => kept.get(key) ?? null,
      setItem: (key: string, value: string) => void kept.set(key, value),
      removeItem: (key: string) => void kept.delete(key),
    };
  };

  test("a refused token is dropped, so that a reload asks for the new address instead of trying it again", () => {
    const storage = tabStorage();
    expect(takeToken("#token=old", storage)).toEqual({ token: "old", fromAddress: true });
    expect(takeToken("", storage)).toEqual({ token: "old", fromAddress: false });
    expect(isTokenRefusal(401)).toBe(true);
    dropToken("old", storage);
    expect(takeToken("", storage).token).toBeNull();
    // The new address brings the new token.
    expect(takeToken("#token=new", storage)).toEqual({ token: "new", fromAddress: true });
  });

  test("dropping a refused token keeps a newer one, and other failures keep the token", () => {
    const storage = tabStorage();
    takeToken("#token=new", storage);
    dropToken("old", storage);
    expect(takeToken("", storage).token).toBe("new");
    for (const status of [undefined, 400, 403, 404, 500]) expect(isTokenRefusal(status)).toBe(false);
  });
});

/** A page in a browser, opened with the token in its address. */
function stubBrowserPage(more: Record<string, unknown> = {}) {
  const kept = new Map<string, string>();
  vi.stubGlobal("window", {
    location: { hash: "#token=secret", pathname: "/", search: "", href: "http://127.0.0.1:1/", protocol: "http:", host: "127.0.0.1:1" },
    sessionStorage: {
      getItem: (key: string) => kept.get(key) ?? null,
      setItem: (key: string, value: string) => void kept.set(key, value),
      removeItem: () => {},
    },
    history: { replaceState: () => {} },
    addEventListener: () => {},
    ...more,
  });
  vi.stubGlobal("document", { documentElement: { dataset: { window: "main" } } });
}

describe("the bridge's calls", () => {
  test("every call over HTTP asks for the page's form of the document and sends the token and window", async () => {
    stubBrowserPage();
    const calls: { url: string; headers: Record<string, string> }[] = [];
    vi.stubGlobal("fetch", async (url: string, init: { headers: Record<string, string> }) => {
      calls.push({ url, headers: init.headers });
      return new Response(JSON.stringify({ revision: 1 }), { status: 200 });
    });
    try {
      // The real bridge, not the stand-in every other unit test gets.
      const { invoke } = await vi.importActual<typeof import("../../src/transport/bridge")>("../../src/transport/bridge");
      await expect(invoke("phase_five_snapshot", {})).resolves.toEqual({ revision: 1 });
      expect(calls).toEqual([
        {
          url: "/ipc/phase_five_snapshot",
          headers: expect.objectContaining({ Authorization: "Bearer secret", "X-Quillmarrow-Document": "page", "X-Quillmarrow-Window": "main" }),
        },
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("the bridge's events", () => {
  test("listeners get the events the back end declares, each with its payload; other names and malformed messages reach no one", async () => {
    vi.resetModules();
    const shell: { deliver?: (message: unknown) => void } = {};
    const page = {
      location: { hash: "", pathname: "/", search: "", href: "quillmarrow://localhost/", protocol: "quillmarrow:", host: "localhost" },
      webkit: { messageHandlers: { quillmarrow: { postMessage: async () => "null" } } },
      addEventListener: () => {},
      set __quillmarrowEvent(deliver: (message: unknown) => void) {
        shell.deliver = deliver;
      },
    };
    vi.stubGlobal("window", page);
    vi.stubGlobal("document", { documentElement: { dataset: { window: "main" } } });
    try {
      const { listenToEvents } = await vi.importActual<typeof import("../../src/transport/bridge")>("../../src/transport/bridge");
      const heard: unknown[] = [];
      const stop = listenToEvents((pushed) => heard.push(pushed), { onReopen: null });
      for (const message of [
        { event: "quillmarrow://snapshot-revision", payload: { revision: 3 } },
        { event: "quillmarrow://no-such-event", payload: { revision: 4 } },
        { event: 7, payload: {} },
        null,
        "dictation-open",
        { event: "dictation-open", payload: true },
      ])
        shell.deliver!(message);
      stop();
      shell.deliver!({ event: "dictation-open", payload: false });
      expect(heard).toEqual([
        { event: "quillmarrow://snapshot-revision", payload: { revision: 3 } },
        { event: "dictation-open", payload: true },
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("every listener reads what it missed each time the events connection opens again, not when it first opens", async () => {
    vi.resetModules();
    const sockets: { listeners: Record<string, (event?: unknown) => void> }[] = [];
    class FakeSocket {
      listeners: Record<string, (event?: unknown) => void> = {};
      constructor() {
        sockets.push(this);
      }
      addEventListener(name: string, listener: (event?: unknown) => void) {
        this.listeners[name] = listener;
      }
    }
    // The socket is opened again at once.
    stubBrowserPage({ setTimeout: (again: () => void) => again() });
    vi.stubGlobal("WebSocket", FakeSocket);
    try {
      const { listenToEvents, onEvent } = await vi.importActual<typeof import("../../src/transport/bridge")>("../../src/transport/bridge");
      const read: string[] = [];
      const stopRuns = listenToEvents(() => {}, { onReopen: () => read.push("runs") });
      const stopThreads = onEvent(
        "quillmarrow://workspace-thread-update",
        () => {},
        () => read.push("threads"),
      );
      const stopClicks = onEvent("quillmarrow://notification-click", () => {}, null);
      const socket = () => sockets.at(-1)!;
      socket().listeners.open!();
      expect(read).toEqual([]);
      await socket().listeners.close!();
      expect(read).toEqual([]);
      socket().listeners.open!();
      expect(read).toEqual(["runs", "threads"]);
      // One that stopped listening reads nothing more.
      stopThreads();
      await socket().listeners.close!();
      socket().listeners.open!();
      expect(read).toEqual(["runs", "threads", "runs"]);
      stopRuns();
      stopClicks();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
