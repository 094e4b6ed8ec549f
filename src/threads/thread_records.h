#pragma once
// The workspace thread's titles, its JSON form, and the checks and error
// mapping that every thread command shares. The record and every statement
// on its table are in the thread store (threads/thread_store.h).

#include "agents/agent_kind_record.h"
#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "common/uuid.h"
#include "storage/storage_error.h"
#include "thread_store/thread_store.h"
#include "workspaces/workspace.h"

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

inline constexpr const char* DEFAULT_THREAD_TITLE = "New thread";

// ---- titles ----
// The first non-empty line (else the whole text), trimmed, its first 80
// characters plus "…" when longer. Control characters such as a tab become
// spaces, so that the title always passes the stored-title check.
std::string derive_thread_title(std::string_view text);
// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view leading_characters(std::string_view text, std::size_t count);
// 1 to 120 characters after trimming and no control character.
bool valid_stored_thread_title(std::string_view title);
// Stores the trimmed title unless the user gave one of their own, and names
// the tabs that show the thread after it; whether a row changed. A title
// failing `valid_stored_thread_title` is Validation.
Result<bool, StorageError> store_derived_thread_title(Database& database, std::string_view thread_id,
                                                      std::string_view title);
// The user's own (checked and trimmed) title for an unarchived thread;
// whether a row changed. The tabs that show the thread take it as well.
Result<bool, StorageError> store_custom_thread_title(Database& database, std::string_view thread_id,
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
