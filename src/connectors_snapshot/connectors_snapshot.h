#pragma once
// The connectors snapshot: every plugin connection (health "error" where a
// readiness rule fails), skill, binding, selection, routine, the newest 100
// routine runs and the background runner switch. Every phase_twelve command
// that changes something answers with it, loaded afresh; each fails with a
// JSON string, the message itself.

#include "common/result.h"
#include "platform/keychain/keychain.h"
#include "plugins/plugin_connection.h"
#include "routines/routine_store.h"
#include "skills/skill_store.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace qm {

class ApplicationState;
class Database;

struct ConnectorsSnapshot;

// The reply of a phase_twelve command that changes something: the snapshot
// loaded afresh, or the failure's message.
using ConnectorReply = Result<ConnectorsSnapshot, std::string>;

struct ConnectorsSnapshot {
    std::vector<PluginConnection> plugins;
    std::vector<Skill> skills;
    std::vector<CapabilityBinding> bindings;
    std::vector<CapabilitySelection> selections;
    std::vector<Routine> routines;
    std::vector<RoutineRun> routine_runs;
    bool background_runner_enabled = false;
};
BOOST_DESCRIBE_STRUCT(ConnectorsSnapshot, (),
                      (plugins, skills, bindings, selections, routines, routine_runs, background_runner_enabled))

// Each list under its own storage lock, so not one transaction; keychain
// reads happen outside the lock and never fail the load. The failure is the
// storage error's display text.
Result<ConnectorsSnapshot, std::string> load_connectors_snapshot(Database& database, const Keychain& keychain);

// The snapshot, or the failure's message.
ConnectorReply connectors_snapshot_reply(Database& database, const Keychain& keychain);
// The same from the application's store and keychain.
ConnectorReply connectors_snapshot_reply(const ApplicationState& state);

}  // namespace qm
