#pragma once
// Launching one run of a routine: refuses a second run in flight, records
// the run with a snapshot of what it was given, then starts an agent task
// in a terminal or a new workspace thread whose first message is the
// routine's prompt.

#include "app_state/application_state.h"
#include "common/result.h"
#include "common/time.h"
#include "routines/routine_store.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qm {

class RunServices;
class ThreadServices;
struct PluginConnection;
struct Skill;

// What launches take from the application: the store, the task path and
// the thread path. Without thread services the runner starts nothing.
struct RoutineServices {
    ApplicationState application;
    std::shared_ptr<const RunServices> runs;
    std::shared_ptr<ThreadServices> threads;

    Database& database() const { return application.database(); }
};

enum class RoutineLaunchOutcome { launched, queued, skipped };

inline constexpr const char* ROUTINE_AGENT_UNSUPPORTED = "The routine agent is unsupported.";
// A task that could not be started adds its cause after this sentence.
inline constexpr const char* ROUTINE_AGENT_NOT_LAUNCHED = "The routine agent could not be launched.";
inline constexpr const char* ROUTINE_NEEDS_TERMINAL_GROUP =
    "Thread routines require a terminal group in the selected workspace.";

// Starts one run of the routine as loaded by the caller with the trigger
// "schedule" or "manual"; `now` is the launch's time. Queued or skipped when
// the routine has a run in flight (nothing written); else the run is left
// "running" with its task or thread, or "failed" with the message returned
// and the failure counted on the routine.
Result<RoutineLaunchOutcome, std::string> launch_routine_run(const RoutineServices& services, const Routine& routine,
                                                             const std::string& trigger, SystemTime now);

// The prompt a routine's task is given: its own, then the line that tells
// the agent what the permission mode allows.
std::string routine_task_prompt(const Routine& routine);

// Connections a routine's run is given: bound, connected, enabled and not
// denied.
bool routine_plugin_selected(const PluginConnection& connection, const Routine& routine);

// What a run was given, with the keys of every object in ascending order.
boost::json::value routine_run_snapshot(const Routine& routine, const std::vector<Skill>& skills,
                                        const std::vector<PluginConnection>& plugins);

}  // namespace qm
