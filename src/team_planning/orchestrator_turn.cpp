/*
 * Waits for agent turns, judges their result and resumes a run in the same session.
 * resume_orchestrator_turn marks the run hibernated, refreshes its task, reloads it, launches it
 * with the new prompt and hands over to await_orchestrator_turn. That one waits in short slices,
 * abandons a turn that does not end in time, and accepts a run just when it completed without
 * changing files. The guidance delivery uses the same waiting, abandoning and option helpers.
 */
#include "team_planning/orchestrator_turn.h"

#include "common/text.h"
#include "run_review/run_review.h"
#include "runs/run_launch.h"
#include "runs/run_records.h"
#include "storage/database.h"

#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm {

namespace {

// Slices short enough to notice a raised stop flag soon.
constexpr auto WAIT_SLICE = std::chrono::seconds(1);

}  // namespace

// Returns the run in whatever state it finished, failed ones included, so callers have to look at
// its status. It cancels nothing: after none the agent may still be running, and the caller
// decides whether to abandon it.
std::optional<AgentRun> wait_for_team_agent_run(const TeamServices& services, const std::string& run_id,
                                                const std::atomic<bool>* stop,
                                                std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto remaining = deadline - std::chrono::steady_clock::now();
        // Time left is clamped at zero and then cut to a slice. A limit of 2.5 seconds gives waits
        // of about 1, 1 and 0.5 seconds, and a limit of zero still makes one zero-length wait, so
        // a run that has already finished is returned.
        auto slice = std::min<std::chrono::steady_clock::duration>(std::max(remaining, {}), WAIT_SLICE);
        auto run = wait_for_agent_run(services.runs(), run_id, slice);
        if (run)
            return std::move(*run);
        // A timeout just means that the slice is over; other errors end the wait at once.
        if (run.error() != AgentRunWaitError::TimedOut)
            return std::nullopt;
        // Checked after the slice, so a raised stop is noticed up to about a second late, and a
        // run that finishes within that slice is still returned.
        if (std::chrono::steady_clock::now() >= deadline || (stop && stop->load()))
            return std::nullopt;
    }
}

void abandon_agent_turn(const TeamServices& services, const std::string& task_id, const std::string& run_id)
{
    (void)cancel_task_rows(services.database(), task_id);
    (void)services.runs().terminals().stop_terminal(run_id);
    // Comes last, so monitors are woken after the rows were cancelled and the terminal was told to
    // stop.
    services.runs().monitors().notify();
}

// Callers choose resuming, read-only mode and the reply schema; the other two settings are the
// same for each turn.
AgentLaunchOptions team_turn_options(bool resume, bool read_only, const std::optional<boost::json::value>& schema)
{
    AgentLaunchOptions options;
    options.resume = resume;
    options.read_only = read_only;
    options.output_schema = schema;
    options.yolo = false;
    options.connector_auto_approval = true;
    return options;
}

std::optional<std::int64_t> last_output_sequence(const AgentRun& run)
{
    // back() on an empty vector is undefined, so a run without output answers none.
    if (run.output.empty())
        return std::nullopt;
    return run.output.back().sequence;
}

Result<AgentRun, PlanningFailure> await_orchestrator_turn(const TeamServices& services, const std::string& task_id,
                                                          const std::string& run_id, const std::atomic<bool>* stop)
{
    auto finished = wait_for_team_agent_run(services, run_id, stop);
    if (!finished) {
        abandon_agent_turn(services, task_id, run_id);
        return tl::unexpected(PlanningFailure::orchestrator_failed);
    }
    auto run = std::move(*finished);
    // Finishing is not enough: a run that ended in another status is turned away before its files
    // or output are looked at.
    if (run.status != AgentRunStatus::completed)
        return tl::unexpected(PlanningFailure::orchestrator_failed);
    auto review = build_run_review(run);
    if (!review)
        return tl::unexpected(PlanningFailure::orchestrator_failed);
    // A turn that was meant to read but changed files is rejected even though it completed, and
    // the log keeps the run id and the number of files.
    if (!review->files.empty()) {
        log::warn("teams", fmt::format("team orchestrator run {} changed {} files in its read-only turn", run.id,
                                       review->files.size()));
        return tl::unexpected(PlanningFailure::other);
    }
    if (auto final_output = read_final_output_file(services.data_directory(), run.id)) {
        auto text = trim(*final_output);
        // Both sides are trimmed, so a file holding "done\n" counts as stored when a chunk says
        // "done", and the answer is not added twice.
        bool stored = std::any_of(run.output.begin(), run.output.end(),
                                  [&](const RunOutputChunk& chunk) { return trim(chunk.text) == text; });
        if (!stored && append_run_output(services.database(), run.id, RunOutputStream::stdout, *final_output)) {
            // The append changes the store and not this copy, so the run is loaded again to carry
            // the new chunk. If the append or the reload fails, the run goes back as it was first
            // read.
            if (auto reloaded = lock_and_load_agent_run(services.database(), run.id); reloaded && *reloaded)
                run = std::move(**reloaded);
        }
    }
    return run;
}

Result<OrchestratorTurn, PlanningFailure> resume_orchestrator_turn(const TeamServices& services,
                                                                   const WorkspaceSummary& workspace,
                                                                   const OrchestratorTurn& previous,
                                                                   const std::string& prompt, bool read_only,
                                                                   const std::optional<boost::json::value>& schema,
                                                                   const std::atomic<bool>* stop)
{
    // Has to be taken from the previous run: after the launch the output grows, and the old and
    // new replies could no longer be told apart by sequence.
    auto mark = last_output_sequence(previous.run);
    auto& database = services.database();
    auto hibernated = mark_agent_run_hibernated(database, previous.run.id);
    if (!hibernated)
        return tl::unexpected(PlanningFailure::storage);
    if (!*hibernated)
        return tl::unexpected(PlanningFailure::other);
    if (!refresh_task_status(database, previous.task.id))
        return tl::unexpected(PlanningFailure::storage);
    // Read after hibernation and the task refresh, so the launch gets the stored state and not the
    // caller's older copy.
    auto reloaded = lock_and_load_agent_run(database, previous.run.id);
    if (!reloaded)
        return tl::unexpected(PlanningFailure::storage);
    if (!*reloaded)
        return tl::unexpected(PlanningFailure::other);
    if (!launch_agent_run(services.runs(), previous.task, **reloaded, workspace, prompt,
                          team_turn_options(true, read_only, schema)))
        return tl::unexpected(PlanningFailure::orchestrator_failed);
    auto run = TRY(await_orchestrator_turn(services, previous.task.id, previous.run.id, stop));
    // Built before the return below moves run away, with the mark showing where the earlier output
    // ended.
    auto reply = orchestrator_reply_text(services.data_directory(), run, mark);
    return OrchestratorTurn{std::move(run), std::move(reply), previous.task};
}

}  // namespace qm
