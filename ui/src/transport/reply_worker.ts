// Calls commands over HTTP and reads their replies off the window's main
// thread: a snapshot reply of hundreds of megabytes takes seconds to parse.
// Snapshot replies reach the window as the changes since the last one, in
// parts small enough that taking each in never holds up a frame.

import { SnapshotEncoder, isSnapshotReply } from "./reply_delta";

export interface WorkerCall {
  id: number;
  url: string;
  headers: Record<string, string>;
  body: string | ArrayBuffer;
}

export type WorkerReply =
  | { id: number; kind: "part"; tasks: unknown[] }
  | { id: number; kind: "end"; status: number; ok: boolean; value: unknown; tasks?: unknown[] }
  | { id: number; kind: "failed"; status?: number };

/** About how much of the snapshot's tasks goes to the window in one message. */
const PART_BYTES = 1 << 20;

const scope = self as unknown as {
  postMessage(message: WorkerReply): void;
  onmessage: ((event: MessageEvent<WorkerCall | "reset">) => void) | null;
};
const encoder = new SnapshotEncoder();

scope.onmessage = (event) => {
  if (event.data === "reset") encoder.reset();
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
  // From here on nothing waits: the encoder's memory and the window's
  // follow the replies in the same order.
  if (!response.ok || !isSnapshotReply(value)) {
    scope.postMessage({ id, kind: "end", status: response.status, ok: response.ok, value });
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
  scope.postMessage({ id, kind: "end", status: response.status, ok: true, value, tasks: part });
}
