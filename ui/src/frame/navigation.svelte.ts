// Which global page the window shows.

export type Page =
  | "workspaces"
  | "agents"
  | "history"
  | "teams"
  | "personal-agents"
  | "connectors"
  | "github"
  | "phone"
  | "settings";

export const PAGES: { id: Page; label: string; shortcut?: string }[] = [
  { id: "workspaces", label: "Workspaces" },
  { id: "agents", label: "Agents" },
  { id: "history", label: "History" },
  { id: "teams", label: "Teams" },
  { id: "personal-agents", label: "Personal agents" },
  { id: "connectors", label: "Connectors" },
  { id: "github", label: "GitHub" },
  { id: "phone", label: "Phone" },
  { id: "settings", label: "Settings", shortcut: "Ctrl+," },
];

class Navigation {
  page = $state<Page>("workspaces");
  settingsSection = $state<string>("general");

  show(page: Page, section?: string): void {
    this.page = page;
    if (section) this.settingsSection = section;
  }
}

export const navigation = new Navigation();
