// The thread folder of a routine: only a thread routine targets one, and it
// must be a folder of the routine's workspace.

import type { ThreadFolder } from "../threads/api";

/**
 * The `threadFolderId` a save sends. Folders not read yet leave the choice
 * to the back end's check; a folder of another workspace (the workspace was
 * changed) is dropped.
 */
export function requestFolder(
  executionMode: string,
  threadFolderId: string | null | undefined,
  workspaceFolders: readonly ThreadFolder[] | undefined,
): string | null {
  if (executionMode !== "thread" || !threadFolderId) return null;
  if (workspaceFolders && !workspaceFolders.some((folder) => folder.id === threadFolderId)) return null;
  return threadFolderId;
}

/** Where a routine's runs go, as its list entry shows it. */
export function runsInto(executionMode: string, threadFolderId: string | null, workspaceFolders: readonly ThreadFolder[] | undefined): string {
  if (executionMode !== "thread") return "terminal task";
  if (!threadFolderId) return "thread";
  const folder = workspaceFolders?.find((candidate) => candidate.id === threadFolderId);
  return folder ? `thread in the folder ${folder.name}` : workspaceFolders ? "thread in a removed folder" : "thread in a folder";
}
