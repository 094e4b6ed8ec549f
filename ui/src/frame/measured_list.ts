// The layout of a virtualised list whose entries have heights of their own:
// each entry's height is measured once it has been in the page and kept by
// its key; entries never shown count as the average of those measured. From
// it come the entries a viewport needs and the offset of any entry, so that
// a view can keep what the reader looks at in place as heights change.

export interface EntryRange {
  first: number;
  last: number; // exclusive
}

export class MeasuredList {
  private keys: string[] = [];
  private heights = new Map<string, number>();
  private measuredTotal = 0;
  /** tops[i] is the offset of entry i; tops[keys.length] the whole height. */
  private tops = new Float64Array(1);
  private stale = true;

  constructor(private readonly guess: number) {}

  get count(): number {
    return this.keys.length;
  }

  /** Replaces the entries; heights of keys still present are kept. */
  setKeys(keys: string[]): void {
    this.keys = keys;
    if (this.heights.size > keys.length * 2 + 64) {
      const present = new Set(keys);
      for (const [key, height] of this.heights)
        if (!present.has(key)) (this.heights.delete(key), (this.measuredTotal -= height));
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
    return this.tops;
  }

  /** The offset of entry `index` from the top of the list (the whole height at `count`). */
  top(index: number): number {
    const tops = this.layout();
    return tops[Math.max(0, Math.min(this.keys.length, index))]!;
  }

  get height(): number {
    return this.top(this.keys.length);
  }

  indexOf(key: string): number {
    return this.keys.indexOf(key);
  }

  keyAt(index: number): string | undefined {
    return this.keys[index];
  }

  /** The entry at `offset` (the last one past the end, 0 when empty). */
  indexAt(offset: number): number {
    const tops = this.layout();
    let low = 0;
    let high = Math.max(0, this.keys.length - 1);
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (tops[middle]! <= offset) low = middle;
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
