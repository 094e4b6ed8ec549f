// The desktop snapshot holds every run with its newest output and events, so a
// reply can weigh hundreds of megabytes while a command changes one run. The
// reader (a worker) sends the window only the tasks and runs that differ from
// the last snapshot it sent, and marks the others as kept; the window puts its
// own objects back in their places. Output chunks and events are rows that
// are never edited, only added and trimmed from the front, so a list is the
// same while its length and its first and last ids are.

/** Stands for a task or run the window already holds, by id. */
export interface Kept {
  kept: string;
}

interface Identified {
  id: string;
}

type Row = Record<string, unknown>;

/** A reply that carries the desktop snapshot: its tasks are sent apart. */
export function isSnapshotReply(value: unknown): value is Row & { tasks: Row[] } {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const record = value as Row;
  return Array.isArray(record.tasks) && Array.isArray(record.workspaces) && "terminalProfiles" in record;
}

function isKept(value: unknown): value is Kept {
  return typeof value === "object" && value !== null && typeof (value as Kept).kept === "string" && !("id" in value);
}

function listKey(list: unknown): string {
  if (!Array.isArray(list)) return JSON.stringify(list ?? null);
  const first = list[0] as Identified | undefined;
  const last = list[list.length - 1] as Identified | undefined;
  return `${list.length}:${first?.id ?? ""}:${last?.id ?? ""}`;
}

function textBytes(list: unknown): number {
  if (!Array.isArray(list)) return 0;
  let bytes = 0;
  for (const item of list as Row[]) bytes += 160 + (typeof item.text === "string" ? item.text.length : 0);
  return bytes;
}

/** About how much a run weighs as sent whole. */
function runBytes(run: Row): number {
  return 600 + textBytes(run.output) + textBytes(run.events);
}

/** About how much a task as sent weighs, its kept runs at a name's size. */
export function taskBytes(task: Row): number {
  let bytes = 400;
  if (Array.isArray(task.runs)) for (const run of task.runs as Row[]) bytes += isKept(run) ? 40 : runBytes(run);
  return bytes;
}

/** One task as the window receives it, and about how much it weighs. */
export interface EncodedTask {
  task: Row | Kept;
  bytes: number;
}

/** The reader's side: remembers what the window holds, by the keys of the last snapshot sent. */
export class SnapshotEncoder {
  private tasks = new Map<string, string>();
  private runs = new Map<string, string>();

  /** Encodes every task of a snapshot reply and takes it as what the window holds next. */
  encode(tasks: Row[]): EncodedTask[] {
    const nextTasks = new Map<string, string>();
    const nextRuns = new Map<string, string>();
    const encoded = tasks.map((task): EncodedTask => {
      const { runs, ...fields } = task;
      const runList = Array.isArray(runs) ? (runs as Row[]) : [];
      let bytes = 400;
      const runKeys = runList.map((run) => {
        const { output, events, ...rest } = run;
        bytes += runBytes(run);
        const key = `${JSON.stringify(rest)}|${listKey(output)}|${listKey(events)}`;
        nextRuns.set(String(run.id), key);
        return key;
      });
      const taskKey = `${JSON.stringify(fields)}|${Array.isArray(runs) ? runKeys.join("|") : JSON.stringify(runs ?? null)}`;
      const id = String(task.id);
      nextTasks.set(id, taskKey);
      if (this.tasks.get(id) === taskKey) return { task: { kept: id }, bytes: 40 };
      if (!Array.isArray(runs)) return { task, bytes };
      let sent = 400;
      const sentRuns = runList.map((run, index) => {
        const runId = String(run.id);
        if (this.runs.get(runId) === runKeys[index]) return { kept: runId };
        sent += runBytes(run);
        return run;
      });
      return { task: { ...task, runs: sentRuns }, bytes: Math.min(bytes, sent) };
    });
    this.tasks = nextTasks;
    this.runs = nextRuns;
    return encoded;
  }

  /** Forgets what the window holds: the next snapshot is sent whole. */
  reset(): void {
    this.tasks.clear();
    this.runs.clear();
  }
}

/** The window's side: puts kept tasks and runs back from the last snapshot. */
export class SnapshotDecoder {
  private tasks = new Map<string, Row>();
  private runs = new Map<string, Row>();

  /** The snapshot's tasks with the window's own objects for the kept ones; throws when one is unknown. */
  decode(tasks: (Row | Kept)[]): Row[] {
    const restored = tasks.map((task) => {
      if (isKept(task)) return this.known(this.tasks, task.kept);
      const runs = task.runs;
      if (!Array.isArray(runs)) return task;
      return { ...task, runs: runs.map((run: Row | Kept) => (isKept(run) ? this.known(this.runs, run.kept) : run)) };
    });
    this.tasks = new Map(restored.map((task) => [String(task.id), task]));
    this.runs = new Map();
    for (const task of restored) if (Array.isArray(task.runs)) for (const run of task.runs as Row[]) this.runs.set(String(run.id), run);
    return restored;
  }

  reset(): void {
    this.tasks.clear();
    this.runs.clear();
  }

