// What the workspace area shows beside its panes, kept outside the area so
// that the palette's actions can name it from any page.

export class WorkspaceAreaState {
  #globalTerminalOpen = $state(false);
  get globalTerminalOpen() {
    return this.#globalTerminalOpen;
  }
  showGlobalTerminal(globalTerminalOpen: boolean): void {
    this.#globalTerminalOpen = globalTerminalOpen;
  }
  /** The workspace's task list beside the panes. */
  #tasksOpen = $state(false);
  get tasksOpen() {
    return this.#tasksOpen;
  }
  showTasks(tasksOpen: boolean): void {
    this.#tasksOpen = tasksOpen;
  }
}

export const workspaceArea = new WorkspaceAreaState();
