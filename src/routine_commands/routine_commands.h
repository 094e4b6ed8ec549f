#pragma once
// The phase_twelve commands of routines: saving, removing and running one
// now. Each fails with a JSON string, the message itself, and answers with
// the connectors snapshot.

#include "agents/agent_kind_record.h"
#include "common/json/record.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "plugins/command_checks.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

class ApplicationState;
struct RoutineServices;

struct SaveRoutineRequest {
    std::optional<std::string> id;
    std::string name;
    std::string prompt;
    std::string workspace_id;
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string execution_mode;
    std::optional<std::string> thread_folder_id;
    std::string schedule_kind;
    std::string schedule_value;
    std::string timezone;
    std::string permission_mode;
    std::string overlap_policy;
    std::string catchup_policy;
    bool enabled = false;
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};
BOOST_DESCRIBE_STRUCT(SaveRoutineRequest, (),
                      (id, name, prompt, workspace_id, agent, model, effort, execution_mode, thread_folder_id,
                       schedule_kind, schedule_value, timezone, permission_mode, overlap_policy, catchup_policy,
                       enabled, skill_ids, plugin_ids))
template <>
struct RecordTraits<SaveRoutineRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

ConnectorReply phase_twelve_save_routine(ApplicationState& state, const SaveRoutineRequest& request);
ConnectorReply phase_twelve_remove_routine(ApplicationState& state, const IdRequest& request);
// Launches one run of the routine now, whatever its schedule and switch.
ConnectorReply phase_twelve_run_routine(RoutineServices& services, const IdRequest& request);

}  // namespace qm
