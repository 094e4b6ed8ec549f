// The settings sections kept as one stored list (the agents' budgets, the
// model providers): their rows are checked into the list, which is saved as
// the section, or into the problems that keep it from being saved.

import type { RuntimePreferences } from "../preferences/api";
import type { Built } from "../preferences/section_form.svelte";

/** The section `key` holding the list a rows check gave under `field`, or that check's problems. */
export function listSection<F extends string, List>(key: keyof RuntimePreferences, field: F, checked: { problems: string[] } | Record<F, List>): Built {
  if ("problems" in checked) return { problems: checked.problems };
  return { sections: { [key]: (checked as Record<F, List>)[field] } };
}
