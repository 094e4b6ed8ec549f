/*
 * Runs a team execution on a registered background thread and writes the final state when the
 * execution stops early. Starting registers the run, which yields the cancel flag shared by the
 * registry and the executor; the thread then executes, settles a failure in the database and
 * unregisters. The start-up routine repairs work items in runs whose thread no longer exists. Both
 * settling functions load a run, change a copy of its items and store that through a partial
 * update.
 */
#include "team_runs/team_run_thread.h"

#include "common/log.h"
#include "common/time.h"
#include "storage/database.h"
#include "team_run_store/team_run_store.h"
#include "team_runs/team_run_services.h"

#include <boost/json/string.hpp>

namespace qm {

void settle_stopped_team_run(Database& database, const std::string& run_id, TeamExecutionFailure failure)
{
    // A storage error and a run that no longer exists are treated alike: there is nothing to
    // settle, and no event is recorded.
    auto loaded = lock_and_load_team_run(database, run_id);
    if (!loaded || !*loaded)
        return;
    TeamRun run = std::move(**loaded);
    TeamRunStatus final_status;
    // An end that is already stored wins over the failure passed in: a run stored as blocked stays
    // blocked even when the executor reports a cancellation. Only a run without such an end takes
    // its status from the failure.
    if (run.status == TeamRunStatus::blocked || run.status == TeamRunStatus::failed ||
        run.status == TeamRunStatus::cancelled)
        final_status = run.status;
    else
        final_status = failure == TeamExecutionFailure::cancelled ? TeamRunStatus::cancelled : TeamRunStatus::failed;
    auto now = now_rfc3339();
    for (auto& item : run.work_items) {
        // Running items share the fate of the run. Queued ones never began, so they become
        // cancelled even in a failed run; in a blocked run they stay queued. With one running and
        // one queued item, a failed run ends with failed and cancelled.
        if (item.status == TeamWorkItemStatus::running) {
            item.status = final_status == TeamRunStatus::blocked     ? TeamWorkItemStatus::blocked
                          : final_status == TeamRunStatus::cancelled ? TeamWorkItemStatus::cancelled
                                                                     : TeamWorkItemStatus::failed;
            item.finished_at = now;
        } else if (item.status == TeamWorkItemStatus::queued && final_status != TeamRunStatus::blocked) {
            item.status = TeamWorkItemStatus::cancelled;
            item.finished_at = now;
        }
    }
    TeamRunUpdate update;
    update.status = final_status;
    update.work_items = run.work_items;
    // A more exact error that the run already holds is kept; the general one only fills the gap.
    update.error = std::optional<std::string>(run.error.value_or(WORKER_FAILED_ERROR));
    // A blocked run needs attention but is not over, so it gets no completion time.
    if (final_status != TeamRunStatus::blocked)
        update.completed_at = std::optional<std::string>(now);
    if (auto saved = update_team_run(database, run_id, update); !saved)
        qm::log::warnf("team run {}: final state not stored", run_id);

    const char* type = "team.run.failed";
    const char* summary = "Agent swarm run failed";
    if (final_status == TeamRunStatus::cancelled) {
        type = "team.run.cancelled";
        summary = "Agent swarm run cancelled";
    } else if (final_status == TeamRunStatus::blocked) {
        type = "team.run.blocked";
        summary = "Agent swarm run needs attention";
    }
    record_timeline_event_with_field(database, team_run_event_refs(run.id, run.workspace_id), type, "team", summary,
                                     {"status", boost::json::string(team_run_status_text(final_status))});
}

void settle_interrupted_team_runs(Database& database)
{
    // Only the ids leave the inner block. The storage lock has to be released at its end, because
    // the loop locks again for each run it loads.
    std::vector<std::string> ids;
    {
        auto storage = lock_storage(database);
        if (!storage)
            return;
        // A text test first: only runs that may hold such items are loaded.
        auto found = failed_team_run_ids_with_open_items(**storage);
        if (!found)
            return;
        ids = std::move(*found);
    }
    for (const auto& id : ids) {
        auto loaded = lock_and_load_team_run(database, id);
        // One run that cannot be loaded does not keep the others from being settled.
        if (!loaded || !*loaded)
            continue;
        auto items = (*loaded)->work_items;
        // Items take the completion time of their run where it has one, so they do not appear to
        // have ended at this later start-up.
        auto finished_at = (*loaded)->completed_at.value_or(now_rfc3339());
        bool changed = false;
        for (auto& item : items) {
            if (item.status != TeamWorkItemStatus::running && item.status != TeamWorkItemStatus::queued)
                continue;
            item.status = item.status == TeamWorkItemStatus::running ? TeamWorkItemStatus::failed
                                                                     : TeamWorkItemStatus::cancelled;
            item.finished_at = finished_at;
            changed = true;
        }
        // The text test can also pick runs without open items; those are not written again.
        if (!changed)
            continue;
        TeamRunUpdate update;
        // Only the items are set in the update, as the run's own status was settled earlier.
        update.work_items = std::move(items);
        if (auto saved = update_team_run(database, id, update); !saved)
            qm::log::warnf("team run {}: interrupted work items not settled", id);
    }
}

void run_team_run_thread(const std::shared_ptr<TeamRunServices>& services, const std::string& run_id,
                         const WorkspaceSummary& workspace, const CancelFlag& cancel,
                         const TeamExecutionOptions& options)
{
    auto executed = run_team_execution(*services, run_id, workspace, cancel, options);
    if (!executed) {
        qm::log::infof("team run {} stopped: {}", run_id, team_execution_failure_text(executed.error()));
        // Settling comes before unregistering: while the run is registered, another start is
        // turned away, so no second thread can work on it as its final state is written. After a
        // success nothing is settled here.
        settle_stopped_team_run(services->database(), run_id, executed.error());
    }
    services->active_team_runs().unregister_active_team_run(run_id);
}

TeamRunThreadStart spawn_team_run_thread(const std::shared_ptr<TeamRunServices>& services, const std::string& run_id,
                                         const WorkspaceSummary& workspace, const TeamExecutionOptions& options)
{
    auto& active = services->active_team_runs();
    // Registration comes before the thread starts and doubles as the test for a run in progress:
    // no flag means that the id is taken.
    auto cancel = active.register_active_team_run(run_id);
    if (!cancel)
        return TeamRunThreadStart::already_active;
    // The registry owns the thread: stopping it raises the flag and joins.
    bool started = active.start_thread(run_id, "qm-team-run", [services, run_id, workspace, cancel, options] {
        run_team_run_thread(services, run_id, workspace, cancel, options);
    });
    if (!started) {
        qm::log::errorf("team run {}: thread not started", run_id);
        return TeamRunThreadStart::spawn_failed;
    }
    return TeamRunThreadStart::started;
}

}  // namespace qm
