#pragma once
// The `runtime_meta` key-value table: one-off migration markers, ordering
// lists and stored preferences. Each accessor takes the store lock itself.

#include "common/result.h"
#include "storage/storage_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Connection;
class Database;

namespace runtime_meta_keys {
inline constexpr const char* RUNTIME_PREFERENCES = "runtime_preferences_v2";
inline constexpr const char* KEEP_INACTIVE_WORKSPACES_RUNNING = "keep_inactive_workspaces_running";
inline constexpr const char* PROJECT_ORDER = "project_order";
inline constexpr const char* WORKSPACE_ORDER = "workspace_order";
inline constexpr const char* TERMINAL_GRID_DEFAULT = "terminal_grid_default_v1";
inline constexpr const char* TIMELINE_LAST_CLEANUP_AT = "blackbox_last_cleanup_at";
inline constexpr const char* BACKGROUND_RUNNER_ENABLED = "background_runner_enabled";
inline constexpr const char* DICTATION_SHORTCUT = "dictation_shortcut_v1";
inline constexpr const char* DICTATION_PILL_POSITION = "dictation_pill_position_v1";
}  // namespace runtime_meta_keys

// The value under `key`, or none when the key was never written.
Result<std::optional<std::string>, StorageError> read_runtime_meta(Database& database, std::string_view key);
// The same on a connection whose lock the caller holds.
Result<std::optional<std::string>, StorageError> read_runtime_meta(Connection& connection, std::string_view key);
// Changes whenever this process writes a `runtime_meta` value or opens a
// store: readers that keep something derived from stored values compare it
// to know when to read again.
std::uint64_t runtime_meta_generation();
void note_runtime_meta_change();

// Upserts `value` under `key` (one statement, no transaction of its own).
Result<void, StorageError> write_runtime_meta(Database& database, std::string_view key, std::string_view value);
// The same on the writing connection, whose lock the caller holds.
Result<void, StorageError> write_runtime_meta(Connection& connection, std::string_view key, std::string_view value);

// The user's order of projects and of workspaces (JSON arrays of ids) and the
// time of the last history cleanup, written on a connection whose lock the
// caller holds, inside its transaction when one is open. They leave the
// generation alone: a caller whose value is read through it notes the change
// once the transaction is committed.
Result<void, StorageError> write_project_order(Connection& connection, std::string_view ids);
Result<void, StorageError> write_workspace_order(Connection& connection, std::string_view ids);
Result<void, StorageError> write_timeline_last_cleanup_at(Connection& connection, std::string_view finished_at);

}  // namespace qm
