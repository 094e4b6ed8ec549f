// A run's canonical events folded into what the run view shows: streamed
// text joined into one message, each tool call with its progress and result
// in one entry, file changes, usage, and failures as errors, turn by turn,
// each reply the user sent, hibernation and resume beginning its turn. Pure, so the folding is
// tested on its own.

import { diagnosticLevel, isDiagnosticEvent, isRetryEvent, retryAttempt, type DiagnosticLevel } from "./agent_notices";
import type { RunEvent } from "./api";

export type RunItem =
  | { type: "message"; key: string; role: "assistant" | "user"; text: string; streaming: boolean }
  | { type: "reasoning"; key: string; text: string }
  | {
      type: "tool";
      key: string;
      title: string;
      command: string;
      status: string;
      failed: boolean;
      result: string;
      progress: number;
    }
  | {
      type: "files";
      key: string;
      changes: { path: string; kind: string; additions?: number; deletions?: number }[];
      /** The edit's own result, when the agent reported one; failed edits are marked. */
      failed: boolean;
      result: string;
    }
  | { type: "usage"; key: string; summary: string }
  | { type: "error"; key: string; text: string }
  /** The agent retrying by itself: one entry for a row of retries, showing the latest. */
  | { type: "retry"; key: string; text: string; attempt: number | null; maxAttempts: number | null; count: number }
  /** A line the agent program printed about itself (a log line, a refusal), marked by its level. */
  | { type: "diagnostic"; key: string; level: DiagnosticLevel; text: string }
  | { type: "attention"; key: string; text: string; resolved: boolean }
  | { type: "plan"; key: string; text: string }
  | { type: "turn"; key: string; text: string };

const record = (value: unknown): Record<string, unknown> =>
  value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The command or call a tool event names, as plain text. */
function toolCommand(payload: Record<string, unknown>): string {
  const item = record(payload.item);
  const input = record(payload.input);
  return (
    text(payload.command) ||
    text(item.command) ||
    text(input.command) ||
    text(input.file_path) ||
    (payload.tool ? `${text(payload.server) ? text(payload.server) + "." : ""}${text(payload.tool)}` : "")
  );
}

function toolResult(event: RunEvent): string {
  const payload = event.payload;
  const item = record(payload.item);
  return text(payload.content) || text(item.aggregatedOutput) || text(payload.output) || event.text || "";
}

function fileChanges(payload: Record<string, unknown>): { path: string; kind: string; additions?: number; deletions?: number }[] {
  const changes = Array.isArray(payload.changes)
    ? payload.changes
    : Array.isArray(record(payload.item).changes)
      ? (record(payload.item).changes as unknown[])
      : [];
  return changes.map((change) => {
    const c = record(change);
    return {
      path: text(c.path),
      kind: text(c.kind),
      additions: typeof c.additions === "number" ? c.additions : undefined,
      deletions: typeof c.deletions === "number" ? c.deletions : undefined,
    };
  });
}

function usageSummary(payload: Record<string, unknown>): string {
  const parts: string[] = [];
  const number = (key: string) => (typeof payload[key] === "number" ? (payload[key] as number) : null);
  const input = number("inputTokens");
  const output = number("outputTokens");
  const cost = number("costUsd");
  if (input !== null) parts.push(`${input.toLocaleString("en")} tokens in`);
  if (output !== null) parts.push(`${output.toLocaleString("en")} out`);
  if (cost !== null) parts.push(`$${cost.toFixed(4)}`);
  return parts.join(", ") || "Usage updated";
}

const FAILED_ITEM = new Set(["failed", "declined"]);

/**
 * What History records as beginning a turn of the run: a reply the user sent
 * ("agent.message.sent", its text), the run's hibernation and its resume.
 */
export interface RunMark {
  id: string;
  occurredAt: string;
  kind: "reply" | "hibernated" | "resumed";
  text: string;
}

const MARK_TEXT = { hibernated: "Run hibernated", resumed: "Run resumed" } as const;

const endsTurn = (event: RunEvent) =>
  event.kind === "turn-completed" || event.kind === "turn-failed" || (event.kind === "runtime" && event.status === "interrupted");

