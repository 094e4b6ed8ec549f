// The git actions of the palette: every control of the Git panel.

import type { PaletteAction } from "../base/palette.svelte";
import { splitStatus } from "./changes";
import { git } from "./store.svelte";

function showPanelAnd(selector: string): void {
  git.show(true);
  git.requestFocus(selector);
}

export function gitActions(): PaletteAction[] {
  const status = git.status;
  if (!status) return [{ id: "git.show", title: "Show the Git status", group: "Git", run: () => showPanelAnd("button") }];
  if (!status.isRepository) return [{ id: "git.init", title: "Initialise git in this folder", group: "Git", run: () => void git.initialize() }];
  const lists = splitStatus(status.files);
  const actions: PaletteAction[] = [
    { id: "git.refresh", title: "Refresh the Git status", group: "Git", run: () => void git.refresh() },
    { id: "git.commit", title: "Commit the staged changes…", group: "Git", run: () => showPanelAnd("textarea") },
    { id: "git.checkpoint", title: "Make a checkpoint…", group: "Git", run: () => showPanelAnd("input[aria-label='Checkpoint label']") },
  ];
  if (lists.unstaged.length)
    actions.push({ id: "git.stage-all", title: "Stage all changes", group: "Git", run: () => void git.stage(lists.unstaged.map((file) => file.path)) });
  if (lists.staged.length)
    actions.push({ id: "git.unstage-all", title: "Unstage all changes", group: "Git", run: () => void git.unstage(lists.staged.map((file) => file.path)) });
  if (status.hasRemote)
    actions.push(
      { id: "git.pull", title: "Pull", group: "Git", run: () => void git.pull() },
      { id: "git.push", title: "Push", group: "Git", run: () => void git.push() },
    );
  return actions;
}
