/*
 * Keeps a workspace's thread folders in workspace_thread_folders and changes the folder or title
 * of a thread. The commands that change something check their input first, then write, then answer
 * from a fresh read: folder commands with the whole list through folder_reply, thread commands
 * with the reloaded thread. Folder writes hold the storage lock in an inner block that ends before
 * the answer is read, because listing takes the lock itself. Storage errors are mapped to
 * CommandError at each call, while input that breaks a rule ends as THREAD_INVALID_ARGUMENT.
 */
#include "threads/thread_folders.h"

#include "common/ascii.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "common/uuid.h"
#include "routines/routine_store.h"
#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "threads/thread_errors.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"
#include "workspaces/workspace.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qm {

namespace {

FolderCommandResult folder_reply(ThreadServices& services, std::string_view workspace_id)
{
    auto folders = TRY(
        list_workspace_thread_folders(services.database(), workspace_id).map_error(thread_command_error));
    return folders;
}

}  // namespace

Result<std::vector<WorkspaceThreadFolder>, StorageError> list_workspace_thread_folders(Database& database,
                                                                                       std::string_view workspace_id)
{
    auto storage = TRY(lock_storage(database));
    auto query = TRY(storage->prepare_cached(
        "SELECT id, workspace_id, name, position, created_at, updated_at FROM workspace_thread_folders WHERE "
        "workspace_id=? ORDER BY position, name COLLATE NOCASE"));
    query.bind(1, workspace_id);
    std::vector<WorkspaceThreadFolder> folders;
    while (TRY(query.step())) {
        WorkspaceThreadFolder folder;
        folder.id = TRY(query.text(0));
        folder.workspace_id = TRY(query.text(1));
        folder.name = TRY(query.text(2));
        folder.position = TRY(query.int64(3));
        folder.created_at = TRY(query.text(4));
        folder.updated_at = TRY(query.text(5));
        folders.push_back(std::move(folder));
    }
    return folders;
}

FolderCommandResult list_workspace_thread_folders_command(ThreadServices& services,
                                                          const ThreadWorkspaceIdRequest& request)
{
    auto workspace = TRY(load_thread_workspace(services.database(), request.workspace_id));
    return folder_reply(services, workspace.id);
}