const instant = (at: string) => {
  const parsed = Date.parse(at);
  return Number.isNaN(parsed) ? Number.POSITIVE_INFINITY : parsed;
};

/**
 * Where each mark goes among the events (the index of the event it comes
 * before), in the order they were recorded. A reply to a finished run
 * starts the agent again before History records the reply, so the new
 * turn's first events can be older than the reply: the reply goes to the
 * start of the turn that follows the last turn ended before it. A
 * hibernation stops the agent mid-turn and a resume precedes the new
 * agent's events, so those go where their time puts them.
 */
function markPlaces(events: readonly RunEvent[], marks: readonly RunMark[]): { mark: RunMark; at: number }[] {
  const ordered = [...marks].sort((a, b) => instant(a.occurredAt) - instant(b.occurredAt));
  let floor = 0;
  return ordered.map((mark) => {
    const time = instant(mark.occurredAt);
    let at = floor;
    while (at < events.length && instant(events[at]!.occurredAt) <= time) at += 1;
    for (let index = at - 1; mark.kind === "reply" && index >= floor; index -= 1) {
      if (endsTurn(events[index]!)) {
        at = index + 1;
        break;
      }
    }
    floor = at;
    return { mark, at };
  });
}

/** The first and last sequence of the events folded into an item. */
interface Touched {
  first: number;
  last: number;
}

/**
 * A fold of events, kept so that the events that come after it fold onto it
 * (`foldMore`): items earlier events made and later ones leave alone stay
 * the same objects.
 */
export interface EventFold {
  readonly events: readonly RunEvent[];
  readonly marks: readonly RunMark[];
  readonly items: RunItem[];
  readonly byKey: Map<string, RunItem>;
  readonly touched: Map<RunItem, Touched>;
  readonly turn: number;
  readonly ended: boolean;
  readonly usage: RunItem | null;
}

/**
 * Folds events (ascending sequence) into view items, in order of first
 * appearance. An agent started again for a reply numbers its items afresh,
 * so items join only within their turn; each turn keeps one usage line, its
 * latest.
 */
export function foldEvents(events: readonly RunEvent[], marks: readonly RunMark[] = []): RunItem[] {
  return foldMore(null, events, marks).items;
}

/**
 * The fold of `events`, the same as `foldEvents` gives: folded onto
 * `previous` when the events only add to its events (and may let go of
 * its oldest that made whole items of their own), else anew.
 */
export function foldMore(previous: EventFold | null, events: readonly RunEvent[], marks: readonly RunMark[] = []): EventFold {
  const from = previous && marks.length === 0 && previous.marks.length === 0 ? continuation(previous, events) : null;
  return fold(
    from ?? { events: [], marks, items: [], byKey: new Map(), touched: new Map(), turn: 0, ended: false, usage: null },
    events,
    from ? previous!.events.length - from.dropped : 0,
    marks,
  );
}

/**
 * `previous` without the events `events` no longer hold, when `events`
 * begin with the rest of its events; null when it cannot go on to them: an
 * event before them changed the order, an item is made of events let go of
 * and kept ones, or a turn ended among those let go of (which numbers the
 * turns after it).
 */
function continuation(previous: EventFold, events: readonly RunEvent[]): (EventFold & { dropped: number; gone?: RunItem[] }) | null {
  const before = previous.events;
  const first = events[0];
  if (!first || before.length === 0) return null;
  let dropped = 0;
  while (dropped < before.length && before[dropped] !== first) dropped++;
  const kept = before.length - dropped;
  if (kept === 0 || kept > events.length) return null;
  for (let index = 0; index < kept; index++) if (before[dropped + index] !== events[index]) return null;
  if (dropped === 0) return { ...previous, dropped };
  for (let index = 0; index < dropped; index++) if (endsTurn(before[index]!)) return null;
  const items: RunItem[] = [];
  const gone: RunItem[] = [];
  for (const item of previous.items) {
    const range = previous.touched.get(item)!;
    if (range.first >= first.sequence) items.push(item);
    else if (range.last >= first.sequence) return null;
    else gone.push(item);
  }
  return { ...previous, items, usage: gone.includes(previous.usage!) ? null : previous.usage, dropped, gone };
}

