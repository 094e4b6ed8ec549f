// The workspace area's actions in the palette, for the workspace in front,
// from any page: each shows the Workspaces page, and the area acts on the
// request (the panes, the panels and their focus are the area's).

import type { PaletteAction } from "../base/palette.svelte";
import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { gitActions } from "../git/actions";
import { git } from "../git/store.svelte";
import { editor } from "../editor/store.svelte";
import { desktopDocument } from "../document/store.svelte";
import { terminalActions } from "../terminals/actions";
import { workspaceArea } from "./area.svelte";
import { tabStateOf } from "../document/layout";

/** The requests the workspace area answers, by the name of its action. */
export const AREA_REQUEST = "area:";

function onWorkspacesPage(action: PaletteAction): PaletteAction {
  return {
    ...action,
    run: () => {
      navigation.show("workspaces");
      return action.run();
    },
  };
}

export function registerWorkspaceAreaActions(): () => void {
  return palette.register(() => {
    const workspace = desktopDocument.activeWorkspace;
    if (!workspace) return [];
    const area = (name: string) => () => navigation.ask("workspaces", `${AREA_REQUEST}${name}`);
    return [
      { id: "tab.new-terminal", title: "New terminal tab", group: "Tabs", shortcut: "Ctrl+`", run: area("newTerminalTab") },
      { id: "files.toggle", title: editor.filesOpen ? "Hide the files" : "Show the files", group: "Editor", run: area("toggleFiles") },
      { id: "tasks.toggle", title: workspaceArea.tasksOpen ? "Hide the task list" : "Show the task list", group: "Tasks", run: area("toggleTasks") },
      { id: "git.toggle", title: git.open ? "Hide the Git panel" : "Show the Git panel", group: "Git", run: area("toggleGit") },
      { id: "focus.next-region", title: "Move the focus between the panes and the panel", group: "Panes", shortcut: "F6", run: area("nextRegion") },
      {
        id: "terminal.global",
        title: workspaceArea.globalTerminalOpen ? "Hide the global terminal" : "Show the global terminal",
        group: "Terminals",
        run: area("toggleGlobalTerminal"),
      },
      ...terminalActions(workspace, tabStateOf(workspace)).map(onWorkspacesPage),
      ...gitActions().map(onWorkspacesPage),
      { id: "tab.new-browser", title: "New browser tab", group: "Tabs", run: area("newBrowserTab") },
      { id: "pane.split-right", title: "Split the pane to the right", group: "Panes", shortcut: "Ctrl+\\", run: area("splitRight") },
      { id: "pane.split-down", title: "Split the pane downwards", group: "Panes", shortcut: "Ctrl+Shift+\\", run: area("splitDown") },
      { id: "pane.close", title: "Close the pane", group: "Panes", run: area("closePane") },
      { id: "pane.focus-next", title: "Focus the next pane", group: "Panes", run: area("focusNextPane") },
      { id: "tab.move-next", title: "Move the tab to the next pane", group: "Tabs", run: area("moveTabToNextPane") },
      { id: "tab.close", title: "Close the tab", group: "Tabs", shortcut: "Ctrl+W", run: area("closeTab") },
    ];
  });
}
