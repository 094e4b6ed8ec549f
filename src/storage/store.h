#pragma once
// Opening the store at start: the data directory, the database file, the
// one-time copy before the projects upgrade, the upgrade, the thread-title
// fix and the repair of interrupted work.

#include "common/result.h"
#include "storage/storage_error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class Connection;
class Database;

inline constexpr const char* DATABASE_FILE_NAME = "quillmarrow.sqlite";
inline constexpr const char* PRE_PROJECT_BACKUP_FILE_NAME = "quillmarrow.pre-project-migration.sqlite";
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// The start's look for damage stops after this long: a large store must not
// hold up the window, and a check cut short claims nothing.
inline constexpr std::chrono::milliseconds STORE_CHECK_BUDGET{1000};

struct OpenedStore {
    std::shared_ptr<Database> database;
    // On exactly when `runtime_meta` holds "true" under `background_runner_enabled`.
    bool background_runner_enabled = false;
    // The first problem the start's check found (logged with the file's
    // path), or none.
    std::optional<std::string> damage;
};

// Prepares `data_directory` (created 0700 when missing) and opens, upgrades
// and repairs the database in it. The database and its companions are
// private to the user (0600). Any failing step ends the open with its error
// and nothing stays open; changes already committed stay on disk.
Result<OpenedStore, StorageError> open_store(const std::filesystem::path& data_directory);

// The first problem SQLite's quick check finds in the store, or none: none
// also when the check did not finish within `budget` (it is then given up,
// not waited for).
Result<std::optional<std::string>, StorageError> find_store_damage(Connection& connection,
                                                                   std::chrono::milliseconds budget);

// Whether the database predates projects and already holds workspaces: then
// a copy is kept before the upgrade changes it.
Result<bool, StorageError> needs_pre_project_backup(Connection& connection);

}  // namespace qm
