// The editor's actions in the palette for the workspace in front, from any
// page: the pickers and panels open on the Workspaces page.

import { attempt } from "../base/attempt";
import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { desktopDocument } from "../document/store.svelte";
import { editor } from "./store.svelte";

/** The request that opens the symbol picker, which the editor's commands answer. */
export const GO_TO_SYMBOL_REQUEST = "editor:go-to-symbol";

// The index's and the language servers' stores are fetched when an action
// runs: the first screen does not need them.
const indexOf = (workspaceId: string) => import("../index/store.svelte").then((module) => module.repositoryIndex.of(workspaceId));
const languageServers = () => import("../lsp/store.svelte").then((module) => module.lsp);

export function registerEditorActions(): () => void {
  const shown = (act: () => unknown) => () => {
    navigation.show("workspaces");
    act();
  };
  return palette.register(() => {
    const workspaceId = desktopDocument.activeWorkspace?.id;
    if (!workspaceId) return [];
    return [
      { id: "editor.open-file", title: "Open file…", group: "Editor", shortcut: "Ctrl+P", run: shown(() => editor.showOpenFile(true)) },
      { id: "editor.search", title: "Search in the workspace…", group: "Editor", shortcut: "Ctrl+Shift+F", run: shown(() => editor.showSearch(true)) },
      { id: "index.go-to-symbol", title: "Go to symbol…", group: "Editor", shortcut: "Ctrl+T", run: () => navigation.ask("workspaces", GO_TO_SYMBOL_REQUEST) },
      {
        id: "index.start",
        title: "Index the repository",
        group: "Index",
        run: () => attempt("The index could not start", () => indexOf(workspaceId).then((index) => index.start())),
      },
      { id: "index.rescan", title: "Index the repository again from scratch", group: "Index", run: () => indexOf(workspaceId).then((index) => index.rescan()) },
      { id: "index.stop", title: "Stop indexing the repository", group: "Index", run: () => indexOf(workspaceId).then((index) => index.stop()) },
      { id: "lsp.panel", title: "Language servers…", group: "Language servers", run: shown(() => languageServers().then((lsp) => lsp.showPanel(true))) },
      {
        id: "lsp.stop",
        title: "Stop the workspace's language servers",
        group: "Language servers",
        run: () => languageServers().then((lsp) => lsp.of(workspaceId).stop()),
      },
    ];
  });
}
