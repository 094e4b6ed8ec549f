// Calls commands over HTTP (or reads the text of a reply that the window's
// own channel brought) off the window's main thread: a snapshot reply of
// hundreds of megabytes takes seconds to parse.
// Snapshot replies reach the window as the changes since the last one, in
// parts small enough that taking each in never holds up a frame. Over HTTP
// the bridge itself leaves out the runs the window holds (it numbers the
// snapshot replies this reader gets, and the window names the one it holds
// as each call's base); a reply read from the native channel's text is
// compared here with the last one sent.

import { SnapshotEncoder, isSnapshotReply, taskBytes, type Kept } from "./reply_delta";

export interface WorkerCall {
  id: number;
  url: string;
  headers: Record<string, string>;
  body: string | ArrayBuffer;
  /** The page's name as a reader, and the numbered snapshot reply it holds, for the bridge to write the next against. */
  reader: string;
  base?: number;
}

/** A reply's text, `{"ok": …, "value": …}`, as the native channel answers. */
export interface WorkerText {
  id: number;
  text: string;
}

export type WorkerReply =
  | { id: number; kind: "part"; tasks: unknown[] }
  | {
      id: number;
      kind: "end";
      status?: number;
      ok: boolean;
      value: unknown;
      tasks?: unknown[];
      /** The bridge's number for this snapshot reply, and the reply it left runs out against. */
      generation?: number;
      base?: number;
    }
  /** `cause`: the engine's words for a call that got no answer at all. */
  | { id: number; kind: "failed"; status?: number; cause?: string };

/** About how much of the snapshot's tasks goes to the window in one message. */
const PART_BYTES = 1 << 20;

const scope = self as unknown as {
  postMessage(message: WorkerReply): void;
  onmessage: ((event: MessageEvent<WorkerCall | WorkerText | "reset">) => void) | null;
};
const encoder = new SnapshotEncoder();

function headerNumber(response: Response, name: string): number | undefined {
  const text = response.headers.get(name);
  if (text === null || !/^[1-9][0-9]{0,15}$/.test(text)) return undefined;
  return Number(text);
}

scope.onmessage = (event) => {
  if (event.data === "reset") encoder.reset();
  else if ("text" in event.data) read(event.data);
  else void call(event.data);
};

async function call({ id, url, headers, body, reader, base }: WorkerCall): Promise<void> {
  const named: Record<string, string> = { ...headers, "X-Quillmarrow-Reader": reader };
  if (base !== undefined) named["X-Quillmarrow-Snapshot-Base"] = String(base);
  let response: Response;
  try {
    response = await fetch(url, { method: "POST", headers: named, body });
  } catch (error) {
    scope.postMessage({ id, kind: "failed", cause: String(error) });
    return;
  }
  let value: unknown;
  try {
    value = await response.json();
  } catch {
    scope.postMessage({ id, kind: "failed", status: response.status });
    return;
  }
  const generation = response.ok ? headerNumber(response, "X-Quillmarrow-Snapshot") : undefined;
  if (generation !== undefined && isSnapshotReply(value)) {
    sendNumbered(id, response.status, value, generation, headerNumber(response, "X-Quillmarrow-Snapshot-Base"));
    return;
  }
  answer(id, response.status, response.ok, value);
}

function read({ id, text }: WorkerText): void {
  let reply: { ok: boolean; value: unknown; snapshot?: unknown; base?: unknown };
  try {
    reply = JSON.parse(text) as typeof reply;
  } catch {
    scope.postMessage({ id, kind: "failed", status: 200 });
    return;
  }
  // The native channel has no status; it numbers snapshot replies in the reply itself.
  const { ok, value } = reply;
  if (ok && typeof reply.snapshot === "number" && isSnapshotReply(value)) {
    sendNumbered(id, undefined, value, reply.snapshot, typeof reply.base === "number" ? reply.base : undefined);
    return;
  }
  answer(id, undefined, ok, value);
}

// Nothing here waits: the encoder's memory and the window's follow the
// replies in the same order.
function answer(id: number, status: number | undefined, ok: boolean, value: unknown): void {
  if (!ok || !isSnapshotReply(value)) {
    scope.postMessage({ id, kind: "end", status, ok, value });
    return;
  }
  send(id, status, value, encoder.encode(value.tasks), {});
}

// A snapshot reply the bridge numbered goes as it came: the window puts back
// the runs it left out.
function sendNumbered(id: number, status: number | undefined, value: { tasks: Record<string, unknown>[] }, generation: number, base: number | undefined): void {
  send(
    id,
    status,
    value,
    value.tasks.map((task) => ({ task, bytes: taskBytes(task) })),
    { generation, base },
  );
}

// Sends a snapshot reply's tasks in parts, then the rest of it.
function send(
  id: number,
  status: number | undefined,
  value: { tasks: unknown[] },
  tasks: { task: Record<string, unknown> | Kept; bytes: number }[],
  numbered: { generation?: number; base?: number },
): void {
  value.tasks = [];
  let part: unknown[] = [];
  let bytes = 0;
  for (const encoded of tasks) {
    part.push(encoded.task);
    bytes += encoded.bytes;
    if (bytes >= PART_BYTES) {
      scope.postMessage({ id, kind: "part", tasks: part });
      part = [];
      bytes = 0;
    }
  }
  scope.postMessage({ id, kind: "end", status, ok: true, value, tasks: part, ...numbered });
}
