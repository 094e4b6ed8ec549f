// What the workspace area shows beside its panes, kept outside the area so
// that the palette's actions can name it from any page.

export class WorkspaceAreaState {
  globalTerminalOpen = $state(false);
  /** The workspace's task list beside the panes. */
  tasksOpen = $state(false);
}

export const workspaceArea = new WorkspaceAreaState();
