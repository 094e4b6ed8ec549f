#include "team_runs/team_worker_pool.h"

#include "common/log.h"
#include "runs/run_launch.h"
#include "runs/run_records.h"
#include "runs/run_services.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace qm {

namespace {

bool is_set(const CancelFlag& cancel) { return cancel && cancel->load(); }

// The results the workers send, in the order they arrive.
struct ResultChannel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::string, WorkerResult>> messages;

    void send(std::string id, WorkerResult result)
    {
        {
            std::lock_guard lock(mutex);
            messages.emplace_back(std::move(id), std::move(result));
        }
        arrived.notify_one();
    }

    std::pair<std::string, WorkerResult> receive()
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return !messages.empty(); });
        auto message = std::move(messages.front());
        messages.pop_front();
        return message;
    }
};

void name_thread(std::thread& thread, const std::string& work_item_id)
{
    // Linux keeps 15 bytes of a thread's name.
    auto name = ("qm-worker-" + work_item_id).substr(0, 15);
    ::pthread_setname_np(thread.native_handle(), name.c_str());
}

}  // namespace

WorkerResult run_worker_job(const WorkerJob& job, const CancelFlag& cancel, const RunServices& services,
                            const WorkspaceSummary& workspace, std::chrono::steady_clock::duration wait_limit)
{
    if (is_set(cancel))
        return {WorkerResult::Kind::cancelled, std::nullopt};
    auto launched = launch_agent_run(services, job.task, job.run, workspace, job.prompt, AgentLaunchOptions{});
    if (!launched) {
        qm::log::warnf("team worker {}: agent run {} did not launch", job.work_item_id, job.run.id);
        return {WorkerResult::Kind::failed, std::nullopt};
    }
    auto finished = wait_for_agent_run(services, job.run.id, wait_limit);
    if (!finished) {
        qm::log::warnf("team worker {}: agent run {} was not waited for to its end", job.work_item_id, job.run.id);
        if (auto cancelled = cancel_task_rows(services.database(), job.task.id); !cancelled)
            qm::log::warnf("team worker {}: task {} not cancelled", job.work_item_id, job.task.id);
        (void)services.terminals().stop_terminal(job.run.id);
        services.monitors().notify();
        return {WorkerResult::Kind::failed, std::nullopt};
    }
    if (is_set(cancel))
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
        return tl::unexpected(WorkerPoolFailure{WorkerPoolFailure::Kind::invalid_worker_count,
                                                std::to_string(worker_count)});
    std::set<std::string> ids;
    for (const auto& job : jobs)
        if (!ids.insert(job.work_item_id).second)
            return tl::unexpected(WorkerPoolFailure{WorkerPoolFailure::Kind::duplicate_job, job.work_item_id});

    ResultChannel channel;
    std::map<std::string, std::thread> running;
    std::map<std::string, WorkerResult> results;
    std::size_t next = 0;

    auto join_all = [&] {
        for (auto& [id, thread] : running)
            if (thread.joinable())
                thread.join();
        running.clear();
    };
    // Starts jobs while there is room; false when a thread could not be made.
    auto start_more = [&]() -> bool {
        while (running.size() < static_cast<std::size_t>(worker_count) && next < jobs.size() && !is_set(cancel)) {
            const WorkerJob& job = jobs[next];
            try {
                std::thread thread([&channel, &job, cancel, &services, &workspace, wait_limit] {
                    channel.send(job.work_item_id, run_worker_job(job, cancel, services, workspace, wait_limit));
                });
                name_thread(thread, job.work_item_id);
                running.emplace(job.work_item_id, std::move(thread));
            } catch (const std::system_error& error) {
                qm::log::errorf("team worker {} could not start: {}", job.work_item_id, error.what());
                return false;
            }
            ++next;
        }
        if (is_set(cancel))
            for (; next < jobs.size(); ++next)
                results.emplace(jobs[next].work_item_id, WorkerResult{WorkerResult::Kind::not_started, std::nullopt});
        return true;
    };

    if (!start_more()) {
        join_all();
        return tl::unexpected(WorkerPoolFailure{WorkerPoolFailure::Kind::spawn_failed, "thread"});
    }
    while (!running.empty()) {
        auto [id, result] = channel.receive();
        if (auto found = running.find(id); found != running.end()) {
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
