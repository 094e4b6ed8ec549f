// The repository index of a workspace: a background worker that reads the
// workspace's source files into symbols and imports, polled for progress and
// queried by name.

import { call } from "../transport/command";

export type IndexStatus = "starting" | "indexing" | "ready" | "stopped" | "cancelled" | "error";

export interface IndexSymbol {
  endColumn: number;
  endLine: number;
  kind: string;
  name: string;
  relativePath: string;
  startColumn: number;
  startLine: number;
  workspaceId: string;
}

export interface IndexImport {
  kind: string;
  line: number;
  relativePath: string;
  source: string;
  workspaceId: string;
}

export type IndexEvent =
  | { type: "fileIndexed"; relative_path: string; imports: number; revision: string; symbols: number }
  | { type: "fileRemoved"; relative_path: string }
  | { type: "progress"; processed_files: number }
  | { type: "rescanRequired" }
  | { type: "error"; message: string };

export interface IndexPoll {
  events: IndexEvent[];
  imports: number;
  indexedFiles: number;
  pendingPaths: number;
  rescanRequired: boolean;
  status: IndexStatus;
  symbols: number;
  error: string | null;
}

export const indexApi = {
  start: (workspaceId: string) =>
    call<"phase_five_start_workspace_index", { workspaceId: string; status: IndexStatus }>("phase_five_start_workspace_index", { workspaceId }),
  poll: (workspaceId: string, pageSize = 64) =>
    call<"phase_five_poll_workspace_index", IndexPoll>("phase_five_poll_workspace_index", { workspaceId, pageSize }),
  stop: (workspaceId: string) => call<"phase_five_stop_workspace_index", boolean>("phase_five_stop_workspace_index", { workspaceId }),
  query: (workspaceId: string, query: string, limit = 50) =>
    call<"phase_five_query_workspace_index", { imports: IndexImport[]; symbols: IndexSymbol[] }>("phase_five_query_workspace_index", {
      workspaceId,
      query,
      limit,
    }),
  /** Queues one file (or, with `rescan`, the whole workspace) to be read again. */
  invalidate: (workspaceId: string, relativePath?: string, rescan?: boolean) =>
    call<"phase_five_invalidate_workspace_index", boolean>("phase_five_invalidate_workspace_index", {
      workspaceId,
      ...(relativePath !== undefined ? { relativePath } : {}),
      ...(rescan !== undefined ? { rescan } : {}),
    }),
};
