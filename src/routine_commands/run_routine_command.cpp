// Running a routine now, outside its schedule.
#include "routine_commands/routine_commands.h"

#include "app_state/application_state.h"
#include "routine_runner/routine_launch.h"
#include "routines/routine_store.h"

#include <algorithm>
#include <chrono>

namespace qm {

ConnectorReply run_routine(RoutineServices& services, const IdRequest& request)
{
    auto routines = load_routines(services.database());
    if (!routines)
        return tl::unexpected(std::string(routines.error().message()));
    // The id is compared as plain text and not checked for its form: a malformed id matches
    // nothing and gets the same answer as a removed routine.
    auto routine = std::find_if(routines->begin(), routines->end(),
                                [&](const Routine& stored) { return stored.id == request.id; });
    if (routine == routines->end())
        return tl::unexpected(std::string("The routine no longer exists."));
    auto launched = TRY(launch_routine_run(services, *routine, "manual", SystemTime(std::chrono::system_clock::now())));
    // The launch itself queues nothing. It only reports that a run is in flight and that the
    // overlap policy is "queue-one", so a manual request is refused here.
    if (launched == RoutineLaunchOutcome::queued)
        return tl::unexpected(std::string(
            "This routine already has an active run. Wait for it to finish before starting another manual run."));
    // Also the outcome when the run's row was not inserted, besides a run in flight under another
    // overlap policy.
    if (launched == RoutineLaunchOutcome::skipped)
        return tl::unexpected(
            std::string("This routine already has an active run. Open its latest result to continue or review it."));
    return connectors_snapshot_reply(services.application);
}

}  // namespace qm
