// The history's loaded events, newest first, as pages arrive: appended in
// place, with the kinds seen and the events of the chosen kind kept up as
// each page comes, so that a page costs its own size however many came before.

import type { TimelineEvent } from "./api";

export class LoadedEvents {
  private all: TimelineEvent[] = [];
  private matching: TimelineEvent[] = [];
  private kind = "";
  private kindsSeen = new Set<string>();
  private kindList: string[] = [];

  /** Forgets every page. */
  clear(): void {
    this.all = [];
    this.matching = [];
    this.kindsSeen.clear();
    this.kindList = [];
  }

  /** Adds an older page, given newest first. */
  append(page: readonly TimelineEvent[]): void {
    let newKind = false;
    for (const event of page) {
      this.all.push(event);
      if (this.kind && event.type === this.kind) this.matching.push(event);
      if (!this.kindsSeen.has(event.type)) {
        this.kindsSeen.add(event.type);
        newKind = true;
      }
    }
    if (newKind) this.kindList = [...this.kindsSeen].sort();
  }

  /** Narrows what `shown` gives to one kind ("" for all). */
  narrow(kind: string): void {
    if (kind === this.kind) return;
    this.kind = kind;
    this.matching = kind ? this.all.filter((event) => event.type === kind) : [];
  }

  get loaded(): number {
    return this.all.length;
  }

  /** The events of the chosen kind, or all. */
  get shown(): readonly TimelineEvent[] {
    return this.kind ? this.matching : this.all;
  }

  /** The kinds among the loaded events, sorted. */
  get kinds(): readonly string[] {
    return this.kindList;
  }
}
