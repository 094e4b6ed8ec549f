// The window's theme and UI scale, applied to the document and kept in this
// window's storage. The scale goes through the scale command; where the
// window cannot zoom itself (a browser tab), the page is scaled instead and
// the command's refusal is shown.

import { desktopShellApi } from "./api";
import { toasts } from "../base/toasts.svelte";
import { applyTheme, readChoice, readScale, resolveTheme, SCALE_KEY, THEME_KEY, type ThemeChoice, type ThemeName } from "./theme";
import { inNativeWindow } from "../transport/bridge";

/** What an Appearance works with; each defaults to the window's own. */
export interface AppearanceOptions {
  shell?: typeof desktopShellApi;
  inNativeWindow?: typeof inNativeWindow;
}

export class Appearance {
  private readonly shell: typeof desktopShellApi;
  private readonly inNativeWindow: typeof inNativeWindow;

  choice = $state<ThemeChoice>(readChoice(localStorage.getItem(THEME_KEY)));
  systemDark = $state(window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? true);
  scale = $state(readScale(localStorage.getItem(SCALE_KEY)));
  theme = $derived<ThemeName>(resolveTheme(this.choice, this.systemDark));

  constructor(options: AppearanceOptions = {}) {
    this.shell = options.shell ?? desktopShellApi;
    this.inNativeWindow = options.inNativeWindow ?? inNativeWindow;
  }

  start(): void {
    window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener("change", (event) => {
      this.systemDark = event.matches;
      this.apply();
    });
    this.apply();
    if (this.scale !== 1) void this.setScale(this.scale, false);
  }

  apply(): void {
    applyTheme(document.documentElement, this.theme);
  }

  setChoice(choice: ThemeChoice): void {
    this.choice = choice;
    localStorage.setItem(THEME_KEY, choice);
    this.apply();
  }

  async setScale(factor: number, announce = true): Promise<boolean> {
    try {
      await this.shell.setUiScale(factor);
      document.documentElement.style.removeProperty("zoom");
    } catch (error) {
      if (this.inNativeWindow()) {
        if (announce) toasts.failure("The interface could not be scaled", error);
        return false;
      }
      // A browser tab is not a window of the application: the page scales itself.
      document.documentElement.style.setProperty("zoom", String(factor));
    }
    this.scale = factor;
    localStorage.setItem(SCALE_KEY, String(factor));
    return true;
  }
}

export const appearance = new Appearance();
