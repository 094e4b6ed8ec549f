/*
 * Works through a list of agent jobs with a bounded number of threads and collects one result for
 * each job. Each thread launches an agent run, waits for it and sends the outcome over a channel;
 * the calling thread receives, joins the sender and fills the free place with the next job. The
 * calling thread alone touches the maps of threads and results, so they need no lock. Threads
 * refer to the job list, so every thread has to be joined before the pool returns.
 */
#include "team_runs/team_worker_pool.h"

#include "common/channel.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "runs/run_launch.h"
#include "runs/run_records.h"
#include "runs/run_services.h"

#include <set>
#include <utility>

namespace qm {

namespace {

// The results the workers send, in the order they arrive.
using ResultChannel = Channel<std::pair<std::string, WorkerResult>>;

}  // namespace

WorkerResult run_worker_job(const WorkerJob& job, const CancelFlag& cancel, const RunServices& services,
                            const WorkspaceSummary& workspace, std::chrono::steady_clock::duration wait_limit)
{
    // A job cancelled this early leaves no agent run behind to clean up.
    if (is_cancelled(cancel))
        return {WorkerResult::Kind::cancelled, std::nullopt};
    auto launched = launch_agent_run(services, job.task, job.run, workspace, job.prompt, AgentLaunchOptions{});
    if (!launched) {
        qm::log::warnf("team worker {}: agent run {} did not launch", job.work_item_id, job.run.id);
        return {WorkerResult::Kind::failed, std::nullopt};
    }
    auto finished = wait_for_agent_run(services, job.run.id, wait_limit);
    if (!finished) {
        qm::log::warnf("team worker {}: agent run {} was not waited for to its end", job.work_item_id, job.run.id);
        // The agent may still be working when the wait ends without a result. Its task is
        // cancelled in the database, its terminal stopped and the monitors woken, so that it does
        // not carry on after being reported as failed.
        if (auto cancelled = cancel_task_rows(services.database(), job.task.id); !cancelled)
            qm::log::warnf("team worker {}: task {} not cancelled", job.work_item_id, job.task.id);
        (void)services.terminals().stop_terminal(job.run.id);
        services.monitors().notify();
        return {WorkerResult::Kind::failed, std::nullopt};
    }
    // Cancellation outranks the outcome: even a run that completed is reported as cancelled once
    // the flag is up.
    if (is_cancelled(cancel))
        return {WorkerResult::Kind::cancelled, std::nullopt};
    if (finished->status == AgentRunStatus::completed)
        return {WorkerResult::Kind::finished, std::move(*finished)};
    return {WorkerResult::Kind::failed, std::nullopt};
}

Result<std::map<std::string, WorkerResult>, WorkerPoolFailure> run_worker_pool(
    std::vector<WorkerJob> jobs, std::int64_t worker_count, const CancelFlag& cancel, const RunServices& services,
    const WorkspaceSummary& workspace, std::chrono::steady_clock::duration wait_limit)
{
    if (worker_count < 1 || worker_count > 4)
        return tl::unexpected(
            WorkerPoolFailure{WorkerPoolFailure::Kind::invalid_worker_count, std::to_string(worker_count)});
    // The ids are keys of both maps below; with a duplicate, two jobs would share one thread entry
    // and one result. The check is done before any thread starts.
    std::set<std::string> ids;
    for (const auto& job : jobs)
        if (!ids.insert(job.work_item_id).second)
            return tl::unexpected(WorkerPoolFailure{WorkerPoolFailure::Kind::duplicate_job, job.work_item_id});

    // The pool keeps its producer, so that a receive waits for a worker
    // rather than finding the channel without producers between two waves.
    auto opened = ResultChannel::open_unbounded();
    ResultChannel::Producer producer = std::move(opened.first);
    ResultChannel::Consumer results_in = std::move(opened.second);
    std::map<std::string, NamedThread> running;
    std::map<std::string, WorkerResult> results;
    std::size_t next = 0;

    auto join_all = [&] {
        for (auto& [id, thread] : running)
            thread.join();
        running.clear();
    };
    // Starts jobs while there is room; false when a thread could not be made.
    auto start_more = [&]() -> bool {
        while (running.size() < static_cast<std::size_t>(worker_count) && next < jobs.size() && !is_cancelled(cancel)) {
            const WorkerJob& job = jobs[next];
            // The job is captured by reference, which holds because the vector is not changed
            // after this point and outlives the threads. Each thread gets its own copy of the
            // producer.
            auto thread = NamedThread::start("qm-worker-" + job.work_item_id, [sender = producer, &job, cancel,
                                                                               &services, &workspace, wait_limit] {
                sender.send({job.work_item_id, run_worker_job(job, cancel, services, workspace, wait_limit)});
            });
            if (!thread) {
                qm::log::errorf("team worker {} could not start: {}", job.work_item_id, thread.error());
                return false;
            }
            running.emplace(job.work_item_id, std::move(*thread));
            ++next;
        }
        // Jobs not yet started still get a result. The index then stands at the end of the list,
        // so later calls add nothing.
        if (is_cancelled(cancel))
            for (; next < jobs.size(); ++next)
                results.emplace(jobs[next].work_item_id, WorkerResult{WorkerResult::Kind::not_started, std::nullopt});
        return true;
    };

    if (!start_more()) {
        // Threads that did start are waited for, since they use this function's data; their
        // results are dropped.
        join_all();
        return tl::unexpected(WorkerPoolFailure{WorkerPoolFailure::Kind::spawn_failed, "thread"});
    }
    // With 5 jobs and 2 workers, two start at once and each received result lets one more begin,
    // until the last two results leave nothing running.
    while (!running.empty()) {
        auto [id, result] = *results_in.receive();
        if (auto found = running.find(id); found != running.end()) {
            // The result is the last thing a thread sends, so this join is short. The entry must
            // go before more jobs are started, or its place would still count as taken.
            found->second.join();
            running.erase(found);
        }
        results.insert_or_assign(id, std::move(result));
        if (!start_more()) {
            join_all();
            return tl::unexpected(WorkerPoolFailure{WorkerPoolFailure::Kind::spawn_failed, "thread"});
        }
    }
    return results;
}

}  // namespace qm
