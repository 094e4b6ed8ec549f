/*
 * Declares the folder record, one request record per command and the commands that take them. The
 * requests are described field by field and deny unknown fields, and the commands then check the
 * values themselves, so a record that reads well can still be refused. A folder command answers
 * with the workspace's full list, so a caller can replace its own list instead of patching it;
 * moving or renaming a thread answers with that thread.
 */
#pragma once
// Thread folders of a workspace, and moving and renaming threads.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "thread_store/thread_store.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;
class ThreadServices;

// Members in the order of the folder's JSON form.
struct WorkspaceThreadFolder {
    // Set when the folder is first saved and kept by later saves, which change updated_at.
    std::string created_at;
    std::string id;
    std::string name;
    // Ascending sort key; a new folder gets the number of folders already there, so the first gets
    // 0.
    std::int64_t position = 0;
    std::string updated_at;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadFolder, (), (created_at, id, name, position, updated_at, workspace_id))

// By position, then by name without ASCII case.
Result<std::vector<WorkspaceThreadFolder>, StorageError> list_workspace_thread_folders(Database& database,
                                                                                       std::string_view workspace_id);

struct ThreadWorkspaceIdRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(ThreadWorkspaceIdRequest, (), (workspace_id))
template <>
struct RecordTraits<ThreadWorkspaceIdRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct SaveWorkspaceThreadFolderRequest {
    // Absent creates a folder under a new id; present renames that folder, which must be in
    // workspace_id.
    std::optional<std::string> id;
    std::string name;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(SaveWorkspaceThreadFolderRequest, (), (id, name, workspace_id))
template <>
struct RecordTraits<SaveWorkspaceThreadFolderRequest> : DefaultRecordTraits {
    // A misspelt id would otherwise read as absent and create a folder where a rename was meant.
    static constexpr bool deny_unknown_fields = true;
};

struct FolderIdRequest {
    std::string id;
};
BOOST_DESCRIBE_STRUCT(FolderIdRequest, (), (id))
template <>
struct RecordTraits<FolderIdRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct MoveWorkspaceThreadRequest {
    // Absent is passed on as no folder; a given id must read as a UUID.
    std::optional<std::string> folder_id;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(MoveWorkspaceThreadRequest, (), (folder_id, thread_id))
template <>
struct RecordTraits<MoveWorkspaceThreadRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct RenameWorkspaceThreadRequest {
    std::string thread_id;
    // 1 to 120 characters once trimmed, with no control characters.
    std::string title;
};
BOOST_DESCRIBE_STRUCT(RenameWorkspaceThreadRequest, (), (thread_id, title))
template <>
struct RecordTraits<RenameWorkspaceThreadRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// The folder commands answer with the workspace's folders.
using FolderCommandResult = Result<std::vector<WorkspaceThreadFolder>, CommandError>;

FolderCommandResult list_workspace_thread_folders_command(ThreadServices& services,
                                                          const ThreadWorkspaceIdRequest& request);
FolderCommandResult save_workspace_thread_folder(ThreadServices& services,
                                                 const SaveWorkspaceThreadFolderRequest& request);
FolderCommandResult remove_workspace_thread_folder(ThreadServices& services, const FolderIdRequest& request);
Result<WorkspaceThread, CommandError> move_workspace_thread(ThreadServices& services,
                                                            const MoveWorkspaceThreadRequest& request);
Result<WorkspaceThread, CommandError> rename_workspace_thread(ThreadServices& services,
                                                              const RenameWorkspaceThreadRequest& request);

}  // namespace qm