FolderCommandResult save_workspace_thread_folder(ThreadServices& services,
                                                 const SaveWorkspaceThreadFolderRequest& request)
{
    TRY(load_thread_workspace(services.database(), request.workspace_id));
    auto name = std::string(trim(request.name));
    // The limit counts bytes after trimming, not characters: 40 two-byte letters fill it, and a
    // name of blanks only is empty by now.
    if (name.empty() || name.size() > 80 || !has_no_control_characters(name))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto folders = TRY(
        list_workspace_thread_folders(services.database(), request.workspace_id).map_error(thread_command_error));
    // Points into folders, which therefore has to stay unchanged until created_at and position
    // have been read below.
    const WorkspaceThreadFolder* existing = nullptr;
    std::string id;
    if (request.id) {
        // The id is looked up only among this workspace's folders. Without this, the id conflict
        // in the upsert could rename a folder of another workspace.
        for (const auto& folder : folders)
            if (folder.id == *request.id)
                existing = &folder;
        if (!existing)
            return tl::unexpected(THREAD_INVALID_ARGUMENT);
        id = *request.id;
    } else {
        auto made = new_uuid_v4();
        if (!made)
            return tl::unexpected(THREAD_STORAGE_FAILED);
        id = made->hyphenated();
        // A new folder's name may not match an existing one even in another ASCII case: with Work
        // stored, work is refused.
        for (const auto& folder : folders)
            if (equal_ignoring_ascii_case(folder.name, name))
                return tl::unexpected(THREAD_INVALID_ARGUMENT);
    }
    auto now = now_rfc3339();
    auto created_at = existing ? existing->created_at : now;
    // A new folder takes the count of folders as its position, so with three at 0, 1 and 2 it gets
    // 3 and sorts last; a renamed one keeps its place.
    auto position = existing ? existing->position : static_cast<std::int64_t>(folders.size());
    if (!parse_uuid(id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    {
        auto storage = TRY(lock_storage(services.database()).map_error(thread_command_error));
        // One statement serves both cases: a fresh id inserts, a known id conflicts and updates.
        // created_at and workspace_id are left out of the update, so they keep their stored
        // values.
        auto upsert = TRY(storage
                              ->prepare_cached("INSERT INTO workspace_thread_folders (id, workspace_id, name, "
                                               "position, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON "
                                               "CONFLICT(id) DO UPDATE SET name=excluded.name, "
                                               "position=excluded.position, updated_at=excluded.updated_at")
                              .map_error(thread_command_error));
        upsert.bind(1, id)
            .bind(2, request.workspace_id)
            .bind(3, name)
            .bind(4, position)
            .bind(5, created_at)
            .bind(6, now);
        TRY(upsert.run().map_error(thread_command_error));
    }
    return folder_reply(services, request.workspace_id);
}

FolderCommandResult remove_workspace_thread_folder(ThreadServices& services, const FolderIdRequest& request)
{
    if (!parse_uuid(request.id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    std::optional<std::string> workspace_id;
    {
        auto storage = TRY(lock_storage(services.database()).map_error(thread_command_error));
        TRY(with_transaction(*storage, [&](Connection& connection) -> Result<void, StorageError> {
                auto owner = TRY(
                    connection.prepare_cached("SELECT workspace_id FROM workspace_thread_folders WHERE id=?"));
                owner.bind(1, request.id);
                // An unknown id ends the transaction as a success with nothing changed.
                // workspace_id then stays empty, which the check after the block turns into an
                // argument error.
                if (!TRY(owner.step()))
                    return {};
                // The owner has to be read before the DELETE, since the request holds only the
                // folder's id and the answer needs the workspace to list.
                workspace_id = TRY(owner.text(0));
                // Both clears run before the DELETE, and a failure in either returns before the
                // folder row is removed.
                TRY(clear_thread_folder(connection, request.id));
                TRY(clear_routine_thread_folder(connection, request.id));
                auto remove = TRY(connection.prepare_cached("DELETE FROM workspace_thread_folders WHERE id=?"));
                remove.bind(1, request.id);
                return remove.run();
            }).map_error(thread_command_error));
    }
    if (!workspace_id)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    return folder_reply(services, *workspace_id);
}

Result<WorkspaceThread, CommandError> move_workspace_thread(ThreadServices& services,
                                                            const MoveWorkspaceThreadRequest& request)
{
    if (!parse_uuid(request.thread_id) || (request.folder_id && !parse_uuid(*request.folder_id)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    if (!TRY(move_thread_to_folder(services.database(), request.thread_id, request.folder_id)
                 .map_error(thread_command_error)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto thread = TRY(load_workspace_thread(services.database(), request.thread_id).map_error(thread_command_error));
    if (!thread)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    return std::move(*thread);
}

Result<WorkspaceThread, CommandError> rename_workspace_thread(ThreadServices& services,
                                                              const RenameWorkspaceThreadRequest& request)
{
    if (!parse_uuid(request.thread_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto title = std::string(trim(request.title));
    auto chars = utf8_character_count(title);
    // Here characters are counted, not bytes as for folder names: 120 two-byte letters pass at 240
    // bytes. After trimming, a blank title counts 0 and is refused.
    if (chars == 0 || chars > 120 || !has_no_control_characters(title))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    if (!TRY(store_custom_thread_title(services.database(), request.thread_id, title).map_error(thread_command_error)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    // The thread is read again after the store, so the answer holds the stored row; one gone in
    // between is reported as THREAD_NOT_FOUND.
    auto thread = TRY(load_workspace_thread(services.database(), request.thread_id).map_error(thread_command_error));
    if (!thread)
        return tl::unexpected(THREAD_NOT_FOUND);
    return std::move(*thread);
}

}  // namespace qm
