/*
 * Builds the application's state from the store and brings the tasks of cut-off work up to date.
 * Opening goes in a fixed order, first the store, then the tasks, then the handles, so a step that
 * fails returns before any state exists. The start-up variant chooses the directory, calls that
 * and reduces an error to text, while the shut-down function works on a database that is already
 * open.
 */
#include "app_state/application_state.h"

#include "browser/browser_broker.h"
#include "common/log.h"
#include "common/time.h"
#include "run_records/task_status_roll_up.h"

#include "storage/recovery.h"
#include "storage/store.h"
#include "storage/store_notice.h"

#include <cstdio>

namespace qm {

Result<ApplicationState, StorageError> open_application_state(const std::filesystem::path& data_directory)
{
    auto store = TRY(open_store(data_directory));
    // The store failed the runs that an earlier run of the application cut
    // off; their tasks follow.
    TRY(recover_interrupted_tasks(*store.database, now_rfc3339()));
    ApplicationState state;
    state.data_directory_ = std::make_shared<const std::filesystem::path>(data_directory);
    state.database_ = std::move(store.database);
    state.terminal_registry_ = std::make_shared<TerminalRegistry>();
    state.workspace_runtime_locks_ = std::make_shared<WorkspaceRuntimeLocks>();
    state.browser_broker_ = std::make_shared<BrowserBrokerSlot>();
    state.background_runner_enabled_ = std::make_shared<std::atomic<bool>>(store.background_runner_enabled);
    // Made even when the store reported nothing, so that store_notice() has an object to share and
    // a notice can still be raised later.
    state.store_notice_ = std::make_shared<StoreNotice>();
    if (store.notice)
        state.store_notice_->raise(*store.notice);
    return state;
}

Result<void, StorageError> store_interrupted_work(Database& database)
{
    // One time serves both steps, so the work and its tasks are given the same moment.
    const auto now = now_rfc3339();
    TRY(recover_interrupted_work(database, now));
    return recover_interrupted_tasks(database, now);
}

Result<ApplicationState, std::string> open_application_state_for_start(const DataDirectoryEnvironment& environment)
{
    auto data_directory = choose_data_directory(environment);
    if (!data_directory)
        return unexpected(std::move(data_directory.error().message));
    auto state = open_application_state(*data_directory);
    if (!state) {
        // The sentence that ends start-up hides the cause; the log and
        // standard error keep it.
        auto cause = state.error().debug_string();
        qm::log::errorf("the store in {} could not be opened: {}", data_directory->string(), cause);
        std::fprintf(stderr, "The store in %s could not be opened: %s\n", data_directory->c_str(), cause.c_str());
        return unexpected(std::string(state.error().message()));
    }
    return std::move(*state);
}

}  // namespace qm
