// The command palette's actions: every screen registers what it offers, and
// the palette (Ctrl+K) lists and runs them. Shortcuts are shown beside them.

import { withoutIsolates } from "./visible_text";

export interface PaletteAction {
  id: string;
  /** A name from outside in it is set with `isolatedName`, so that it cannot reorder the words around it. */
  title: string;
  group: string;
  shortcut?: string;
  /** Further words it is found by, which the palette does not show (a settings section by what it holds). */
  keywords?: string;
  /** Listed only once the query has a word: one of many alike (every stored task) that would crowd out the rest. */
  searchedOnly?: boolean;
  /** Its answer, when it is a promise, is awaited and a failure shown under the action's title. */
  run: () => unknown;
}

export class Palette {
  #open = $state(false);
  get open() {
    return this.#open;
  }
  show(open: boolean): void {
    this.#open = open;
  }
  private sources = $state<Map<symbol, () => PaletteAction[]>>(new Map());

  /** Registers a source of actions (read when the palette opens); returns the unregister. */
  register(source: () => PaletteAction[]): () => void {
    const key = Symbol();
    this.sources = new Map(this.sources).set(key, source);
    return () => {
      const next = new Map(this.sources);
      next.delete(key);
      this.sources = next;
    };
  }

  actions(): PaletteAction[] {
    return [...this.sources.values()].flatMap((source) => source());
  }
}

export const palette = new Palette();

/** Actions whose title, group or keywords hold every word of the query, best first. */
export function filterActions(actions: PaletteAction[], query: string): PaletteAction[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return actions.filter((action) => !action.searchedOnly);
  const scored: { action: PaletteAction; score: number }[] = [];
  for (const action of actions) {
    const title = withoutIsolates(action.title).toLowerCase();
    const text = `${title} ${action.group.toLowerCase()} ${action.keywords?.toLowerCase() ?? ""}`;
    if (!words.every((word) => text.includes(word))) continue;
    const score = (title.startsWith(words[0]!) ? 0 : 1) + (title.includes(words.join(" ")) ? 0 : 1);
    scored.push({ action, score });
  }
  return scored.sort((a, b) => a.score - b.score).map((entry) => entry.action);
}
