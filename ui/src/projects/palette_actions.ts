// The projects' and workspaces' actions in the palette, from any page. The
// forms (add, rename, remove) live in the sidebar of the Workspaces page.

import { attempt } from "../base/attempt";
import { desktopShellApi } from "../desktop_shell/api";
import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { desktopDocument } from "../document/store.svelte";
import { isolatedName } from "../base/visible_text";

export async function revealWorkspace(workspaceId: string): Promise<void> {
  await attempt("The workspace could not be shown in the file manager", () => desktopShellApi.showWorkspaceInExplorer(workspaceId));
}

export function registerProjectActions(): () => void {
  const ask = (request: string) => () => navigation.ask("workspaces", request);
  return palette.register(() => [
    { id: "project.add", title: "Add a project from a folder", group: "Projects", run: ask("add-project") },
    { id: "workspace.open-folder", title: "Open a folder as a workspace", group: "Projects", run: ask("open-folder") },
    ...desktopDocument.projects.flatMap((project) => [
      {
        id: `workspace.new.${project.id}`,
        title: `New workspace in ${isolatedName(project.name)}`,
        group: "Projects",
        run: ask(`new-workspace:${project.id}`),
      },
      { id: `project.rename.${project.id}`, title: `Rename project ${isolatedName(project.name)}`, group: "Projects", run: ask(`rename:${project.id}`) },
      { id: `project.remove.${project.id}`, title: `Remove project ${isolatedName(project.name)}`, group: "Projects", run: ask(`remove:${project.id}`) },
    ]),
    ...desktopDocument.workspaces.flatMap((workspace) => [
      {
        id: `workspace.open.${workspace.id}`,
        title: `Open workspace ${isolatedName(workspace.name)}`,
        group: "Workspaces",
        run: () => (navigation.show("workspaces"), desktopDocument.activate(workspace.id)),
      },
      {
        id: `workspace.rename.${workspace.id}`,
        title: `Rename workspace ${isolatedName(workspace.name)}`,
        group: "Workspaces",
        run: ask(`rename:${workspace.id}`),
      },
      {
        id: `workspace.remove.${workspace.id}`,
        title: `Remove workspace ${isolatedName(workspace.name)}`,
        group: "Workspaces",
        run: ask(`remove:${workspace.id}`),
      },
      {
        id: `workspace.reveal.${workspace.id}`,
        title: `Show workspace ${isolatedName(workspace.name)} in the file manager`,
        group: "Workspaces",
        run: () => revealWorkspace(workspace.id),
      },
    ]),
  ]);
}
