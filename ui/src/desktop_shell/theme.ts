// Light and dark themes: one set of CSS variables each. The choice
// ("system", "light" or "dark") is this window's stored preference; the
// exported theme is the active theme's variables in the theme file format.

export type ThemeChoice = "system" | "light" | "dark";
export type ThemeName = "light" | "dark";

export const THEME_KEY = "quillmarrow.theme";
export const SCALE_KEY = "quillmarrow.uiScale";
// The scale command accepts 0.9 to 1.5.
export const UI_SCALES = [0.9, 1, 1.1, 1.25, 1.5] as const;

export const THEMES: Record<ThemeName, Record<string, string>> = {
  dark: {
    "--bg": "#1a1a1a",
    "--bg-raised": "#232323",
    "--bg-sunken": "#141414",
    "--bg-hover": "#2e2e2e",
    "--bg-selected": "#1f3a5c",
    "--fg": "#e6e6e6",
    "--fg-muted": "#a3a3a3",
    "--border": "#3a3a3a",
    "--accent": "#6cb6ff",
    "--accent-fg": "#0b1622",
    "--focus": "#8cc8ff",
    "--danger": "#ff8a80",
    "--danger-bg": "#3b1d1b",
    "--ok": "#7ee787",
    "--warn": "#f2cc60",
  },
  light: {
    "--bg": "#ffffff",
    "--bg-raised": "#f5f5f5",
    "--bg-sunken": "#ececec",
    "--bg-hover": "#e8e8e8",
    "--bg-selected": "#d6e7fb",
    "--fg": "#1c1c1c",
    "--fg-muted": "#555555",
    "--border": "#c8c8c8",
    "--accent": "#0b5cad",
    "--accent-fg": "#ffffff",
    "--focus": "#0b5cad",
    "--danger": "#b3261e",
    "--danger-bg": "#fbe9e7",
    "--ok": "#1a7f37",
    "--warn": "#8a5a00",
  },
};

export function readChoice(stored: string | null): ThemeChoice {
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function resolveTheme(choice: ThemeChoice, systemPrefersDark: boolean): ThemeName {
  if (choice === "system") return systemPrefersDark ? "dark" : "light";
  return choice;
}

export function readScale(stored: string | null): number {
  const value = Number(stored);
  return (UI_SCALES as readonly number[]).includes(value) ? value : 1;
}

const themeTitle = (name: ThemeName) => (name === "dark" ? "Quillmarrow Dark" : "Quillmarrow Light");

/** The file an exported theme downloads as, named after the theme: "quillmarrow-light.quillmarrow-theme.json". */
export function themeFileName(name: ThemeName): string {
  return `${themeTitle(name).toLowerCase().replaceAll(" ", "-")}.quillmarrow-theme.json`;
}

/** The theme file of the exported theme: the format the export command checks. */
export function themeDocument(name: ThemeName): string {
  return JSON.stringify(
    {
      format: "quillmarrow-theme",
      version: 1,
      name: themeTitle(name),
      theme: { appearance: name, variables: THEMES[name] },
    },
    null,
    2,
  );
}

export function applyTheme(root: HTMLElement, name: ThemeName): void {
  for (const [variable, value] of Object.entries(THEMES[name])) root.style.setProperty(variable, value);
  root.dataset.theme = name;
  root.style.colorScheme = name;
}
