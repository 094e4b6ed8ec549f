// The voice views as the window finds them: the dictation toggle in the status bar.

import { statusEntries } from "../base/views.svelte";

export function registerVoiceViews(): () => void {
  return statusEntries.register({ id: "dictation", order: 20, end: true, afterFirstScreen: true, load: () => import("./DictationToggle.svelte") });
}
