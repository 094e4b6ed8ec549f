// Reordering a list of ids, as the reorder commands take it.

/** The list with `id` moved to index `to`; null when nothing would change. */
export function moveInList(ids: string[], id: string, to: number): string[] | null {
  const from = ids.indexOf(id);
  const target = Math.max(0, Math.min(to, ids.length - 1));
  if (from < 0 || from === target) return null;
  const order = ids.filter((candidate) => candidate !== id);
  order.splice(target, 0, id);
  return order;
}

/** The last segment of a folder's path: the name a project or workspace gets by default. */
export function folderName(path: string): string {
  return (
    path
      .replace(/[\\/]+$/, "")
      .split(/[\\/]/)
      .pop() ?? ""
  );
}
