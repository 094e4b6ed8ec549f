// A settings form over sections of the stored preferences: rows read from
// the stored document, checked into the sections' values, then saved over
// the document. The form stays as typed when a check or the save fails.

import { toasts } from "../base/toasts.svelte";
import type { RuntimePreferences } from "./api";
import { preferences } from "./store.svelte";

export type Built = { sections: Partial<RuntimePreferences> } | { problems: string[] };

export class SectionForm<Row> {
  rows = $state<Row[] | null>(null);
  problems = $state<string[]>([]);
  error = $state<string | null>(null);
  saving = $state(false);

  constructor(
    private readonly read: (stored: RuntimePreferences | null) => Row[],
    private readonly build: (rows: Row[]) => Built,
    private readonly savedText: string,
  ) {}

  /** Fills the form from the stored document once it has been read. */
  follow(): void {
    if (preferences.stored && !this.rows) this.reset();
  }

  reset(): void {
    this.rows = this.read(preferences.stored);
    this.problems = [];
    this.error = null;
  }

  /** The form's submit handler. */
  submit = (event: SubmitEvent): void => {
    event.preventDefault();
    void this.save();
  };

  async save(): Promise<void> {
    if (!this.rows) return;
    const built = this.build($state.snapshot(this.rows) as Row[]);
    this.error = null;
    if ("problems" in built) {
      this.problems = built.problems;
      return;
    }
    this.problems = [];
    this.saving = true;
    this.error = await preferences.saveSections(built.sections);
    this.saving = false;
    if (!this.error) {
      this.reset();
      toasts.info(this.savedText);
    }
  }
}
