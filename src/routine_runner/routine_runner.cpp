/*
 * Works out what has become of the runs in flight, records it, and launches routines that have
 * come due. A look at a run ends in a Judgement, drawn from its task, else its thread, else its
 * age, and reconcile turns that into an update or a final status. A pass reconciles before it
 * fires, so a routine whose run has just ended can be launched again in the same pass. What a
 * storage error keeps from being done is tried again by a later pass, and the stop flag is looked
 * at between runs and between routines.
 */
#include "routine_runner/routine_runner.h"

#include "common/log.h"
#include "common/named_thread.h"
#include "runs/run_records.h"
#include "threads/thread_records.h"

#include <algorithm>

namespace qm {

namespace {

// What a look at a run's task or thread found.
struct Judgement {
    enum class Kind { none, update, final } kind = Kind::none;
    std::string status;
    // Written to the run as it stands: an empty one clears the message stored before, as when a
    // run goes from "needs-review" back to "running".
    std::optional<std::string> error;
};

Judgement nothing() { return {}; }
Judgement update(std::string status, std::optional<std::string> error = std::nullopt)
{
    return {Judgement::Kind::update, std::move(status), std::move(error)};
}
Judgement final_result(std::string status, std::optional<std::string> error = std::nullopt)
{
    return {Judgement::Kind::final, std::move(status), std::move(error)};
}

// Needs a run with a task id, which it dereferences unchecked.
Judgement judge_by_task(Database& database, const RoutineRun& run)
{
    auto task = lock_and_load_task(database, *run.task_id);
    // A failed read says nothing about the task, so the run stays as it is until the next pass.
    // Only a read that succeeds and finds no task ends the run.
    if (!task)
        return nothing();
    if (!*task)
        return final_result("failed", "The routine task no longer exists.");
    switch ((*task)->status) {
    case TaskStatus::completed: return final_result("completed");
    case TaskStatus::failed: return final_result("failed", "The routine agent run failed.");
    case TaskStatus::cancelled: return final_result("cancelled", "The routine agent run was cancelled.");
    default: break;
    }
    const auto& runs = (*task)->runs;
    bool needs_input = std::any_of(runs.begin(), runs.end(), [](const AgentRun& agent) { return agent.needs_input; });
    // Both branches compare with the stored status, so a run is written only when something
    // changed. With one of two agents waiting, a "running" run becomes "needs-review"; the next
    // pass finds the same flags and returns nothing.
    if (needs_input && run.status != "needs-review")
        return update("needs-review", "The agent paused for an action that requires user review.");
    if (!needs_input && run.status == "needs-review")
        return update("running");
    return nothing();
}

Judgement judge_by_thread(Database& database, const RoutineRun& run)
{
    auto thread = load_workspace_thread(database, *run.thread_id);
    if (!thread)
        return nothing();
    if (!*thread)
        return final_result("failed", "The routine thread no longer exists.");
    switch ((*thread)->status) {
    // Idle ends the run, and an ended run is no longer loaded as in flight, so later activity in
    // the thread does not touch it.
    case WorkspaceThreadStatus::idle: return final_result("completed");
    case WorkspaceThreadStatus::starting:
    case WorkspaceThreadStatus::running: return run.status == "needs-review" ? update("running") : nothing();
    case WorkspaceThreadStatus::waiting_input:
        return run.status != "needs-review" ? update("needs-review", "The thread paused for input or approval.")
                                            : nothing();
    case WorkspaceThreadStatus::failed: return final_result("failed", "The routine thread failed.");
    case WorkspaceThreadStatus::stopped:
    case WorkspaceThreadStatus::archived: return final_result("cancelled", "The routine thread was stopped.");
    }
    return nothing();
}

// A task id takes precedence over a thread id. A run with neither can only be waiting for its
// launch to link one, which is the case while it is "starting".
Judgement judge(Database& database, const RoutineRun& run, SystemTime now)
{
    if (run.task_id)
        return judge_by_task(database, run);
    if (run.thread_id)
        return judge_by_thread(database, run);
    if (run.status != "starting")
        return final_result("failed", "The routine run has no result to reconcile.");
    if (!run.started_at)
        return nothing();
    // A run started at 10:00:00 is still left alone at 10:02:00, as 120 seconds are not more than
    // the grace; at 10:02:01 it fails. A start time that cannot be parsed leaves the run
    // untouched.
    auto started = parse_rfc3339(*run.started_at);
    if (started && now - started->time > ROUTINE_LAUNCH_GRACE)
        return final_result("failed", "The routine launch was interrupted before a task was created.");
    return nothing();
}

std::string time_text(SystemTime time) { return format_rfc3339(time, FractionDigits::AsNeeded, UtcSuffix::Offset); }

}  // namespace

RoutineRunner::RoutineRunner(std::shared_ptr<const RoutineServices> services, Clock clock)
    : services_(std::move(services)), clock_(std::move(clock))
{
    // Calling an empty std::function throws, so the system clock takes its place.
    if (!clock_)
        clock_ = [] { return SystemTime(std::chrono::system_clock::now()); };
}

RoutineRunner::~RoutineRunner() { stop(); }

void RoutineRunner::start()
{
    // A joinable thread means the runner was started before. stop() never lowers its flag again,
    // so a stopped runner stays stopped.
    if (thread_.joinable() || stopping())
        return;
    try {
        thread_ = std::thread([this] {
            name_this_thread("qm-routines");
            while (!stopping()) {
                // The runner never ends because of a failure.
                try {
                    run_one_pass(clock_());
                } catch (const std::exception& error) {
                    log::errorf("a routine runner pass failed: {}", error.what());
                }
                std::unique_lock lock(mutex_);
                // The predicate ends the wait early on a stop and sends the thread back to waiting
                // after a spurious wake-up.
                wake_.wait_for(lock, ROUTINE_PASS_INTERVAL, [this] { return stopping(); });
            }
        });
    } catch (const std::system_error& error) {
        log::errorf("the routine runner could not be started: {}", error.what());
    }
}

void RoutineRunner::stop()
{
    {
        // The flag is atomic, yet it is raised under the mutex: otherwise it could change between
        // the predicate's check and the wait, the notification would be lost and the join would
        // take up to a whole interval.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so a call from the runner's own thread only raises the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void RoutineRunner::run_one_pass(SystemTime now)
{
    if (stopping())
        return;
    reconcile(now);
    // A failed trim only leaves more history behind, so the due routines are still fired.
    if (auto trimmed = trim_routine_runs(services_->database(), ROUTINE_RUNS_KEPT); !trimmed)
        log::warnf("the routine run history could not be trimmed: {}", trimmed.error().debug_string());
    fire_due_routines(now);
}

void RoutineRunner::reconcile(SystemTime now)
{
    auto& database = services_->database();
    auto runs = load_in_flight_routine_runs(database);
    if (!runs) {
        log::warnf("the routine runs in flight could not be read: {}", runs.error().debug_string());
        return;
    }
    const auto now_text = time_text(now);
    for (const auto& run : *runs) {
        if (stopping())
            return;
        auto found = judge(database, run, now);
        if (found.kind == Judgement::Kind::update) {
            // The update writes the id column along with the status, so the run's own id is handed
            // back to keep the link.
            auto updated = run.task_id
                               ? update_routine_run_task(database, run.id, found.status, run.task_id, found.error)
                               : update_routine_run_thread(database, run.id, found.status, run.thread_id, found.error);
            if (!updated)
                log::warnf("a routine run could not be updated: {}", updated.error().debug_string());
        } else if (found.kind == Judgement::Kind::final) {
            auto finished = finish_routine_run(database, run.id, found.status, found.error, now_text);
            if (!finished)
                log::warnf("a routine run could not be ended: {}", finished.error().debug_string());
        }
    }
}

// The due routines are found among the fire times alone; only a due
// routine is read whole, afresh, so that a pass over thousands of routines
// stays short.
void RoutineRunner::fire_due_routines(SystemTime now)
{
    auto& database = services_->database();
    auto times = load_routine_fire_times(database);
    if (!times) {
        log::warnf("the routines could not be read: {}", times.error().debug_string());
        return;
    }
    for (const auto& time : *times) {
        if (stopping())
            return;
        auto due = parse_rfc3339(time.next_fire_at);
        if (!due || due->time > now)
            continue;
        auto loaded = load_routine(database, time.id);
        if (!loaded) {
            log::warnf("a due routine could not be read: {}", loaded.error().debug_string());
            continue;
        }
        // Removed, switched off or rescheduled since the fire times were read.
        if (!*loaded || !(*loaded)->enabled || (*loaded)->next_fire_at != time.next_fire_at)
            continue;
        const auto& routine = **loaded;
        const auto lateness = now - due->time;
        // Due at 09:00:00 and found at 09:01:00, a routine is 60 seconds late and still launched;
        // at 09:01:01 the policy "skip" drops the fire. A dropped fire still moves on to the next
        // time below.
        if (!(lateness > ROUTINE_SKIP_LATENESS && routine.catchup_policy == "skip") && services_->threads) {
            auto launched = launch_routine_run(*services_, routine, "schedule", now);
            // The fire time stays as it is, so the routine is due again in the next pass and
            // starts once its earlier run has ended.
            if (launched && *launched == RoutineLaunchOutcome::queued)
                continue;
            if (!launched)
                log::infof("a scheduled routine run did not start: {}", launched.error());
        }
        // Reached after a launch, a skip and a failure alike. Without it a routine that cannot
        // start would be tried again in every pass.
        auto rescheduled = reschedule_routine(database, routine.id, now);
        if (!rescheduled)
            log::warnf("a routine could not be rescheduled: {}", rescheduled.error().debug_string());
        else if (*rescheduled && (*rescheduled)->schedule_error)
            log::warnf("routine {} has no next fire time: {}", routine.id, *(*rescheduled)->schedule_error);
    }
}

}  // namespace qm
