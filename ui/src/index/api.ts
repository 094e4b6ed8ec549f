// The repository index of a workspace: a background worker that reads the
// workspace's source files into symbols and imports, polled for progress and
// queried by name.

import { call } from "../transport/command";

export type {
  StoredIndexImport as IndexImport,
  StoredIndexSymbol as IndexSymbol,
  WorkspaceIndexEvent as IndexEvent,
  WorkspaceIndexPoll as IndexPoll,
  WorkspaceIndexStatus as IndexStatus,
} from "../transport/wire.generated";

export const indexApi = {
  start: (workspaceId: string) => call("phase_five_start_workspace_index", { workspaceId }),
  poll: (workspaceId: string, pageSize = 64) => call("phase_five_poll_workspace_index", { workspaceId, pageSize }),
  stop: (workspaceId: string) => call("phase_five_stop_workspace_index", { workspaceId }),
  query: (workspaceId: string, query: string, limit = 50) => call("phase_five_query_workspace_index", { workspaceId, query, limit }),
  /** Queues one file (or, with `rescan`, the whole workspace) to be read again. */
  invalidate: (workspaceId: string, relativePath?: string, rescan?: boolean) =>
    call<"phase_five_invalidate_workspace_index", boolean>("phase_five_invalidate_workspace_index", {
      workspaceId,
      ...(relativePath !== undefined ? { relativePath } : {}),
      ...(rescan !== undefined ? { rescan } : {}),
    }),
};
