/*
 * Keeps track of running agent turns and group runs, reports their state to the installed sinks,
 * and takes the work down at exit. Status is worked out from the registries at the moment of the
 * call, so a change must be in the registry before it is announced. Turn threads are handed over
 * with a done flag, which both adoption and shutdown read to tell whether a join would be short.
 */
#include "personal_agents/agent_service.h"

#include "process/piped_child.h"

namespace qm {

// With a limit of zero, a turn thread that is not done yet is detached at once instead of waited
// for.
AgentService::~AgentService() { shut_down(std::chrono::milliseconds(0)); }

void AgentService::announce(const std::string& agent_id, const std::optional<std::string>& group_id,
                            const boost::json::object& record) const
{
    if (message_sink)
        message_sink(agent_id, group_id, record);
}

void AgentService::announce_turn_state(const std::string& agent_id, const std::optional<std::string>& group_id)
{
    if (!state_sink)
        return;
    // The guard lives only as long as the `if`, so the sink below runs with the registry unlocked.
    // An absent agent or a poisoned registry reads as idle.
    std::string status = "idle";
    if (auto running = turns.lock(); !running.poisoned())
        if (auto it = running->find(agent_id); it != running->end())
            status = it->second.pending_approval ? "waiting" : "working";
    state_sink(AgentTurnState{agent_id, group_id, std::move(status)});
}

void AgentService::announce_group_state(const std::string& group_id)
{
    if (!state_sink)
        return;
    bool running = false;
    if (auto runs = group_runs.lock(); !runs.poisoned())
        running = runs->contains(group_id);
    state_sink(AgentTurnState{std::nullopt, group_id, running ? "working" : "idle"});
}

void AgentService::adopt_turn_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> done)
{
    // Finished threads are moved out under the lock and joined after it is released, so a join
    // never holds up another caller.
    std::vector<std::thread> finished;
    {
        auto threads = threads_.lock();
        for (auto it = threads->begin(); it != threads->end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = threads->erase(it);
            } else {
                ++it;
            }
        }
        threads->push_back(TurnThread{std::move(thread), std::move(done)});
    }
    // A finished turn thread only has its last statements left to run.
    for (auto& worker : finished)
        if (worker.joinable())
            worker.join();
}

void AgentService::track_runtime(const std::string& turn_id, std::weak_ptr<PipedChild> child)
{
    (*runtimes_.lock())[turn_id] = std::move(child);
}

void AgentService::forget_runtime(const std::string& turn_id) { runtimes_.lock()->erase(turn_id); }

std::size_t AgentService::running_turn_count() { return turns.lock()->size(); }

void AgentService::shut_down(std::chrono::milliseconds limit)
{
    // Raised ahead of the stop flags, so a turn that sees its own flag can already tell that the
    // service is ending.
    shutting_down = true;
    for (auto& [id, stop] : *group_runs.lock())
        if (stop)
            *stop = true;
    for (auto& [id, turn] : *turns.lock())
        if (turn.stop)
            *turn.stop = true;
    // Each session ends its runtime once it sees its flag; ending the groups
    // here as well frees a turn thread that is blocked on its runtime.
    std::vector<std::shared_ptr<PipedChild>> children;
    for (auto& [id, weak] : *runtimes_.lock())
        if (auto child = weak.lock())
            children.push_back(std::move(child));
    for (auto& child : children)
        child->terminate_group();
    children.clear();

    std::vector<TurnThread> threads;
    // The swap empties the registry, so a later call, such as the destructor's after an explicit
    // shutdown, finds none of these threads again.
    std::swap(threads, *threads_.lock());
    // One deadline covers all threads: with a limit of 500 ms, if the first takes 400 ms, the rest
    // share the remaining 100 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& worker : threads) {
        while (!worker.done->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!worker.thread.joinable())
            continue;
        // The last holder of the service may be a turn thread itself.
        if (worker.done->load() && worker.thread.get_id() != std::this_thread::get_id())
            worker.thread.join();
        else
            worker.thread.detach();
    }
}

}  // namespace qm
