// Calls commands over HTTP (or reads the text of a reply that the window's
// own channel brought) off the window's main thread: a snapshot reply of
// hundreds of megabytes takes seconds to parse.
// Snapshot replies reach the window as the changes since the last one, in
// parts small enough that taking each in never holds up a frame.

import { SnapshotEncoder, isSnapshotReply } from "./reply_delta";

export interface WorkerCall {
  id: number;
  url: string;
  headers: Record<string, string>;
  body: string | ArrayBuffer;
}

/** A reply's text, `{"ok": …, "value": …}`, as the native channel answers. */
export interface WorkerText {
  id: number;
  text: string;
}

export type WorkerReply =
  | { id: number; kind: "part"; tasks: unknown[] }
  | { id: number; kind: "end"; status?: number; ok: boolean; value: unknown; tasks?: unknown[] }
  | { id: number; kind: "failed"; status?: number };

/** About how much of the snapshot's tasks goes to the window in one message. */
const PART_BYTES = 1 << 20;

const scope = self as unknown as {
  postMessage(message: WorkerReply): void;
  onmessage: ((event: MessageEvent<WorkerCall | WorkerText | "reset">) => void) | null;
};
const encoder = new SnapshotEncoder();

scope.onmessage = (event) => {
  if (event.data === "reset") encoder.reset();
  else if ("text" in event.data) read(event.data);
  else void call(event.data);
};

async function call({ id, url, headers, body }: WorkerCall): Promise<void> {
  let response: Response;
  try {
    response = await fetch(url, { method: "POST", headers, body });
  } catch {
    scope.postMessage({ id, kind: "failed" });
    return;
  }
  let value: unknown;
  try {
    value = await response.json();
  } catch {
    scope.postMessage({ id, kind: "failed", status: response.status });
    return;
  }
  answer(id, response.status, response.ok, value);
}

function read({ id, text }: WorkerText): void {
  let reply: { ok: boolean; value: unknown };
  try {
    reply = JSON.parse(text) as { ok: boolean; value: unknown };
  } catch {
    scope.postMessage({ id, kind: "failed", status: 200 });
    return;
  }
  // The native channel has no status.
  answer(id, undefined, reply.ok, reply.value);
}

// Nothing here waits: the encoder's memory and the window's follow the
// replies in the same order.
function answer(id: number, status: number | undefined, ok: boolean, value: unknown): void {
  if (!ok || !isSnapshotReply(value)) {
    scope.postMessage({ id, kind: "end", status, ok, value });
    return;
  }
  const tasks = encoder.encode(value.tasks);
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
  scope.postMessage({ id, kind: "end", status, ok: true, value, tasks: part });
}
