/*
 * Opens the store of a data directory and gathers it, with newly made live registries, into one
 * state whose members are shared handles. The start-up variant first settles which directory to
 * use and turns an error from either step into plain text.
 */
#include "app/state/application_state.h"

#include "storage/store.h"

namespace qm {

Result<ApplicationState, StorageError> open_application_state(const std::filesystem::path& data_directory)
{
    auto store = TRY(open_store(data_directory));
    ApplicationState state;
    state.data_directory_ = std::make_shared<const std::filesystem::path>(data_directory);
    state.database_ = std::move(store.database);
    state.terminal_registry_ = std::make_shared<TerminalRegistry>();
    state.workspace_runtime_locks_ = std::make_shared<WorkspaceRuntimeLocks>();
    // The flag starts with the value that opening the store returned.
    state.background_runner_enabled_ = std::make_shared<std::atomic<bool>>(store.background_runner_enabled);
    return state;
}

Result<ApplicationState, std::string> open_application_state_for_start(const DataDirectoryEnvironment& environment)
{
    auto data_directory = choose_data_directory(environment);
    if (!data_directory)
        return unexpected(std::move(data_directory.error().message));
    auto state = open_application_state(*data_directory);
    if (!state)
        return unexpected(std::string(state.error().message()));
    return std::move(*state);
}

}  // namespace qm
