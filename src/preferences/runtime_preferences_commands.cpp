/*
 * Carries out an update of the runtime preferences. update_runtime_preferences rebuilds the
 * request as one JSON document, has it checked and normalised, stores the result, closes terminals
 * if the setting asks for it, and answers with a desktop snapshot. A failing step returns its
 * error and the later ones do not run.
 */
#include "preferences/runtime_preferences_commands.h"

#include "preferences/preferences_update.h"

#include <boost/json/object.hpp>

namespace qm {

namespace {

// The keys must be spelled as the shape test looks them up; a misspelt section counts as missing.
boost::json::value preferences_document(const PhaseTenRuntimePreferencesRequest& request)
{
    return boost::json::object{
        {"agentBudgets", request.agent_budgets},
        {"blackbox", request.blackbox},
        {"keepInactiveWorkspacesRunning", request.keep_inactive_workspaces_running},
        {"modelProviders", request.model_providers},
        {"notifications", request.notifications},
        {"resourceManager", request.resource_manager},
        {"terminal", request.terminal},
        {"usageLimits", request.usage_limits},
    };
}

// Only the workspace in front keeps its terminals running.
Result<void, CommandError> close_inactive_workspaces(RuntimePreferencesServices& services)
{
    auto workspaces = TRY(services.list_visible_workspaces().map_error(workspace_command_error_from_storage_error));
    services.close_inactive_workspace_terminals(most_recently_opened_workspace(workspaces));
    return {};
}

}  // namespace

void close_workspaces_other_than(const std::vector<std::string>& running, const std::optional<std::string>& active,
                                 const std::function<void(const std::string&)>& close)
{
    // With no active workspace every running key is closed.
    for (const auto& key : running)
        if (!active || key != *active)
            close(key);
}

Result<boost::json::value, CommandError> update_runtime_preferences(RuntimePreferencesServices& services,
                                                                    const PhaseTenRuntimePreferencesRequest& request,
                                                                    DocumentForm form)
{
    auto preferences = TRY(read_runtime_preferences_update(preferences_document(request)));
    TRY(store_runtime_preferences(services.database(), preferences));
    // Runs after the store, so when listing the workspaces fails the caller gets an error although
    // the new preferences are already stored.
    if (!preferences.keep_inactive_workspaces_running)
        TRY(close_inactive_workspaces(services));
    return services.load_desktop_snapshot(form);
}

}  // namespace qm
