// How the stored terminal settings become xterm.js options: font, sizes,
// cursor and colour theme. The stored values are taken as they come (the
// back end checks their types only), so each is bounded or replaced here by
// what xterm.js can draw.

import type { ITheme } from "@xterm/xterm";

/** The stored terminal settings as the snapshot's preferences hold them. */
export interface StoredTerminalSettings {
  cursorBlink?: unknown;
  cursorStyle?: unknown;
  customTheme?: unknown;
  fontFamily?: unknown;
  fontSize?: unknown;
  lineHeight?: unknown;
  scrollback?: unknown;
  themeId?: unknown;
  useWebgl?: unknown;
}

/** What the window itself offers a terminal: its monospace font and its own colours. */
export interface WindowLook {
  mono: string;
  background: string;
  foreground: string;
  selection: string;
}

export interface XtermLook {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  scrollback: number;
  cursorBlink: boolean;
  cursorStyle: "block" | "underline" | "bar";
  theme: ITheme;
}

/** The colour keys of a stored custom theme, as xterm.js names them too. */
export const THEME_COLOURS = [
  "background",
  "foreground",
  "cursor",
  "selectionBackground",
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
] as const;

type Palette = Record<(typeof THEME_COLOURS)[number], string>;

function palette(colours: string): Palette {
  const values = colours.trim().split(/\s+/);
  return Object.fromEntries(THEME_COLOURS.map((key, index) => [key, values[index]!])) as Palette;
}

// In the order of THEME_COLOURS: background, foreground, cursor, selection,
// then the sixteen ANSI colours.
const NAMED_THEMES: Record<string, Palette> = {
  "vscode-dark": palette(`#1e1e1e #cccccc #aeafad #264f78
    #000000 #cd3131 #0dbc79 #e5e510 #2472c8 #bc3fbc #11a8cd #e5e5e5
    #666666 #f14c4c #23d18b #f5f543 #3b8eea #d670d6 #29b8db #e5e5e5`),
  dracula: palette(`#282a36 #f8f8f2 #f8f8f2 #44475a
    #21222c #ff5555 #50fa7b #f1fa8c #bd93f9 #ff79c6 #8be9fd #f8f8f2
    #6272a4 #ff6e6e #69ff94 #ffffa5 #d6acff #ff92df #a4ffff #ffffff`),
  nord: palette(`#2e3440 #d8dee9 #d8dee9 #434c5e
    #3b4252 #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #88c0d0 #e5e9f0
    #4c566a #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #8fbcbb #eceff4`),
  "solarized-dark": palette(`#002b36 #839496 #93a1a1 #073642
    #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5
    #002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3`),
  "high-contrast": palette(`#000000 #ffffff #ffffff #264f78
    #000000 #ff5555 #55ff55 #ffff55 #5c9cff #ff55ff #55ffff #ffffff
    #808080 #ff8080 #80ff80 #ffff80 #80b3ff #ff80ff #80ffff #ffffff`),
};

export const TERMINAL_THEME_IDS = ["quillmarrow", "vscode-dark", "dracula", "nord", "solarized-dark", "high-contrast", "custom"] as const;

function within(value: unknown, low: number, high: number, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.min(high, Math.max(low, value)) : fallback;
}

/** The colours of the chosen theme; the window's own ones for "quillmarrow" and anything unknown. */
export function terminalTheme(settings: StoredTerminalSettings, window: WindowLook): ITheme {
  const themeId = String(settings.themeId);
  if (themeId === "custom" && settings.customTheme && typeof settings.customTheme === "object") {
    const stored = settings.customTheme as Record<string, unknown>;
    const theme: Record<string, string> = {};
    // A colour left empty keeps xterm.js's own for that slot.
    for (const key of THEME_COLOURS) {
      const value = stored[key];
      if (typeof value === "string" && value.trim()) theme[key] = value.trim();
    }
    return theme;
  }
  const named = NAMED_THEMES[themeId];
  if (named) return { ...named };
  return {
    background: window.background,
    foreground: window.foreground,
    cursor: window.foreground,
    selectionBackground: window.selection,
  };
}

/** The lines a terminal keeps above its screen unless the settings say otherwise. */
export const DEFAULT_SCROLLBACK = 5000;

/** The xterm.js options the stored settings ask for. */
export function xtermLook(settings: StoredTerminalSettings, window: WindowLook): XtermLook {
  const family = typeof settings.fontFamily === "string" ? settings.fontFamily.trim() : "";
  const style = String(settings.cursorStyle);
  return {
    fontFamily: family || window.mono || "monospace",
    fontSize: within(settings.fontSize, 6, 48, 13),
    lineHeight: within(settings.lineHeight, 1, 2, 1),
    scrollback: Math.round(within(settings.scrollback, 0, 100_000, DEFAULT_SCROLLBACK)),
    cursorBlink: settings.cursorBlink === true,
    cursorStyle: style === "underline" || style === "bar" ? style : "block",
    theme: terminalTheme(settings, window),
  };
}

/**
 * Whether the view draws with WebGL: in a browser, unless the setting is
 * off; never in the application's own window, whose web view draws without
 * compositing and so shows a WebGL canvas's new frames only when something
 * else on the page is drawn again (a key, a resize), and a terminal's output
 * would stay unseen until then.
 */
export function wantsWebgl(settings: StoredTerminalSettings, inNativeWindow: boolean): boolean {
  return settings.useWebgl !== false && !inNativeWindow;
}

/** The options of `next` that differ from what xterm.js has now; a theme is compared colour by colour. */
export function changedOptions(current: Partial<XtermLook>, next: XtermLook): Partial<XtermLook> {
  const changes: Record<string, unknown> = {};
  for (const key of Object.keys(next) as (keyof XtermLook)[]) {
    const same = key === "theme" ? sameTheme(current.theme ?? {}, next.theme) : current[key] === next[key];
    if (!same) changes[key] = next[key];
  }
  return changes as Partial<XtermLook>;
}

function sameTheme(a: ITheme, b: ITheme): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)] as (keyof ITheme)[]);
  for (const key of keys) if (a[key] !== b[key]) return false;
  return true;
}
