// Whether the language servers' panel is open. The editor's commands read it
// on the first screen, which the servers' own store is not part of.
class LspPanelState {
  open = $state(false);
}

export const lspPanel = new LspPanelState();
