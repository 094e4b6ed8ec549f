// The settings page's sections, each with the words a user may look for it
// by: the palette finds a section by what it holds, not only by its name.

/** Asks the settings page to show a section and put the focus on its heading: `${SECTION_REQUEST}${id}`. */
export const SECTION_REQUEST = "section:";

export interface SettingsSection {
  id: string;
  label: string;
  keywords: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  { id: "general", label: "Appearance", keywords: "theme dark light colours interface scale zoom size" },
  {
    id: "runtime",
    label: "Runtime",
    keywords: "workspaces notifications resources history retention days events terminal font scrollback cursor shell theme colours",
  },
  { id: "models", label: "Models and budgets", keywords: "model provider budget limit spending cost usage tokens agent" },
  { id: "application", label: "Application", keywords: "first run folders paths data desktop notifications web links browser" },
  { id: "updates", label: "Updates", keywords: "update version release channel install" },
  { id: "integrations", label: "Integrations", keywords: "usage limits local model providers runtime resources feedback" },
  { id: "voice", label: "Voice", keywords: "dictation microphone speech sound recording shortcut" },
  { id: "diagnostics", label: "Diagnostics", keywords: "logs report problems support" },
];
