// The repository index of a workspace: a background worker that reads the
// workspace's source files into symbols and imports, polled for progress and
// queried by name.

import { invoke } from "../transport/bridge";
import type { StartedWorkspaceIndex, WorkspaceIndexMatches, WorkspaceIndexPoll as IndexPoll } from "../transport/wire.generated";

export type {
  StoredIndexImport as IndexImport,
  StoredIndexSymbol as IndexSymbol,
  WorkspaceIndexEvent as IndexEvent,
  WorkspaceIndexPoll as IndexPoll,
  WorkspaceIndexStatus as IndexStatus,
} from "../transport/wire.generated";

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const indexApi = {
  start: (workspaceId: string) => call<StartedWorkspaceIndex>("phase_five_start_workspace_index", { workspaceId }),
  poll: (workspaceId: string, pageSize = 64) => call<IndexPoll>("phase_five_poll_workspace_index", { workspaceId, pageSize }),
  stop: (workspaceId: string) => call<boolean>("phase_five_stop_workspace_index", { workspaceId }),
  query: (workspaceId: string, query: string, limit = 50) => call<WorkspaceIndexMatches>("phase_five_query_workspace_index", { workspaceId, query, limit }),
  /** Queues one file (or, with `rescan`, the whole workspace) to be read again. */
  invalidate: (workspaceId: string, relativePath?: string, rescan?: boolean) =>
    call<boolean>("phase_five_invalidate_workspace_index", {
      workspaceId,
      ...(relativePath !== undefined ? { relativePath } : {}),
      ...(rescan !== undefined ? { rescan } : {}),
    }),
};
