// The pages' side of the command bridge. In the application's own window the
// web view carries commands through its script-message channel and the shell
// delivers events by calling window.__quillmarrowEvent. In a browser,
// commands are POSTed to /ipc/<name> with the bridge token, and events
// arrive over the WebSocket at /events.
//
// Every call asks for the page's own form of the desktop snapshot: each run
// without its stored output and events (the runs store reads those per run,
// for the runs a view shows), so that stored work never weighs on an answer.

import { CommandFailure } from "./errors";
import { dropToken, isTokenRefusal, takeToken, TOKEN_REFUSED } from "./token";
import { EVENT_NAMES, type Events } from "./wire.generated";

/** The form of the document this page reads, as the bridge names it. */
const DOCUMENT_FORM = "page";

interface NativeChannel {
  postMessage(message: string): Promise<string>;
}

interface BridgeEvent {
  event: string;
  payload: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quillmarrow?: NativeChannel } };
    __quillmarrowEvent?: (event: BridgeEvent) => void;
  }
}

// The token is taken out of the address bar once read.
function readToken(): { token: string | null; fromAddress: boolean } {
  const read = takeToken(window.location.hash, window.sessionStorage);
  if (read.fromAddress) window.history.replaceState(null, "", window.location.pathname + window.location.search);
  return read;
}

const native: NativeChannel | undefined = window.webkit?.messageHandlers?.quillmarrow;
const token: string | null = native ? null : readToken().token;

// The address with a new token, opened in this tab, differs from the page's
// own only in its fragment, which loads nothing: the page loads again with it.
if (!native)
  window.addEventListener("hashchange", () => {
    const given = new URLSearchParams(window.location.hash.slice(1)).get("token");
    if (given && given !== token) {
      readToken();
      window.location.reload();
    }
  });

/** The name of an event the back end pushes. */
export type EventName = keyof Events;
/** One pushed event: comparing `event` with a name narrows `payload` to that event's type. */
export type PushedEvent = { [Name in EventName]: { event: Name; payload: Events[Name] } }[EventName];
export type EventListener = (pushed: PushedEvent) => void;
/** "refused": the application refused this page's token; nothing will reach it until the page is opened anew. */
export type ConnectionState = "connecting" | "open" | "closed" | "refused";

/**
 * How a listener takes what it missed. Events sent while the connection was
 * down are lost: `onReopen` is called each time the connection opens again
 * after it was down, for the listener to read again what its events would
 * have told it. Every listener gives one, so that none can forget it; `null`
 * says that its events leave nothing to read again (a click, a progress mark
 * that the next one replaces).
 */
export interface Listening {
  onReopen: (() => void) | null;
  /** Told the connection's state now and at each change. */
  onState?: (state: ConnectionState) => void;
}

const listeners = new Set<EventListener>();
const stateListeners = new Set<(state: ConnectionState) => void>();
const reopenHooks = new Set<() => void>();
let connectionState: ConnectionState = "connecting";
let started = false;

export function windowLabel(): string {
  return document.documentElement.dataset.window || "main";
}

/** True when the page can reach the back end: in the window, or with a token. */
export function hasToken(): boolean {
  return Boolean(native) || Boolean(token);
}

/** True inside the application's own window (native dialogs exist there). */
export function inNativeWindow(): boolean {
  return Boolean(native);
}

