// The stored runtime preferences as the settings forms change them: each
// form sends its own sections over the document the snapshot holds, since
// the update command takes the whole document at once.

import { attempt, settle, type Attempt } from "../base/attempt";
import type { DesktopSnapshot } from "../document/api";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import type { LocalModelProvider, UsageLimitDisplayMode } from "../transport/wire.generated";
import { preferencesApi, preferencesRequest, type RuntimePreferences } from "./api";
import { resourceFigures, type ResourceFigures } from "./resources";

/** What a PreferencesStore works with; each defaults to the window's own. */
export interface PreferencesStoreOptions {
  document?: DocumentStore;
  api?: typeof preferencesApi;
}

export class PreferencesStore {
  private readonly document: DocumentStore;
  private readonly api: typeof preferencesApi;

  /** The document as stored (the snapshot's effective preferences), or null before the first snapshot. */
  stored = $derived.by(() => (this.document.snapshot ? preferencesRequest(this.document.snapshot.preferences) : null));
  /** Which readings of the agents' resources the user chose to see. */
  resourceFigures = $derived.by((): ResourceFigures => resourceFigures(this.document.snapshot?.preferences));
  /** Whether usage windows show the share used or the share remaining; anything but "used" is the default. */
  usageDisplayMode = $derived.by((): UsageLimitDisplayMode => (this.document.snapshot?.preferences.usageLimits?.displayMode === "used" ? "used" : "remaining"));
  /** The local model providers as stored. */
  modelProviders = $derived.by((): LocalModelProvider[] => this.document.snapshot?.preferences.modelProviders ?? []);

  constructor(options: PreferencesStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? preferencesApi;
  }

  /** Saves `sections` over the stored document; answers the refusal's text, or null once saved. */
  async saveSections(sections: Partial<RuntimePreferences>): Promise<string | null> {
    const stored = this.stored;
    if (!stored) return "The settings have not been read yet.";
    const saved = await settle(() => this.document.showAnswer(() => this.api.update({ ...stored, ...sections })));
    return saved.ok ? null : saved.error;
  }

  /** Saves the whole document; a refusal is a toast with the back end's words. */
  save(request: RuntimePreferences): Promise<Attempt<DesktopSnapshot>> {
    return attempt("The settings could not be saved", () => this.document.showAnswer(() => this.api.update(request)));
  }
}

export const preferences = new PreferencesStore();