  private known(from: Map<string, Row>, id: string): Row {
    const found = from.get(id);
    if (!found) throw new Error(`the reply names ${id}, which the window does not hold`);
    return found;
  }
}

/**
 * The window's memory of the snapshot replies the bridge numbered for its
 * reader. The bridge leaves out of a reply the runs that the reply the call
 * named as its base held byte for byte the same, and of a run that changed
 * the output and event rows that base held; the window puts its own
 * objects back. A base stays held while a call that named it is on its way;
 * otherwise only the newest reply is held (as references to the runs the
 * window shows anyway).
 */
export class HeldSnapshots {
  private held = new Map<number, Map<string, Row>>();
  // The newest reply's tasks, whose objects a later reply reuses while a
  // task and its runs read the same (so the window redraws only what changed).
  private tasks = new Map<string, Row>();
  private pinned = new Map<number, number>();
  private newest: number | undefined;

  /** The reply a call starting now can name as its base (held until `settle`). */
  base(): number | undefined {
    if (this.newest !== undefined) this.pinned.set(this.newest, (this.pinned.get(this.newest) ?? 0) + 1);
    return this.newest;
  }

  /**
   * Restores the runs left out of `value` (a reply written against `base`)
   * and holds it as `generation`. Throws when the reply names a run the
   * reader does not hold; everything is then forgotten, so that the next
   * replies come whole.
   */
  restore(value: unknown, generation: number | undefined, base: number | undefined): void {
    if (base !== undefined) {
      const runs = this.held.get(base);
      try {
        if (!runs || !isSnapshotReply(value)) throw new Error(`the reply was written against ${base}, which the reader does not hold`);
        for (const task of value.tasks) {
          if (!Array.isArray(task.runs)) continue;
          task.runs = (task.runs as (Row | Kept)[]).map((run) => {
            if (!isKept(run)) return keptRows(run, runs.get(String(run.id)));
            const found = runs.get(run.kept);
            if (!found) throw new Error(`the reply names run ${run.kept}, which the reader does not hold`);
            return found;
          });
        }
      } catch (error) {
        this.forget();
        throw error;
      }
    }
    if (generation === undefined || !isSnapshotReply(value)) return;
    value.tasks = value.tasks.map((task) => {
      const before = this.tasks.get(String(task.id));
      return before && sameTask(before, task) ? before : task;
    });
    if (this.newest === undefined || generation > this.newest) this.tasks = new Map(value.tasks.map((task) => [String(task.id), task]));
    const runs = new Map<string, Row>();
    for (const task of value.tasks) if (Array.isArray(task.runs)) for (const run of task.runs as Row[]) runs.set(String(run.id), run);
    this.held.set(generation, runs);
    if (this.newest === undefined || generation > this.newest) this.newest = generation;
    this.prune();
  }

  /** A call that named `base` has its answer (or none). */
  settle(base: number | undefined): void {
    if (base === undefined) return;
    const count = (this.pinned.get(base) ?? 0) - 1;
    if (count > 0) this.pinned.set(base, count);
    else this.pinned.delete(base);
    this.prune();
  }

  /** Forgets every reply: the next come whole. */
  forget(): void {
    this.held.clear();
    this.tasks.clear();
    this.newest = undefined;
  }

  private prune(): void {
    for (const number of this.held.keys()) if (number !== this.newest && !this.pinned.has(number)) this.held.delete(number);
  }
}

/** Stands for rows of a run's list that the held run has: `count` of them from `from`, then `more`. */
interface KeptItems {
  keptItems: [number, number];
  more: unknown[];
}

function isKeptItems(value: unknown): value is KeptItems {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const { keptItems, more } = value as Partial<KeptItems>;
  return Array.isArray(keptItems) && keptItems.length === 2 && Array.isArray(more);
}

// The run's output and events with the rows the bridge left out put back
// from the held run.
function keptRows(run: Row, before: Row | undefined): Row {
  for (const key of ["output", "events"]) {
    const list = run[key];
    if (!isKeptItems(list)) continue;
    const held = before?.[key];
    const [from, count] = list.keptItems;
    const fits = Number.isSafeInteger(from) && Number.isSafeInteger(count) && from >= 0 && count >= 0;
    if (!Array.isArray(held) || !fits || from + count > held.length)
      throw new Error(`the reply keeps ${key} rows of run ${String(run.id)} that the reader does not hold`);
    run[key] = held.slice(from, from + count).concat(list.more);
  }
  return run;
}

// The same task: its own fields equal and the very same run objects.
function sameTask(before: Row, after: Row): boolean {
  const { runs: beforeRuns, ...beforeFields } = before;
  const { runs: afterRuns, ...afterFields } = after;
  if (!Array.isArray(beforeRuns) || !Array.isArray(afterRuns) || beforeRuns.length !== afterRuns.length) return false;
  for (let i = 0; i < afterRuns.length; i++) if (beforeRuns[i] !== afterRuns[i]) return false;
  return JSON.stringify(beforeFields) === JSON.stringify(afterFields);
}
