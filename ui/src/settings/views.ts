// The settings' views as the window finds them: the settings page, its
// sections in the palette, and an available update in the status bar.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { pageViews, statusEntries } from "../base/views.svelte";
import { SECTION_REQUEST, SETTINGS_SECTIONS } from "./sections";

export function registerSettingsViews(): () => void {
  const removals = [
    pageViews.register({ page: "settings", label: "Settings", order: 90, shortcut: "Ctrl+,", load: () => import("./SettingsPage.svelte") }),
    statusEntries.register({ id: "update", order: 10, end: true, afterFirstScreen: true, load: () => import("./UpdateStatus.svelte") }),
    palette.register(() =>
      SETTINGS_SECTIONS.map((section) => ({
        id: `settings.${section.id}`,
        title: `Settings: ${section.label}`,
        group: "Settings",
        keywords: section.keywords,
        run: () => navigation.ask("settings", `${SECTION_REQUEST}${section.id}`),
      })),
    ),
  ];
  return () => removals.forEach((remove) => remove());
}