function fold(start: EventFold & { gone?: RunItem[] }, events: readonly RunEvent[], skip: number, marks: readonly RunMark[]): EventFold {
  const items = start.items.slice();
  const byKey = new Map(start.byKey);
  const touched = new Map(start.touched);
  for (const item of start.gone ?? []) {
    touched.delete(item);
    if (byKey.get(item.key) === item) byKey.delete(item.key);
  }
  // Items of the fold folded onto are copied before they change: the earlier fold stays as it was.
  const own = new Set<RunItem>();
  const mine = <T extends RunItem>(item: T): T => {
    if (own.has(item)) return item;
    const copy = { ...item } as T;
    items[items.lastIndexOf(item)] = copy;
    if (byKey.get(item.key) === item) byKey.set(copy.key, copy);
    touched.set(copy, touched.get(item)!);
    touched.delete(item);
    own.add(copy);
    return copy;
  };
  let sequence = 0;
  const touch = (item: RunItem) => {
    const range = touched.get(item);
    touched.set(item, { first: range?.first ?? sequence, last: sequence });
  };
  const push = (item: RunItem) => {
    own.add(item);
    items.push(item);
    byKey.set(item.key, item);
    touch(item);
  };
  const pushMark = (mark: RunMark) =>
    push(
      mark.kind === "reply"
        ? { type: "message", key: `sent:${mark.id}`, role: "user", text: mark.text, streaming: false }
        : { type: "turn", key: `mark:${mark.id}`, text: MARK_TEXT[mark.kind] },
    );
  const places = markPlaces(events, marks);
  let turn = start.turn;
  let ended = start.ended;
  // Set by the fold and cleared by nextTurn: typed wide, so the loop does not read it as always null.
  let usage = start.usage as RunItem | null;
  const nextTurn = () => {
    turn += 1;
    ended = false;
    usage = null;
  };
  for (let index = skip; index < events.length; index++) {
    const event = events[index]!;
    sequence = event.sequence;
    while (places[0] && places[0].at === index) {
      nextTurn();
      pushMark(places.shift()!.mark);
    }
    if (ended) nextTurn();
    const itemKey = `${turn ? `${turn}:` : ""}${event.itemId ? `${event.itemId}` : `seq-${event.sequence}`}`;
    switch (event.kind) {
      case "assistant-delta": {
        const existing = byKey.get(`message:${itemKey}`);
        if (existing?.type === "message") {
          const message = mine(existing);
          message.text += event.text ?? "";
          touch(message);
        } else push({ type: "message", key: `message:${itemKey}`, role: "assistant", text: event.text ?? "", streaming: true });
        break;
      }
      case "assistant-message":
      case "user-message": {
        const role = event.kind === "user-message" ? "user" : "assistant";
        const existing = byKey.get(`message:${itemKey}`);
        if (existing?.type === "message" && event.itemId) {
          const message = mine(existing);
          message.text = event.text ?? message.text;
          message.streaming = false;
          touch(message);
        } else push({ type: "message", key: `message:${itemKey}`, role, text: event.text ?? "", streaming: false });
        break;
      }
      case "reasoning":
        push({ type: "reasoning", key: `reasoning:${event.id}`, text: event.text ?? "" });
        break;
      case "plan":
        push({ type: "plan", key: `plan:${event.id}`, text: event.text ?? event.title ?? "Plan" });
        break;
      case "tool-started":
      case "tool-progress":
      case "tool-result": {
        const key = `tool:${itemKey}`;
        const found = byKey.get(key);
        // An edit's result belongs to its file change.
        const edit = byKey.get(`files:${itemKey}`);
        if (found === undefined && edit?.type === "files" && event.itemId) {
          if (event.kind === "tool-result") {
            const files = mine(edit);
            files.result = toolResult(event);
            files.failed = event.status === "failed" || event.payload.isError === true;
            touch(files);
          }
          break;
        }
        let tool: Extract<RunItem, { type: "tool" }>;
        if (found?.type === "tool") {
          tool = mine(found);
          touch(tool);
        } else {
          tool = { type: "tool", key, title: event.title ?? "Tool", command: "", status: "", failed: false, result: "", progress: 0 };
          push(tool);
        }
        tool.command ||= toolCommand(event.payload);
        tool.status = event.status ?? tool.status;
        if (event.kind === "tool-progress") tool.progress += 1;
        if (event.kind === "tool-result") {
          tool.result = toolResult(event);
          tool.failed = event.status === "failed" || event.payload.isError === true;
        }
        break;
      }
      case "file-change": {
        // A change the agent could not make (a patch that did not apply) says so in its item.
        const status = text(record(event.payload.item).status) || text(event.payload.status);
        const failed = FAILED_ITEM.has(status);
        const key = `files:${turn ? `${turn}:` : ""}${event.itemId ?? event.id}`;
        const existing = byKey.get(key);
        if (existing?.type === "files" && event.itemId) {
          const files = mine(existing);
          const changes = fileChanges(event.payload);
          if (changes.length) files.changes = changes;
          files.failed ||= failed;
          touch(files);
        } else push({ type: "files", key, changes: fileChanges(event.payload), failed, result: "" });
        break;
      }
      case "usage-updated": {
        // The turn's latest figures, after what the turn has shown so far.
        const previous: RunItem | null = usage;
        const range = previous ? touched.get(previous) : undefined;
        if (previous) {
          items.splice(items.lastIndexOf(previous), 1);
          touched.delete(previous);
        }
        usage = { type: "usage", key: previous?.key ?? `usage:${event.id}`, summary: usageSummary(event.payload) };
        push(usage);
        if (range) touched.set(usage, { first: range.first, last: sequence });
        break;
      }
      case "turn-failed":
        push({ type: "error", key: `error:${event.id}`, text: event.text || event.title || "The agent reported an error." });
        break;
      case "approval-requested":
      case "question-requested":
        push({ type: "attention", key: `attention:${itemKey}`, text: event.text || event.title || "The agent asks for an answer.", resolved: false });
        break;
      case "approval-resolved":
      case "question-resolved": {
        const asked = byKey.get(`attention:${itemKey}`);
        if (asked?.type === "attention") {
          const attention = mine(asked);
          attention.resolved = true;
          touch(attention);
        }
        break;
      }
      case "turn-completed":
        push({ type: "turn", key: `turn:${event.id}`, text: "Turn completed" });
        break;
      case "runtime": {
        if (isRetryEvent(event)) {
          // Retries in a row are one entry that counts them and shows the latest.
          const last = items[items.length - 1];
          if (last?.type === "retry") {
            const retry = mine(last);
            Object.assign(retry, { text: event.text ?? retry.text, ...retryAttempt(event), count: retry.count + 1 });
            touch(retry);
          } else push({ type: "retry", key: `retry:${event.id}`, text: event.text ?? "", ...retryAttempt(event), count: 1 });
        } else if (isDiagnosticEvent(event) && event.text) {
          push({ type: "diagnostic", key: `diagnostic:${event.id}`, level: diagnosticLevel(event.status), text: event.text });
        } else if (event.status === "interrupted") {
          push({ type: "turn", key: `turn:${event.id}`, text: event.title || "Turn stopped" });
        }
        // Other runtime events (sessions, raw provider lines) carry nothing to read; the raw output shows them.
        break;
      }
      default:
        // Turn starts carry nothing to read.
        break;
    }
    if (endsTurn(event)) ended = true;
  }
  for (const { mark } of places) pushMark(mark);
  return { events, marks, items, byKey, touched, turn, ended, usage };
}

/** The newest `count` items, and how many earlier ones are held back. */
export function pageOfItems<T>(items: readonly T[], count: number): { shown: T[]; hidden: number } {
  const hidden = Math.max(0, items.length - count);
  return { shown: items.slice(hidden), hidden };
}
