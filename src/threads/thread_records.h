#pragma once
// The stored workspace thread: its record and two enumerations, reading and
// inserting rows, the writes that runtimes and commands make to one thread
// (status, error, provider session, applied mark, title), its JSON form, and
// the checks and error mapping that every thread command shares.
//
// Every function that takes a Database takes the store lock for one
// statement; those that take a Connection expect the caller to hold it.

#include "agents/agent_kind_record.h"
#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "common/uuid.h"
#include "storage/storage_error.h"
#include "workspaces/workspace.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;
struct RunReviewSource;
struct TerminalTab;

enum class WorkspaceThreadStatus : std::uint8_t { idle, starting, running, waiting_input, failed, stopped, archived };
BOOST_DESCRIBE_ENUM(WorkspaceThreadStatus, idle, starting, running, waiting_input, failed, stopped, archived)
template <> struct EnumTraits<WorkspaceThreadStatus> { static constexpr NameStyle style = NameStyle::kebab; };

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

inline constexpr const char* DEFAULT_THREAD_TITLE = "New thread";
inline constexpr std::size_t MAX_THREAD_ERROR_BYTES = 1024;

// "idle", "starting", "running", "waiting-input", "failed", "stopped", "archived".
std::string_view thread_status_name(WorkspaceThreadStatus status);
std::optional<WorkspaceThreadStatus> thread_status_from_name(std::string_view name);
std::string_view thread_permission_mode_name(ThreadPermissionMode mode);
std::optional<ThreadPermissionMode> permission_mode_from_name(std::string_view name);

// Starting, running or waiting-input: a turn is under way.
bool is_thread_turn_active(WorkspaceThreadStatus status);

// ---- reading and writing the row ----
Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Connection& connection,
                                                                           std::string_view thread_id);
Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Database& database,
                                                                           std::string_view thread_id);
// The unarchived threads of a workspace (of one tab when given), newest
// activity first, the later insert first among equal times.
Result<std::vector<WorkspaceThread>, StorageError> list_workspace_threads(Database& database,
                                                                          std::string_view workspace_id,
                                                                          const std::optional<std::string>& tab_id);
// The id must read as a UUID (else Validation, the store untouched).
Result<void, StorageError> insert_workspace_thread(Database& database, const WorkspaceThread& thread);
// Clears the applied mark of a thread that is neither archived nor busy;
// whether a row changed.
Result<bool, StorageError> clear_thread_applied(Database& database, std::string_view thread_id);

// The writes a runtime makes to its thread; each says whether a row changed.
Result<bool, StorageError> set_workspace_thread_status(Database& database, std::string_view thread_id,
                                                       WorkspaceThreadStatus status);
// A message holds 1 to 1,024 bytes (else Validation); none clears the error.
Result<bool, StorageError> set_workspace_thread_error(Database& database, std::string_view thread_id,
                                                      const std::optional<std::string>& message);
Result<bool, StorageError> set_workspace_thread_provider_session(Database& database, std::string_view thread_id,
                                                                 const std::optional<std::string>& session_id);

// ---- titles ----
// The first non-empty line (else the whole text), trimmed, its first 80
// characters plus "…" when longer. Control characters such as a tab become
// spaces, so that the title always passes the stored-title check.
std::string derive_thread_title(std::string_view text);
// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view leading_characters(std::string_view text, std::size_t count);
// 1 to 120 characters after trimming and no control character.
bool valid_stored_thread_title(std::string_view title);
// Stores the trimmed title unless the user gave one of their own; whether a
// row changed. A title failing `valid_stored_thread_title` is Validation.
Result<bool, StorageError> store_derived_thread_title(Database& database, std::string_view thread_id,
                                                      std::string_view title);

// ---- JSON ----
boost::json::value write_workspace_thread_json(const WorkspaceThread& thread);

// The view of a thread that the worktree review takes.
RunReviewSource thread_review_run(const WorkspaceThread& thread);

// ---- checks shared by the thread commands ----
bool valid_thread_workspace_id(std::string_view text);
Result<WorkspaceSummary, CommandError> load_thread_workspace(Database& database, std::string_view workspace_id);
Result<const TerminalTab*, CommandError> find_thread_tab(const WorkspaceSummary& workspace, std::string_view tab_id);
bool valid_thread_text(const std::optional<std::string>& text, std::size_t max_bytes);
Result<void, CommandError> validate_thread_model_and_effort(AgentKind agent, const std::optional<std::string>& model,
                                                            const std::optional<std::string>& effort);

// An archive time, or the archived status.
bool is_thread_archived(const WorkspaceThread& thread);
// A thread that can take a turn, a change of settings, an apply or an undo:
// INVALID_STATE when archived, THREAD_BUSY while a turn is under way.
Result<void, CommandError> check_thread_idle(const WorkspaceThread& thread);

// The thread named by a request: INVALID_ARGUMENT for an id that is not a
// UUID, NOT_FOUND when no row has it, storage failures mapped.
Result<WorkspaceThread, CommandError> load_requested_thread(Database& database, std::string_view thread_id);

// The key under which the browser broker keeps a thread's static preview: the
// thread id with its last six bytes XORed with a fixed mask, so that it never
// equals the thread's own id or a run's; INVALID_ARGUMENT for an id that is
// not a UUID.
Result<Uuid, CommandError> thread_preview_owner(std::string_view thread_id);

}  // namespace qm
