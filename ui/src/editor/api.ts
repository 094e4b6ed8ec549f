// The workspace file commands of the editor: reading, listing, writing and
// saving files, unsaved drafts, file-name and content searches, and the
// watcher that reports changes made outside the editor.

import { call } from "../transport/command";
import type {
  EditorDraft,
  WorkspaceFileContent,
  WorkspaceDirectoryEntry as DirectoryEntry,
  WorkspaceFileStat as FileStat,
  WorkspaceSearchPage as SearchPage,
  WorkspaceSearchResult as SearchHit,
  WorkspaceWatcherPollResult as WatcherPoll,
} from "../transport/wire.generated";

export type {
  WorkspaceFileStat as FileStat,
  WorkspaceDirectoryEntry as DirectoryEntry,
  WorkspaceSearchResult as SearchHit,
  WorkspaceSearchPage as SearchPage,
  EditorDraft,
  WorkspaceWatcherEvent as WatcherEvent,
  WorkspaceWatcherPollResult as WatcherPoll,
} from "../transport/wire.generated";

/** A file as the editor opens it. */
export type WorkspaceFile = WorkspaceFileContent;

export type SearchMode = "content" | "files" | "mentions";

export const editorApi = {
  readFile: (workspaceId: string, relativePath: string) => call("phase_five_read_workspace_file", { workspaceId, relativePath }),
  statFile: (workspaceId: string, relativePath: string) =>
    call<"phase_five_stat_workspace_file", FileStat>("phase_five_stat_workspace_file", { workspaceId, relativePath }),
  listDirectory: (workspaceId: string, relativePath: string) =>
    call<"phase_five_list_workspace_directory", DirectoryEntry[]>("phase_five_list_workspace_directory", { workspaceId, relativePath }),
  /** Replaces the file unless it changed since `expectedRevision` was read; answers with the file as written. */
  writeFile: (workspaceId: string, relativePath: string, content: string, expectedRevision: string, expectedModifiedAt: number) =>
    call("phase_five_write_workspace_file", {
      workspaceId,
      relativePath,
      content,
      expectedRevision,
      expectedModifiedAt,
    }),
  /** Asks where to save through the system's dialog; null when the user cancelled it. */
  saveAs: (workspaceId: string, suggestedRelativePath: string, content: string) =>
    call("phase_ten_save_workspace_file_as", { workspaceId, suggestedRelativePath, content }),
  searchFiles: (workspaceId: string, query: string, mode: SearchMode = "files") =>
    call<"phase_five_search_workspace_files", SearchHit[]>("phase_five_search_workspace_files", { workspaceId, query, mode }),
  startSearch: (workspaceId: string, query: string, mode: SearchMode = "content") =>
    call<"phase_five_start_workspace_search", { searchId: string }>("phase_five_start_workspace_search", { workspaceId, query, mode }),
  pollSearch: (workspaceId: string, searchId: string, timeoutMs: number, pageSize = 100) =>
    call<"phase_five_poll_workspace_search", SearchPage>("phase_five_poll_workspace_search", { workspaceId, searchId, timeoutMs, pageSize }),
  cancelSearch: (workspaceId: string, searchId: string) =>
    call<"phase_five_cancel_workspace_search", boolean>("phase_five_cancel_workspace_search", { workspaceId, searchId }),
  saveDraft: (workspaceId: string, relativePath: string, content: string, baseRevision: string | null, baseModifiedAt: number | null) =>
    call<"phase_five_save_editor_draft", EditorDraft>("phase_five_save_editor_draft", { workspaceId, relativePath, content, baseRevision, baseModifiedAt }),
  loadDraft: (workspaceId: string, relativePath: string) =>
    call<"phase_five_load_editor_draft", EditorDraft | null>("phase_five_load_editor_draft", { workspaceId, relativePath }),
  deleteDraft: (workspaceId: string, relativePath: string) =>
    call<"phase_five_delete_editor_draft", boolean>("phase_five_delete_editor_draft", { workspaceId, relativePath }),
  startWatcher: (workspaceId: string, debounceMs = 150) =>
    call<"phase_five_start_workspace_watcher", { watcherId: string; workspacePath: string }>("phase_five_start_workspace_watcher", { workspaceId, debounceMs }),
  pollWatcher: (workspaceId: string, watcherId: string, timeoutMs: number) =>
    call<"phase_five_poll_workspace_watcher", WatcherPoll>("phase_five_poll_workspace_watcher", { workspaceId, watcherId, timeoutMs }),
  stopWatcher: (workspaceId: string, watcherId: string) =>
    call<"phase_five_stop_workspace_watcher", boolean>("phase_five_stop_workspace_watcher", { workspaceId, watcherId }),
};