function base64(bytes: Uint8Array): string {
  let text = "";
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

type Payload = Record<string, unknown> | Uint8Array | ArrayBuffer;

function isBytes(payload: Payload): payload is Uint8Array | ArrayBuffer {
  return payload instanceof Uint8Array || payload instanceof ArrayBuffer;
}

async function invokeNative(command: string, payload: Payload): Promise<unknown> {
  const channel = native as NativeChannel;
  const message = isBytes(payload) ? { command, bytes: base64(payload instanceof Uint8Array ? payload : new Uint8Array(payload)) } : { command, payload };
  let text: string;
  try {
    text = await channel.postMessage(JSON.stringify({ ...message, document: DOCUMENT_FORM }));
  } catch (error) {
    throw noAnswer(command, error);
  }
  let reply: { ok: boolean; value: unknown };
  try {
    reply = JSON.parse(text) as typeof reply;
  } catch {
    throw new CommandFailure(command, unreadable(200));
  }
  if (!reply.ok) throw new CommandFailure(command, reply.value);
  return reply.value;
}

function httpRequest(command: string, payload: Payload): { url: string; headers: Record<string, string>; body: BodyInit } {
  const bytes = isBytes(payload);
  return {
    url: "/ipc/" + encodeURIComponent(command),
    headers: {
      Authorization: "Bearer " + token,
      "Content-Type": bytes ? "application/octet-stream" : "application/json",
      "X-Quillmarrow-Window": windowLabel(),
      "X-Quillmarrow-Document": DOCUMENT_FORM,
    },
    body: bytes ? (payload as BodyInit) : JSON.stringify(payload),
  };
}

const NO_ANSWER = "The application did not answer; it may have stopped.";
const unreadable = (status: number) => `The application answered ${status} without a readable reply.`;

// A call that got no answer at all: the engine's own words for why are kept
// beside the message a person reads (for the log, and as a mark that a test
// of the window can read back). Each command keeps only its newest mark, so
// that a page polling a stopped application does not gather them forever.
function noAnswer(command: string, cause: unknown): CommandFailure {
  const detail = String(cause);
  console.warn(`No answer to ${command}:`, detail);
  const name = `quillmarrow:no-answer:${command}`;
  performance.clearMarks(name);
  performance.mark(name, { detail });
  return new CommandFailure(command, NO_ANSWER);
}

async function invokeHttp(command: string, payload: Payload): Promise<unknown> {
  const { url, headers, body } = httpRequest(command, payload);
  let response: Response;
  try {
    response = await fetch(url, { method: "POST", headers, body });
  } catch (error) {
    throw noAnswer(command, error);
  }
  let value: unknown;
  try {
    value = await response.json();
  } catch {
    throw new CommandFailure(command, unreadable(response.status));
  }
  if (!response.ok) throw new CommandFailure(command, value, response.status);
  return value;
}

/**
 * Calls one command with its one JSON argument object (or raw bytes);
 * resolves with its reply, rejects with a CommandFailure carrying the
 * command's own error value. Screens call the typed modules, never this.
 */
export function invoke<T = unknown>(command: string, payload: Payload = {}): Promise<T> {
  const replied = native ? invokeNative(command, payload) : invokeHttp(command, payload);
  return replied.then(
    (value) => markReply(command, value),
    (error: unknown) => {
      if (!(error instanceof CommandFailure) || !isTokenRefusal(error.status)) throw error;
      tokenRefused();
      throw new CommandFailure(command, TOKEN_REFUSED, error.status);
    },
  ) as Promise<T>;
}

const refused = () => connectionState === "refused";

// The application was started again with a new token: this page's is
// dropped and every view learns that it is cut off, with what to do.
function tokenRefused(): void {
  if (refused()) return;
  dropToken(token, window.sessionStorage);
  setState("refused");
}

// Asked after the events socket could not connect: the socket's refusal
// carries no status a page can read, a call's does. The nameless command
// runs nothing; only its refusal or not matters.
async function checkToken(): Promise<void> {
  try {
    const response = await fetch("/ipc/", { method: "POST", headers: { Authorization: "Bearer " + token } });
    if (isTokenRefusal(response.status)) tokenRefused();
  } catch {
    // Not listening (yet): the socket tries again.
  }
}

// When each command's newest reply was read, for the window's benchmarks:
// one mark per command name, so the marks stay as few as the commands.
function markReply<T>(command: string, value: T): T {
  const name = `quillmarrow:reply:${command}`;
  performance.clearMarks(name);
  performance.mark(name);
  return value;
}

// An event whose name has no type here (from a newer back end, or emitted
// by a page) reaches no listener: a listener could only guess its shape.
const KNOWN_EVENTS: ReadonlySet<string> = new Set(EVENT_NAMES);
const isPushedEvent = (message: BridgeEvent): message is PushedEvent => KNOWN_EVENTS.has(message.event);

function deliver(message: unknown): void {
  if (typeof message !== "object" || message === null || !("event" in message) || typeof message.event !== "string") return;
  const pushed = { event: message.event, payload: "payload" in message ? message.payload : null };
  if (!isPushedEvent(pushed)) return;
  for (const listener of listeners) {
    try {
      listener(pushed);
    } catch (error) {
      console.error(error);
    }
  }
}

function setState(state: ConnectionState): void {
  const reopened = state === "open" && connectionState === "closed";
  connectionState = state;
  for (const listener of stateListeners) listener(state);
  if (reopened)
    for (const hook of [...reopenHooks]) {
      try {
        hook();
      } catch (error) {
        console.error(error);
      }
    }
}

function start(): void {
  if (started || !hasToken()) return;
  started = true;
  if (native) {
    window.__quillmarrowEvent = deliver;
    setState("open");
    return;
  }
  let delay = 250;
  const connect = () => {
    const query = new URLSearchParams({ token: token ?? "", window: windowLabel() });
    const scheme = window.location.protocol === "https:" ? "wss" : "ws";
    const socket = new WebSocket(`${scheme}://${window.location.host}/events?${query}`);
    let opened = false;
    socket.addEventListener("open", () => {
      opened = true;
      delay = 250;
      setState("open");
    });
    socket.addEventListener("message", (message) => {
      let parsed: unknown;
      try {
        parsed = JSON.parse(String(message.data));
      } catch {
        return;
      }
      deliver(parsed);
    });
    socket.addEventListener("close", async () => {
      if (refused()) return;
      setState("closed");
      if (!opened) await checkToken();
      if (refused()) return;
      window.setTimeout(connect, delay);
      delay = Math.min(delay * 2, 10000);
    });
  };
  connect();
}

/** Calls `listener` with every event of a known name, and `listening`'s hooks; returns the unsubscriber. */
export function listenToEvents(listener: EventListener, listening: Listening): () => void {
  const { onReopen, onState } = listening;
  // Each subscription's own hook, so that one given twice is called twice.
  const reopen = onReopen ? () => onReopen() : null;
  listeners.add(listener);
  if (reopen) reopenHooks.add(reopen);
  if (onState) {
    stateListeners.add(onState);
    onState(connectionState);
  }
  start();
  return () => {
    listeners.delete(listener);
    if (reopen) reopenHooks.delete(reopen);
    if (onState) stateListeners.delete(onState);
  };
}

/** Calls `handler(payload)` for each event named `name`, and `onReopen` as `Listening` says. */
export function onEvent<Name extends EventName>(name: Name, handler: (payload: Events[Name]) => void, onReopen: Listening["onReopen"]): () => void {
  return listenToEvents(
    (pushed) => {
      // The compiler cannot tie a generic name to its member of the union;
      // the name compared is the one the payload's type was chosen by.
      if (pushed.event === name) handler(pushed.payload as Events[Name]);
    },
    { onReopen },
  );
}
