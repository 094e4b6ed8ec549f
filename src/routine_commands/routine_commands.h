#pragma once
// The phase_twelve commands of routines: saving, removing and running one
// now. Each fails with a JSON string, the message itself, and answers with
// the connectors snapshot.

#include "agents/agent_kind_record.h"
#include "common/json/record.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "plugins/command_checks.h"
#include "routines/routine_settings.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace qm {

class ApplicationState;
struct RoutineServices;

// The members' order on the wire is the one described below, the settings'
// among the request's own.
struct SaveRoutineRequest : RoutineSettings {
    std::optional<std::string> id;
    AgentKind agent = AgentKind::codex;
};
BOOST_DESCRIBE_STRUCT(SaveRoutineRequest, (),
                      (id, name, prompt, workspace_id, agent, model, effort, execution_mode, thread_folder_id,
                       schedule_kind, schedule_value, timezone, permission_mode, overlap_policy, catchup_policy,
                       enabled, skill_ids, plugin_ids))
template <>
struct RecordTraits<SaveRoutineRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

ConnectorReply save_routine(ApplicationState& state, const SaveRoutineRequest& request);
ConnectorReply remove_routine(ApplicationState& state, const IdRequest& request);
// Launches one run of the routine now, whatever its schedule and switch.
ConnectorReply run_routine(RoutineServices& services, const IdRequest& request);

}  // namespace qm
