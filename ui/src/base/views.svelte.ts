// Where the window finds the views that features offer: the global pages,
// the kinds of workspace tab, the status bar's entries and the components
// that stay mounted for the whole window (shortcuts, dialogs). Each domain
// registers its own from main.ts, as with the palette's actions, with a
// loader rather than the component: a view's code and the libraries it needs
// are fetched the first time it is shown, so the first screen loads only
// what it shows.

import type { Component } from "svelte";
import type { GlyphName } from "./Glyph.svelte";
import type { Page } from "./navigation.svelte";

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- each view declares its own props
export type ViewModule = { default: Component<any> };
export type ViewLoader = () => Promise<ViewModule>;

/** A tab as the workspace stores it; each kind reads the members of its own tabs. */
export interface StoredTab {
  type: string;
  id: string;
  name: string;
  [member: string]: unknown;
}

export interface TabKind<Tab extends StoredTab = StoredTab> {
  /** The stored type of the tab, or for a result tab the kind of what it refers to. */
  kind: string;
  icon: GlyphName;
  /** The tab's title on its button; the stored name when absent. */
  title?: (tab: Tab) => string;
  load: ViewLoader;
  props: (tab: Tab) => Record<string, unknown>;
  /** The view shows one item for its life: a tab that names another item mounts it afresh. */
  keyed?: boolean;
  /**
   * What the kind's first view would otherwise wait for, fetched ahead (with
   * the view's own code) in idle time once the workspace screen is shown.
   */
  prefetch?: () => Promise<unknown>;
}

export interface PageView {
  page: Page;
  /** The page's name in the rail, the palette and the window's title. */
  label: string;
  /** Pages stand in the rail in ascending order. */
  order: number;
  shortcut?: string;
  load: ViewLoader;
}

export interface StatusEntry {
  id: string;
  /** Entries stand in ascending order, those at the end after the bar's gap. */
  order: number;
  end?: boolean;
  /** Fetched once the first screen is drawn: the first screen does without it. */
  afterFirstScreen?: boolean;
  load: ViewLoader;
}

/** A component mounted for the whole life of the window (keyboard shortcuts, a dialog it opens). */
export interface WindowPart {
  id: string;
  load: ViewLoader;
}

export class Registry<Entry> {
  entries = $state<Entry[]>([]);

  /** Adds an entry; returns its removal. */
  register(entry: Entry): () => void {
    this.entries = [...this.entries, entry];
    return () => {
      this.entries = this.entries.filter((candidate) => candidate !== entry);
    };
  }
}

export class TabKinds extends Registry<TabKind> {
  /** The kind of a stored tab: its type, or for a result tab what it refers to. */
  kindOf(tab: StoredTab): string {
    if (tab.type !== "result") return tab.type;
    const reference = tab.reference as { kind?: unknown } | undefined;
    return typeof reference?.kind === "string" ? reference.kind : "result";
  }

  /** A result tab showing one panel of its item (`panel`) takes the kind "<kind>:<panel>" when one is registered. */
  of(tab: StoredTab): TabKind | undefined {
    const kind = this.kindOf(tab);
    const panel = tab.type === "result" && typeof tab.panel === "string" ? tab.panel : null;
    const find = (name: string) => this.entries.find((entry) => entry.kind === name);
    return (panel ? find(`${kind}:${panel}`) : undefined) ?? find(kind);
  }

  // The workspace hands each kind only the tabs of that kind, so a kind may
  // read its tabs by their own, narrower type.
  add<Tab extends StoredTab>(kind: TabKind<Tab>): () => void {
    return this.register(kind as unknown as TabKind);
  }
}

export class PageViews extends Registry<PageView> {
  /** The pages in the rail's order. */
  inOrder = $derived([...this.entries].sort((a, b) => a.order - b.order));
}

export const pageViews = new PageViews();
export const tabKinds = new TabKinds();
export const statusEntries = new Registry<StatusEntry>();
export const windowParts = new Registry<WindowPart>();

// One fetch per view for the window's life: a view shown again renders at once.
const loaded = new Map<ViewLoader, ViewModule>();
const loading = new Map<ViewLoader, Promise<ViewModule>>();

/** The view's module when it has been fetched already. */
export function loadedView(load: ViewLoader): ViewModule | undefined {
  return loaded.get(load);
}

/**
 * Fetches ahead the views of the tab kinds that ask for it, and what they
 * name. A failure is left to the view's own fetch, which reports it.
 */
export function prefetchTabViews(kinds: readonly TabKind[] = tabKinds.entries): void {
  for (const kind of kinds) if (kind.prefetch) void Promise.all([loadView(kind.load), kind.prefetch()]).catch(() => {});
}

/** Fetches a view's module once; a failed fetch is tried again on the next call. */
export function loadView(load: ViewLoader): Promise<ViewModule> {
  let pending = loading.get(load);
  if (!pending) {
    pending = load().then(
      (module) => {
        loaded.set(load, module);
        return module;
      },
      (error: unknown) => {
        loading.delete(load);
        throw error;
      },
    );
    loading.set(load, pending);
  }
  return pending;
}
