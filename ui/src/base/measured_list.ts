// The layout of a virtualised list whose entries have heights of their own:
// each entry's height is measured once it has been in the page and kept by
// its key; entries never shown count as the average of those measured. From
// it come the entries a viewport needs and the offset of any entry, so that
// a view can keep what the reader looks at in place as heights change.
//
// One entry can be held: while held, a change of heights (a measure, a new
// average) moves the entries before it, never it nor those after it. The
// entries in the page then keep their offsets as their neighbours are
// measured, and the browser has nothing of them to lay out or paint again;
// the estimates' error gathers above, to be laid out once (`rebase`) when
// the first entries come near the viewport.

export interface EntryRange {
  first: number;
  last: number; // exclusive
}

export class MeasuredList {
  private keys: string[] = [];
  private heights = new Map<string, number>();
  private measuredTotal = 0;
  /** tops[i] is the sum of the heights before entry i (tops[keys.length] of all). */
  private tops = new Float64Array(1);
  private stale = true;
  /** Where entry 0 starts: 0 but while a held entry makes up for the estimates' error before it. */
  private base = 0;
  /** The held entry and its offset. */
  private held: { key: string; top: number } | null = null;
  /** Entry positions by key, built when first asked for after `setKeys`. */
  private positions: Map<string, number> | null = null;

  constructor(private readonly guess: number) {}

  get count(): number {
    return this.keys.length;
  }

  /**
   * Replaces the entries; heights of keys still present are kept. Entries
   * added or removed before the held one move it: the list is laid out from
   * the top again and holds nothing.
   */
  setKeys(keys: string[]): void {
    const held = this.held ? this.indexOf(this.held.key) : -1;
    this.keys = keys;
    this.positions = null;
    if (this.held && this.indexOf(this.held.key) !== held) ((this.held = null), (this.base = 0));
    if (this.heights.size > keys.length * 2 + 64) {
      const present = new Set(keys);
      for (const [key, height] of this.heights) if (!present.has(key)) (this.heights.delete(key), (this.measuredTotal -= height));
    }
    this.stale = true;
  }

  /** Records an entry's height; true when it differs from what was counted. */
  measure(key: string, height: number): boolean {
    if (!(height >= 0)) return false;
    const before = this.heights.get(key);
    if (before !== undefined && Math.abs(before - height) < 0.5) return false;
    this.measuredTotal += height - (before ?? 0);
    this.heights.set(key, height);
    this.stale = true;
    return true;
  }

  /** Whether the entry of `key` has been measured. */
  isMeasured(key: string): boolean {
    return this.heights.has(key);
  }

  private estimate(): number {
    return this.heights.size ? this.measuredTotal / this.heights.size : this.guess;
  }

  private layout(): Float64Array {
    if (!this.stale) return this.tops;
    const count = this.keys.length;
    if (this.tops.length !== count + 1) this.tops = new Float64Array(count + 1);
    const estimate = this.estimate();
    let offset = 0;
    for (let index = 0; index < count; index++) {
      this.tops[index] = offset;
      offset += this.heights.get(this.keys[index]!) ?? estimate;
    }
    this.tops[count] = offset;
    this.stale = false;
    const held = this.held ? this.indexOf(this.held.key) : -1;
    if (held >= 0) this.base = this.held!.top - this.tops[held]!;
    return this.tops;
  }

  /** The offset of entry `index` from the top of the list (the whole height at `count`). */
  top(index: number): number {
    const tops = this.layout();
    return this.base + tops[Math.max(0, Math.min(this.keys.length, index))]!;
  }

  /** Holds the entry of `key` where it is now (none when absent). */
  hold(key: string | undefined): void {
    const index = key === undefined ? -1 : this.indexOf(key);
    this.held = index >= 0 ? { key: key!, top: this.top(index) } : null;
  }

  /**
   * Whether the entries from `first` on cannot stay where they are: one would
   * start above the top, or the first one does not start at the top.
   */
  misplaced(first: number): boolean {
    const top = this.top(first);
    return first <= 0 ? Math.abs(top) >= 0.5 : top < 0;
  }

  /** Lays the entries out from the top again: every entry moves by as much, the held one too. */
  rebase(): void {
    this.layout();
    this.base = 0;
    const held = this.held ? this.indexOf(this.held.key) : -1;
    if (held >= 0) this.held!.top = this.tops[held]!;
  }

  get height(): number {
    return this.top(this.keys.length);
  }

  indexOf(key: string): number {
    if (!this.positions) {
      this.positions = new Map();
      for (let index = 0; index < this.keys.length; index++) this.positions.set(this.keys[index]!, index);
    }
    return this.positions.get(key) ?? -1;
  }

  keyAt(index: number): string | undefined {
    return this.keys[index];
  }

  /** The entry at `offset` (the last one past the end, 0 when empty). */
  indexAt(offset: number): number {
    const tops = this.layout();
    const within = offset - this.base;
    let low = 0;
    let high = Math.max(0, this.keys.length - 1);
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (tops[middle]! <= within) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  /** The entries that meet [scrollTop - overscan, scrollTop + viewport + overscan]. */
  range(scrollTop: number, viewport: number, overscan: number): EntryRange {
    const count = this.keys.length;
    if (!count) return { first: 0, last: 0 };
    const first = this.indexAt(Math.max(0, scrollTop - overscan));
    const bottom = scrollTop + Math.max(0, viewport) + overscan;
    return { first, last: Math.min(count, this.indexAt(bottom) + 1) };
  }
}
