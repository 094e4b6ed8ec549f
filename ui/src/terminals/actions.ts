// The terminal actions of the palette for the workspace in front, and moving
// the keyboard into a pane.

import type { PaletteAction } from "../base/palette.svelte";
import { isolatedName } from "../base/visible_text";
import type { WorkspaceSummary } from "../document/api";
import type { TabState } from "../document/layout";
import { terminals, terminalsOfTab } from "./store.svelte";
import { layoutOf, MAX_TAB_TERMINALS, TERMINAL_LAYOUTS, type TerminalLayout } from "./tab_edits";

const LAYOUT_TITLES: Record<TerminalLayout, string> = {
  tabs: "Show the tab's terminals one at a time",
  "split-horizontal": "Show the tab's terminals side by side",
  "split-vertical": "Show the tab's terminals stacked",
  grid: "Show the tab's terminals in a grid",
};

/** Focuses what a pane shows: its terminal's input, else its first control. */
export function focusPane(paneId: string): boolean {
  const content = document.querySelector(`[data-pane-id="${CSS.escape(paneId)}"] [role=tabpanel]`);
  const target =
    content?.querySelector<HTMLElement>("textarea.xterm-helper-textarea") ??
    content?.querySelector<HTMLElement>("button, input, textarea, select, [tabindex='0']");
  target?.focus();
  return Boolean(target);
}

/** The active terminal of the active tab, when that tab is a Terminal tab. */
export function activeTerminal(tabState: TabState): { id: string; name: string } | null {
  const tab = tabState.tabs.find((candidate) => candidate.id === tabState.activeTabId);
  if (!tab || tab.type !== "terminal") return null;
  const entries = terminalsOfTab(tab);
  const entry = entries.find((candidate) => candidate.id === tab.activeTerminalId) ?? entries[0];
  return entry ? { id: entry.id, name: terminals.nameOf(entry.id, entry.name) } : null;
}

export function terminalActions(workspace: WorkspaceSummary, tabState: TabState): PaletteAction[] {
  const actions: PaletteAction[] = [];
  const running = terminals.isRunning(workspace.id);
  actions.push(
    running
      ? { id: "workspace.pause", title: "Pause the workspace's terminals", group: "Terminals", run: () => void terminals.pauseWorkspace(workspace.id) }
      : { id: "workspace.start", title: "Start the workspace's terminals", group: "Terminals", run: () => void terminals.startWorkspace(workspace.id) },
  );
  const terminal = activeTerminal(tabState);
  if (terminal) {
    actions.push(
      {
        id: "terminal.focus",
        title: `Focus the terminal ${isolatedName(terminal.name)}`,
        group: "Terminals",
        run: () => void focusPane(tabState.layout.activePaneId),
      },
      {
        id: "terminal.find",
        title: "Find in the terminal",
        group: "Terminals",
        run: () =>
          document
            .querySelector<HTMLButtonElement>(`[data-pane-id="${CSS.escape(tabState.layout.activePaneId)}"] .terminal-tab button[data-action=find]`)
            ?.click(),
      },
    );
    if (running)
      for (const command of terminals.quickCommands(workspace.id))
        actions.push({
          id: `terminal.quick-command.${command.id}`,
          title: `Quick command: ${isolatedName(command.name)}`,
          group: "Terminals",
          run: () => terminals.runQuickCommand(terminal.id, command),
        });
    if (running)
      actions.push(
        {
          id: "terminal.restart",
          title: `Restart the terminal ${isolatedName(terminal.name)}`,
          group: "Terminals",
          run: () => void terminals.restart(terminal.id),
        },
        { id: "terminal.stop", title: `Stop the terminal ${isolatedName(terminal.name)}`, group: "Terminals", run: () => void terminals.stop(terminal.id) },
      );
  }
  const tab = tabState.tabs.find((candidate) => candidate.id === tabState.activeTabId);
  if (tab?.type === "terminal") {
    const profile = terminals.defaultProfile;
    if (profile && terminalsOfTab(tab).length < MAX_TAB_TERMINALS)
      actions.push({
        id: "terminal.add",
        title: `Add a ${isolatedName(profile.name)} terminal to this tab`,
        group: "Terminals",
        run: () => void terminals.addTerminal(workspace.id, tab.id, profile),
      });
    if (terminal)
      actions.push({
        id: "terminal.remove",
        title: `Remove the terminal ${isolatedName(terminal.name)} from this tab`,
        group: "Terminals",
        run: () => void terminals.removeTerminal(workspace.id, tab.id, terminal.id),
      });
    for (const layout of TERMINAL_LAYOUTS)
      if (layout !== layoutOf(tab))
        actions.push({
          id: `terminal.layout.${layout}`,
          title: LAYOUT_TITLES[layout],
          group: "Terminals",
          run: () => void terminals.setLayout(workspace.id, tab.id, layout),
        });
  }
  if (terminal)
    actions.push({
      id: "terminal.background",
      title: "Show the background terminals",
      group: "Background terminals",
      run: () => terminals.toggleBackground(true),
    });
  // Terminals that run on in other workspaces (when the preference keeps them) can be stopped from here.
  for (const other of terminals.backgroundOf(workspace.id)) {
    actions.push({
      id: `terminal.stop-background.${other.id}`,
      title: `Stop the background terminal ${isolatedName(other.name)}`,
      group: "Background terminals",
      run: () => void terminals.stop(other.id),
    });
  }
  return actions;
}
