#pragma once
// The one managed state through which every command reaches the store and
// the live registries.

#include "common/result.h"
#include "platform/paths/data_directory.h"
#include "storage/storage_error.h"
#include "terminals/terminal.h"
#include "terminals/workspace_runtime_locks.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace qm {

class Database;
class BrowserBrokerSlot;
class StoreNotice;

// Every member is a shared handle: copying an ApplicationState clones the
// handles, and every copy sees the same objects. The other services (file
// watchers, searches, index workers, language servers, team runs, …) are
// managed states of their own, registered by their areas.
class ApplicationState {
public:
    const std::filesystem::path& data_directory() const { return *data_directory_; }
    Database& database() const { return *database_; }
    const std::shared_ptr<Database>& shared_database() const { return database_; }

    // The live terminals; copies of the state share the one registry.
    TerminalRegistry& terminal_registry() const { return *terminal_registry_; }

    // Guard no data: one lock per workspace key serialises the operations
    // that start, stop or pause that workspace's terminals. Taken before the
    // store lock and the terminal registry's lock.
    WorkspaceRuntimeLocks& workspace_runtime_locks() const { return *workspace_runtime_locks_; }

    // The browser broker, once the setup hook has started it.
    BrowserBrokerSlot& browser_broker() const { return *browser_broker_; }

    // What the window's banner says about the store: set by the start when
    // it found the store's files damaged or emptied, or later by the check
    // of the whole store (the log names the problem). Copies share it.
    const std::shared_ptr<StoreNotice>& store_notice() const { return store_notice_; }

    bool background_runner_enabled() const { return background_runner_enabled_->load(); }
    void set_background_runner_enabled(bool enabled) const { background_runner_enabled_->store(enabled); }

private:
    friend Result<ApplicationState, StorageError> open_application_state(const std::filesystem::path& data_directory);
    ApplicationState() = default;

    std::shared_ptr<const std::filesystem::path> data_directory_;
    std::shared_ptr<Database> database_;
    std::shared_ptr<TerminalRegistry> terminal_registry_;
    std::shared_ptr<WorkspaceRuntimeLocks> workspace_runtime_locks_;
    std::shared_ptr<BrowserBrokerSlot> browser_broker_;
    std::shared_ptr<std::atomic<bool>> background_runner_enabled_;
    std::shared_ptr<StoreNotice> store_notice_;
};

// Opens the store in `data_directory` (created when missing), upgrades it,
// repairs interrupted work and builds the state. Called once by the setup
// hook; its error (shown by StorageError::message()) ends start-up.
Result<ApplicationState, StorageError> open_application_state(const std::filesystem::path& data_directory);

// Stores the end of the work that a quit cut off, in the same words as the
// start after a crash: runs, checks, team runs and threads still under way
// fail or stop, and their tasks follow. For the shut-down, once the services
// that ran the work have stopped.
Result<void, StorageError> store_interrupted_work(Database& database);

// The setup hook's store step: settles the data directory by the start-up
// rule (QUILLMARROW_DATA_DIR when non-empty and absolute, else the
// application data directory) and opens the state there. On failure, the text
// that ends start-up: the path service's error, or the store error's display
// text such as "storage is unavailable".
Result<ApplicationState, std::string> open_application_state_for_start(
    const DataDirectoryEnvironment& environment = current_data_directory_environment());

}  // namespace qm
