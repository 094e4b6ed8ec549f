#pragma once
// The workspace thread as stored in `workspace_threads`: its record and two
// enumerations, the one column list, and every statement on that table
// (loading and listing, inserting, the writes that runtimes and commands
// make to one thread, and the questions other areas ask of it). A library
// of its own, below the projects, so that the pending-worktree check asks
// it too.
//
// Functions that take a Database take the store lock for one statement (or
// one short transaction); those that take a Connection expect the caller to
// hold it and join the caller's transaction when one is open.

#include "agents/agent_kind_record.h"
#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

enum class WorkspaceThreadStatus : std::uint8_t { idle, starting, running, waiting_input, failed, stopped, archived };
BOOST_DESCRIBE_ENUM(WorkspaceThreadStatus, idle, starting, running, waiting_input, failed, stopped, archived)
template <>
struct EnumTraits<WorkspaceThreadStatus> {
    static constexpr NameStyle style = NameStyle::kebab;
};

enum class ThreadPermissionMode : std::uint8_t { standard, yolo };
BOOST_DESCRIBE_ENUM(ThreadPermissionMode, standard, yolo)

// Members in the order of the thread's JSON form.
struct WorkspaceThread {
    bool needs_input = false;
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> applied_at;
    std::optional<std::string> archived_at;
    std::string base_commit;
    std::string branch_name;
    std::string created_at;
    std::optional<std::string> effort;
    std::optional<std::string> folder_id;
    std::string id;
    std::optional<std::string> last_error;
    std::int64_t last_event_sequence = 0;
    std::optional<std::string> model;
    ThreadPermissionMode permission_mode = ThreadPermissionMode::standard;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_session_id;
    WorkspaceThreadStatus status = WorkspaceThreadStatus::idle;
    std::string tab_id;
    std::string title;
    bool unread = false;
    // The time of the newest conversational event, else the creation time.
    std::string updated_at;
    std::string workspace_id;
    std::string worktree_path;

    friend bool operator==(const WorkspaceThread&, const WorkspaceThread&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThread, (),
                      (needs_input, agent, applied_at, archived_at, base_commit, branch_name, created_at, effort,
                       folder_id, id, last_error, last_event_sequence, model, permission_mode, provider_id,
                       provider_session_id, status, tab_id, title, unread, updated_at, workspace_id, worktree_path))

inline constexpr std::size_t MAX_THREAD_ERROR_BYTES = 1024;

// "idle", "starting", "running", "waiting-input", "failed", "stopped", "archived".
std::string_view thread_status_name(WorkspaceThreadStatus status);
std::optional<WorkspaceThreadStatus> thread_status_from_name(std::string_view name);
std::string_view thread_permission_mode_name(ThreadPermissionMode mode);
std::optional<ThreadPermissionMode> permission_mode_from_name(std::string_view name);

// Starting, running or waiting-input: a turn is under way.
bool is_thread_turn_active(WorkspaceThreadStatus status);

// ---- reading ----
Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Connection& connection,
                                                                           std::string_view thread_id);
Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Database& database,
                                                                           std::string_view thread_id);
// The unarchived threads of a workspace (of one tab when given), newest
// activity first, the later insert first among equal times.
Result<std::vector<WorkspaceThread>, StorageError> list_workspace_threads(Database& database,
                                                                          std::string_view workspace_id,
                                                                          const std::optional<std::string>& tab_id);
// The unarchived threads of every visible workspace, each workspace's newest
// activity first, read through the caller's connection (and transaction).
Result<std::vector<WorkspaceThread>, StorageError> list_listed_threads(Connection& connection);
// Whether a thread works in the folder (compared as stored).
Result<bool, StorageError> thread_holds_worktree(Connection& connection, const std::string& folder);

// ---- writing ----
// The id must read as a UUID (else Validation, the store untouched).
Result<void, StorageError> insert_workspace_thread(Database& database, const WorkspaceThread& thread);
// Clears the applied mark of a thread that is neither archived nor busy;
// whether a row changed.
Result<bool, StorageError> clear_thread_applied(Database& database, std::string_view thread_id);

// The writes a runtime makes to its thread; each says whether a row changed.
Result<bool, StorageError> set_workspace_thread_status(Database& database, std::string_view thread_id,
                                                       WorkspaceThreadStatus status);
// A runtime ready for turns: the thread becomes idle unless a send already
// answered "starting" for a turn on its way, which keeps that status until
// the turn runs.
Result<bool, StorageError> mark_workspace_thread_ready(Database& database, std::string_view thread_id);
// A message holds 1 to 1,024 bytes (else Validation); none clears the error.
Result<bool, StorageError> set_workspace_thread_error(Database& database, std::string_view thread_id,
                                                      const std::optional<std::string>& message);
Result<bool, StorageError> set_workspace_thread_provider_session(Database& database, std::string_view thread_id,
                                                                 const std::optional<std::string>& session_id);

// Stores a title taken from the conversation unless the user gave one of
// their own; whether a row changed. The caller checks and trims the title
// and holds the store lock (the tabs that show the thread change with it).
Result<bool, StorageError> write_derived_thread_title(Connection& connection, std::string_view thread_id,
                                                      std::string_view title);
// The user's own title for an unarchived thread; whether a row changed.
Result<bool, StorageError> write_custom_thread_title(Connection& connection, std::string_view thread_id,
                                                     std::string_view title);
// Model, effort and (when given) permission mode of an idle thread, in one
// transaction; whether a row changed. The id must read as a UUID.
Result<bool, StorageError> store_thread_settings(Database& database, std::string_view thread_id,
                                                 const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort,
                                                 std::optional<ThreadPermissionMode> mode);
// Archives the thread at `archived_at` (now when none).
Result<void, StorageError> archive_workspace_thread(Database& database, std::string_view thread_id,
                                                    const std::optional<std::string>& archived_at);
// Moves an unarchived thread into a folder of its own workspace (none: out
// of any folder); whether a row changed.
Result<bool, StorageError> move_thread_to_folder(Database& database, std::string_view thread_id,
                                                 const std::optional<std::string>& folder_id);
// Takes every thread out of the folder (the caller's transaction).
Result<void, StorageError> clear_thread_folder(Connection& connection, std::string_view folder_id);
// After an event was appended (the caller's transaction): the thread's
// newest sequence and update time, and its activity time when the event is
// a conversational one.
Result<void, StorageError> note_thread_event(Connection& connection, std::string_view thread_id,
                                             std::string_view event_id, std::int64_t sequence,
                                             std::string_view occurred_at);

// The id must read as a UUID and the commit hold 1 to 128 bytes without
// white space or control characters (else Validation); both change only an
// idle, unapplied, unarchived thread and say whether a row changed.
Result<bool, StorageError> mark_thread_applied(Connection& connection, std::string_view thread_id,
                                               std::string_view applied_at, std::string_view base_commit);
Result<bool, StorageError> set_thread_base_commit(Connection& connection, std::string_view thread_id,
                                                  std::string_view base_commit);

}  // namespace qm
