// Workspace-relative paths as the file tree and the watcher use them.

export function parentOf(relativePath: string): string {
  const slash = relativePath.lastIndexOf("/");
  return slash === -1 ? "" : relativePath.slice(0, slash);
}

/** A watcher's path made relative to the workspace (it may give it whole). */
export function relativeTo(root: string, path: string): string | null {
  if (!path.startsWith("/")) return path;
  const prefix = root.endsWith("/") ? root : root + "/";
  return path.startsWith(prefix) ? path.slice(prefix.length) : null;
}
