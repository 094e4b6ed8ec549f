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

struct OpenedStore {
    std::shared_ptr<Database> database;
    // On exactly when `runtime_meta` holds "true" under `background_runner_enabled`.
    bool background_runner_enabled = false;
    // What the window's banner says about the store's files as the start
    // found them (an emptied store, a damaged write-ahead log), or none.
    // The whole store is checked after the start (storage/store_check.h).
    std::optional<std::string> notice;
};

// Prepares `data_directory` (created 0700 when missing) and opens, upgrades
// and repairs the database in it. The database and its companions are
// private to the user (0600). Any failing step ends the open with its error
// and nothing stays open; changes already committed stay on disk, and of the
// copies the start kept only those its findings name.
Result<OpenedStore, StorageError> open_store(const std::filesystem::path& data_directory);

// Whether the database predates projects and already holds workspaces: then
// a copy is kept before the upgrade changes it.
Result<bool, StorageError> needs_pre_project_backup(Connection& connection);

}  // namespace qm
