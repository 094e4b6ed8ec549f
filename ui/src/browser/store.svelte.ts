// The browser views of this window: each browser tab has one native view,
// named by the tab's id, made when the tab is first shown and destroyed when
// the tab is gone from every workspace (whether it was in front or not), once
// its last placement is answered. The views' states come from the commands'
// replies and from the view state event.

import { tick } from "svelte";
import { attempt, type Attempt } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { threads, type ThreadsStore } from "../threads/store.svelte";
import { onEvent } from "../transport/bridge";
import { CommandFailure, errorText } from "../transport/errors";
import { BROWSER_VIEW_STATE_EVENT, browserApi, designContextApi, type BrowserViewState, type ViewAction, type ViewBounds } from "./api";
import type { BoundsSender } from "./bounds";

/** A refusal of the address field: the command's words and its code. */
export interface AddressRefusal {
  code: string | undefined;
  message: string;
}

// What each refusal of the URL policy means for the address typed.
const POLICY_HINTS: Record<string, string> = {
  invalid_url: "Type an http or https address with a host name, or about:blank.",
  disallowed_url: "Only http and https addresses without a user name or password, of at most 2048 characters, open here.",
};

export function refusalHint(code: string | undefined): string | null {
  return code ? (POLICY_HINTS[code] ?? null) : null;
}

/** What the browser views work with; each defaults to the window's own. */
export interface BrowserViewsOptions {
  document?: DocumentStore;
  threads?: ThreadsStore;
  onEvent?: typeof onEvent;
  api?: typeof browserApi;
}

export class BrowserViews {
  private readonly document: DocumentStore;
  private readonly threads: ThreadsStore;
  private readonly onEvent: typeof onEvent;
  private readonly api: typeof browserApi;

  states = $state.raw<Record<string, BrowserViewState>>({});
  refusals = $state.raw<Record<string, AddressRefusal | null>>({});
  private made = new Set<string>();
  private making = new Map<string, Promise<boolean>>();
  // The sender that last placed each view, kept until the view is destroyed.
  private placers = new Map<string, BoundsSender>();
  private stopListening: (() => void) | null = null;
  private readonly stopEffects: () => void;

  constructor(options: BrowserViewsOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.threads = options.threads ?? threads;
    this.onEvent = options.onEvent ?? onEvent;
    this.api = options.api ?? browserApi;
    // Every change of the tabs may have closed one; the closing tab's last
    // placement has gone out by the time the change is on screen. Made here,
    // outside every component, so that no component's end ends it.
    this.stopEffects = $effect.root(() => {
      $effect(() => {
        const open = new Set(this.document.workspaces.flatMap((workspace) => workspace.tabs.map((tab) => tab.id)));
        if ([...this.made].some((id) => !open.has(id))) void tick().then(() => this.forgetClosedTabs());
      });
    });
  }

  /** Stops following the tabs and the views' events; for a store that is thrown away. */
  destroy(): void {
    this.stopEffects();
    this.stopListening?.();
    this.stopListening = null;
  }

  private listen(): void {
    if (this.stopListening) return;
    this.stopListening = this.onEvent(
      BROWSER_VIEW_STATE_EVENT,
      (state) => {
        if (this.made.has(state.id)) this.put(state);
      },
      // The views live in the application's own window, whose events are never cut off.
      null,
    );
  }

  private put(state: BrowserViewState): void {
    this.states = { ...this.states, [state.id]: state };
  }

  private refuse(id: string, error: unknown): void {
    const refusal = { code: error instanceof CommandFailure ? error.code : undefined, message: errorText(error) };
    this.refusals = { ...this.refusals, [id]: refusal };
  }

  private accept(id: string, state: BrowserViewState | null): void {
    if (state) this.put(state);
    if (this.refusals[id]) this.refusals = { ...this.refusals, [id]: null };
  }

  /** Makes the tab's view once; a view this window made before a reload is taken over at the tab's address. */
  ensure(id: string, url: string): Promise<boolean> {
    this.listen();
    if (this.made.has(id)) return Promise.resolve(true);
    let making = this.making.get(id);
    if (!making) {
      making = (async () => {
        try {
          this.accept(id, await this.api.create(id, url));
          this.made.add(id);
          return true;
        } catch (error) {
          if (error instanceof CommandFailure && error.code === "browser_id_conflict") {
            this.made.add(id);
            return this.navigate(id, url);
          }
          this.refuse(id, error);
          return false;
        } finally {
          this.making.delete(id);
        }
      })();
      this.making.set(id, making);
    }
    return making;
  }

  async navigate(id: string, url: string): Promise<boolean> {
    try {
      this.accept(id, await this.api.navigate(id, url));
      return true;
    } catch (error) {
      this.refuse(id, error);
      return false;
    }
  }

  async action(id: string, action: ViewAction): Promise<void> {
    await attempt("The page could not be changed", async () => this.accept(id, await this.api.action(id, action)));
  }

  async setDesignMode(id: string, enabled: boolean): Promise<void> {
    await attempt(enabled ? "Design mode could not start" : "Design mode could not end", async () =>
      this.accept(id, await this.api.setDesignMode(id, enabled)),
    );
  }

  async clearSelection(id: string): Promise<void> {
    await attempt("The selection could not be cleared", async () => this.accept(id, await this.api.clearSelection(id)));
  }

  /** Places the tab's view; a refusal is a toast, and the sender is told of it. */
  async setBounds(id: string, bounds: ViewBounds): Promise<null> {
    // The sender is told of a refusal too: it rethrows, so `attempt`'s value would not do.
    try {
      return await this.api.setBounds(id, bounds);
    } catch (error) {
      toasts.failure("The browser view could not be placed", error);
      throw error;
    }
  }

  /**
   * Sends a picked element to a run (as a reply with its picture) or to a
   * thread (as a message, after which the thread is read again).
   */
  sendDesignContext(target: { kind: "run" | "thread"; id: string }, message: string, screenshotDataUrl: string): Promise<Attempt<void>> {
    return attempt("The element could not be sent", async () => {
      if (target.kind === "run") {
        await this.document.showAnswer(() => designContextApi.replyToRun(target.id, message, screenshotDataUrl));
      } else {
        await designContextApi.sendToThread(target.id, message);
        void this.threads.refresh(target.id);
      }
    });
  }

  /** The tab's view is placed by this sender now. */
  placedBy(id: string, sender: BoundsSender): void {
    this.placers.set(id, sender);
  }

  /** Destroys the views whose tabs no longer exist in any workspace. */
  async forgetClosedTabs(): Promise<void> {
    const open = new Set(this.document.workspaces.flatMap((workspace) => workspace.tabs.map((tab) => tab.id)));
    for (const id of [...this.made]) {
      if (open.has(id)) continue;
      this.made.delete(id);
      const states = { ...this.states };
      delete states[id];
      this.states = states;
      const placer = this.placers.get(id);
      this.placers.delete(id);
      await attempt("A closed tab's browser view could not be destroyed", async () => {
        await placer?.settled();
        await this.api.destroy(id);
      });
    }
  }
}

export const browserViews = new BrowserViews();
