// The rows a run in view shows: its output chunks and events, read from the
// back end in pages after a sequence and followed by its monitor's updates
// ("quillmarrow://agent-run-update"). Rows are numbered per run without
// gaps, so whatever order pages and updates arrive in, merging by sequence
// keeps each row once and in order, and a missing row is noticed: the rows
// after it wait, unshown, until a read after the last known row fills it.

import { RUN_SEQUENCE } from "../base/ordering_keys";
import type { PageAgentRun, RunEvent, RunOutputChunk, RunRowsPage, RunUpdate } from "./api";

/** The payload of "quillmarrow://agent-run-update": its rows are null when they were left out (then they are read). */
export type { RunUpdate };

/**
 * A run's rows as this page holds them. Every stored row up to `outputKnown`
 * (`eventsKnown`) is held or was let go as too old; rows held beyond that
 * came after a missing one.
 */
export interface HeldRows {
  output: RunOutputChunk[];
  events: RunEvent[];
  outputKnown: number;
  eventsKnown: number;
}

// What a run in view keeps: the newest rows, as the back end's whole
// snapshot would hold them.
export const RUN_OUTPUT_LIMIT = 300;
export const RUN_OUTPUT_BYTE_BUDGET = 4 * 1024 * 1024;
export const RUN_EVENT_LIMIT = 500;

type Sequenced = { sequence: number };

const lastSequence = (rows: readonly Sequenced[] | undefined) => rows?.at(-1)?.sequence ?? RUN_SEQUENCE.none;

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

/** The newest chunks within both of the bounds. */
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

/** The first index whose row comes after `sequence`. */
function indexAfter(rows: readonly Sequenced[], sequence: number): number {
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (!RUN_SEQUENCE.after(rows[middle]!.sequence, sequence)) low = middle + 1;
    else high = middle;
  }
  return low;
}

/** `kept` with the rows of `incoming` it lacks, in sequence order; `kept` itself when it lacks none. */
function merge<T extends Sequenced>(kept: T[], incoming: readonly T[]): T[] {
  let merged = kept;
  for (const row of incoming) {
    if (RUN_SEQUENCE.after(row.sequence, lastSequence(merged))) {
      if (merged === kept) merged = [...kept];
      merged.push(row);
      continue;
    }
    const at = indexAfter(merged, row.sequence);
    if (at > 0 && merged[at - 1]!.sequence === row.sequence) continue;
    if (merged === kept) merged = [...kept];
    merged.splice(at, 0, row);
  }
  return merged;
}

/** `known` moved over the held rows that follow it without a gap. */
function extendKnown(rows: readonly Sequenced[], known: number): number {
  for (let i = indexAfter(rows, known); i < rows.length && rows[i]!.sequence === RUN_SEQUENCE.next(known); i++) known = RUN_SEQUENCE.next(known);
  return known;
}

function held(output: RunOutputChunk[], events: RunEvent[], outputKnown: number, eventsKnown: number): HeldRows {
  return {
    output: trimOutput(output),
    events: trimEvents(events),
    outputKnown: extendKnown(output, outputKnown),
    eventsKnown: extendKnown(events, eventsKnown),
  };
}

/**
 * What a run begins with when a view shows it. The document's run holds no
 * rows: they are read from just before the newest ones the view keeps.
 */
export function startRows(run: PageAgentRun | undefined): HeldRows {
  if (!run) return held([], [], 0, 0);
  return held([], [], Math.max(0, run.storedRows.lastOutputSequence - RUN_OUTPUT_LIMIT), Math.max(0, run.storedRows.lastEventSequence - RUN_EVENT_LIMIT));
}

/** The rows with an update's; unchanged when the update left its rows out (they are read then). */
export function takeUpdate(rows: HeldRows, update: RunUpdate): HeldRows {
  if (!update.output || !update.events) return rows;
  const output = merge(rows.output, update.output);
  const events = merge(rows.events, update.events);
  if (output === rows.output && events === rows.events) return rows;
  return held(output, events, rows.outputKnown, rows.eventsKnown);
}

/**
 * The rows with a page read after `rows`' known sequences. Every stored row
 * up to a page's last is in it; when the page is the last one, a held row
 * that was already held when it was asked for and is still not reached
 * was never stored, and is not waited for any longer.
 */
export function takePage(rows: HeldRows, page: RunRowsPage, heldWhenAsked: { output: number; events: number }): HeldRows {
  const output = merge(rows.output, page.output);
  const events = merge(rows.events, page.events);
  let outputKnown = Math.max(rows.outputKnown, lastSequence(page.output));
  let eventsKnown = Math.max(rows.eventsKnown, lastSequence(page.events));
  if (!page.more) {
    outputKnown = Math.max(outputKnown, lastAtMost(output, heldWhenAsked.output));
    eventsKnown = Math.max(eventsKnown, lastAtMost(events, heldWhenAsked.events));
  }
  return held(output, events, outputKnown, eventsKnown);
}

function lastAtMost(rows: readonly Sequenced[], sequence: number): number {
  const at = indexAfter(rows, sequence);
  return at > 0 ? rows[at - 1]!.sequence : 0;
}

/** Whether rows are held after a missing one. */
export function missing(rows: HeldRows): boolean {
  return RUN_SEQUENCE.after(lastSequence(rows.output), rows.outputKnown) || RUN_SEQUENCE.after(lastSequence(rows.events), rows.eventsKnown);
}

/** The rows a view shows: those without a missing row before them. */
export function shownRows(rows: HeldRows): { output: RunOutputChunk[]; events: RunEvent[] } {
  const upTo = <T extends Sequenced>(list: T[], known: number) =>
    RUN_SEQUENCE.after(lastSequence(list), known) ? list.slice(0, indexAfter(list, known)) : list;
  return { output: upTo(rows.output, rows.outputKnown), events: upTo(rows.events, rows.eventsKnown) };
}

/** The highest sequence held of each list, beyond the known ones or not. */
export const heldUpTo = (rows: HeldRows) => ({ output: lastSequence(rows.output), events: lastSequence(rows.events) });
