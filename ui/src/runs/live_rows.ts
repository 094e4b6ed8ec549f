// A run's newest rows as its monitor announces them
// ("quillmarrow://agent-run-update"), kept beside the snapshot's run until a
// snapshot carries them: the run in view shows its new output and events
// without the whole snapshot being read again. Rows are numbered per run
// without gaps, so a missing row is noticed and the snapshot read instead.

import type { AgentRun, RunEvent, RunOutputChunk, RunStatus } from "./api";

/** The payload of "quillmarrow://agent-run-update". */
export interface RunUpdate {
  runId: string;
  taskId: string;
  status: RunStatus;
  needsInput: boolean;
  /** The rows just stored; null when they were left out (then the snapshot is read). */
  output: RunOutputChunk[] | null;
  events: RunEvent[] | null;
}

/** Rows announced beyond those of the snapshot's run, in order. */
export interface LiveRows {
  output: RunOutputChunk[];
  events: RunEvent[];
}

// What the back end keeps of each run, and so what the snapshot would hold.
export const RUN_OUTPUT_LIMIT = 300;
export const RUN_OUTPUT_BYTE_BUDGET = 4 * 1024 * 1024;
export const RUN_EVENT_LIMIT = 500;

const lastSequence = (rows: readonly { sequence: number }[] | undefined) => rows?.at(-1)?.sequence ?? 0;

const byteSizes = new WeakMap<RunOutputChunk, number>();
function utf8Bytes(chunk: RunOutputChunk): number {
  let bytes = byteSizes.get(chunk);
  if (bytes !== undefined) return bytes;
  bytes = 0;
  const text = chunk.text;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code < 0xdc00 && i + 1 < text.length) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  byteSizes.set(chunk, bytes);
  return bytes;
}

/** The newest chunks within both of the store's bounds. */
function trimOutput(output: RunOutputChunk[]): RunOutputChunk[] {
  let from = Math.max(0, output.length - RUN_OUTPUT_LIMIT);
  let bytes = 0;
  for (let i = output.length - 1; i >= from; i--) {
    bytes += utf8Bytes(output[i]!);
    if (bytes > RUN_OUTPUT_BYTE_BUDGET) {
      from = i + 1;
      break;
    }
  }
  return from === 0 ? output : output.slice(from);
}

const trimEvents = (events: RunEvent[]) => (events.length > RUN_EVENT_LIMIT ? events.slice(-RUN_EVENT_LIMIT) : events);

/**
 * Appends one list's new rows after `last`; rows at or before it are
 * already shown. Null when a row is missing before the new ones.
 */
function appendAfter<T extends { sequence: number }>(kept: T[], last: number, incoming: T[]): T[] | null {
  let added: T[] | null = null;
  for (const row of incoming) {
    if (row.sequence <= last) continue;
    if (row.sequence !== last + 1) return null;
    (added ??= [...kept]).push(row);
    last = row.sequence;
  }
  return added ?? kept;
}

/**
 * The live rows of `run` after `update`: its new rows appended, in order and
 * each once, and those the snapshot's run now holds dropped. "gap" when the
 * update left its rows out or rows are missing before them: the snapshot is
 * read then.
 */
export function appendRows(run: AgentRun, live: LiveRows | undefined, update: RunUpdate): LiveRows | "gap" {
  if (!update.output || !update.events) return "gap";
  const shownOutput = lastSequence(run.output);
  const shownEvents = lastSequence(run.events);
  const keptOutput = live ? live.output.filter((chunk) => chunk.sequence > shownOutput) : [];
  const keptEvents = live ? live.events.filter((event) => event.sequence > shownEvents) : [];
  const output = appendAfter(keptOutput, Math.max(shownOutput, lastSequence(keptOutput)), update.output);
  const events = appendAfter(keptEvents, Math.max(shownEvents, lastSequence(keptEvents)), update.events);
  if (!output || !events) return "gap";
  const unchanged = output === keptOutput && events === keptEvents;
  if (live && unchanged && keptOutput.length === live.output.length && keptEvents.length === live.events.length) return live;
  return { output: trimOutput(output), events: trimEvents(events) };
}

/** The run with its live rows after its own, within the store's bounds. */
export function withRows(run: AgentRun, live: LiveRows | undefined): AgentRun {
  if (!live) return run;
  const shownOutput = lastSequence(run.output);
  const shownEvents = lastSequence(run.events);
  const output = live.output.filter((chunk) => chunk.sequence > shownOutput);
  const events = live.events.filter((event) => event.sequence > shownEvents);
  if (!output.length && !events.length) return run;
  return {
    ...run,
    output: output.length ? trimOutput([...run.output, ...output]) : run.output,
    events: events.length ? trimEvents([...(run.events ?? []), ...events]) : run.events,
  };
}
