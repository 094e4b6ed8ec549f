// The settings' views as the window finds them: the settings page, and an
// available update in the status bar.

import { pageViews, statusEntries } from "../base/views.svelte";

export function registerSettingsViews(): () => void {
  const removals = [
    pageViews.register({ page: "settings", label: "Settings", order: 90, shortcut: "Ctrl+,", load: () => import("./SettingsPage.svelte") }),
    statusEntries.register({ id: "update", order: 10, end: true, load: () => import("./UpdateStatus.svelte") }),
  ];
  return () => removals.forEach((remove) => remove());
}
