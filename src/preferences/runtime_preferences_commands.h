#pragma once
// `phase_ten_update_runtime_preferences`: the only command that writes the
// user's runtime preferences. It stores the whole document, applies the
// keep-running setting at once when it is off, and answers with a fresh
// desktop snapshot.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Database;

// The whole preferences document; each value is checked by the command body.
struct PhaseTenRuntimePreferencesRequest {
    boost::json::value agent_budgets;
    boost::json::value blackbox;
    boost::json::value keep_inactive_workspaces_running;
    boost::json::value model_providers;
    boost::json::value notifications;
    boost::json::value resource_manager;
    boost::json::value terminal;
    boost::json::value usage_limits;
};
BOOST_DESCRIBE_STRUCT(PhaseTenRuntimePreferencesRequest, (),
                      (agent_budgets, blackbox, keep_inactive_workspaces_running, model_providers, notifications,
                       resource_manager, terminal, usage_limits))

template <>
struct RecordTraits<PhaseTenRuntimePreferencesRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// A visible workspace as the keep-running rule needs it.
struct WorkspaceOpening {
    std::string id;
    std::string last_opened_at;
};

// What the update needs of the application; ApplicationState provides it.
class RuntimePreferencesServices {
public:
    virtual ~RuntimePreferencesServices() = default;

    virtual Database& database() = 0;
    // The visible workspaces in the user's order (list_visible_workspaces).
    virtual Result<std::vector<WorkspaceOpening>, StorageError> list_visible_workspaces() = 0;
    // The one reach into the terminal registry: closes, with
    // close_workspace_terminals and each under its own runtime lock, every
    // key of running_terminal_workspace_ids other than `active_workspace_id`
    // (every key when none), in list order. `close_workspaces_other_than`
    // does the choosing.
    virtual void close_inactive_workspace_terminals(const std::optional<std::string>& active_workspace_id) = 0;
    // A fresh desktop snapshot without a requested workspace, as sent.
    virtual Result<boost::json::value, CommandError> load_desktop_snapshot(DocumentForm form) = 0;
};

// Calls `close` for each key of `running` (in order) that is not `active`.
void close_workspaces_other_than(const std::vector<std::string>& running, const std::optional<std::string>& active,
                                 const std::function<void(const std::string&)>& close);

Result<boost::json::value, CommandError> update_runtime_preferences(RuntimePreferencesServices& services,
                                                                    const PhaseTenRuntimePreferencesRequest& request,
                                                                    DocumentForm form);

}  // namespace qm
