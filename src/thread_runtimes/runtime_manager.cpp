/*
 * Keeps at most one registered runtime per thread id and passes turns, controls and reloads to it
 * as commands. The registry maps each id to the sending end of a channel; the receiving end goes
 * to a detached thread that runs the driver for the thread's agent. A runtime that has ended can
 * still have an entry; a failed send drops it, and the next turn starts a fresh runtime. A counter
 * of live threads, kept apart from the registry, lets shutdown_all() wait for them.
 */
#include "thread_runtimes/runtime_manager.h"

#include "agents/agent_facts.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "thread_runtimes/event_recording.h"

#include <thread>

namespace qm {

namespace {

constexpr const char* POISONED = "the thread runtime registry is poisoned";

bool is_generic_runner_agent(AgentKind agent)
{
    auto runner = agent_facts(agent).thread.runner;
    return runner == ThreadRunner::claude || runner == ThreadRunner::opencode || runner == ThreadRunner::generic;
}

}  // namespace

void run_thread_runtime(ThreadRuntimeInputs inputs)
{
    if (agent_facts(inputs.thread.agent).thread.runner == ThreadRunner::codex_app_server)
        run_codex_thread_runtime(inputs);
    else if (is_generic_runner_agent(inputs.thread.agent))
        run_generic_thread_runtime(inputs);
    else
        fail_workspace_thread(inputs.services, inputs.thread.id, "This agent does not support workspace threads yet.");
}

WorkspaceThreadManager::WorkspaceThreadManager(ThreadRuntimeServices services) : services_(std::move(services)) {}

// Asks the registered runtimes to end and does not wait for them; shutdown_all() does the waiting.
WorkspaceThreadManager::~WorkspaceThreadManager()
{
    auto registry = registry_.lock();
    if (registry.poisoned())
        return;
    for (auto& [id, sender] : *registry)
        sender.send(RuntimeShutdown{});
    registry->clear();
}

Result<ThreadCommandChannel::Producer, std::string> WorkspaceThreadManager::ensure_thread_runtime(
    const WorkspaceThread& thread, const std::string& agent_program)
{
    // Held through the start and the registration, so two callers cannot both start a runtime for
    // one id.
    auto registry = registry_.lock();
    if (registry.poisoned())
        return tl::unexpected(std::string(POISONED));
    // A registered runtime keeps the thread data and program it was started with; the ones passed
    // now are ignored.
    if (auto found = registry->find(thread.id); found != registry->end())
        return found->second;
    auto [sender, receiver] = ThreadCommandChannel::open_unbounded();
    ThreadRuntimeInputs inputs{services_, std::move(receiver), thread, agent_program};
    auto live = live_;
    // Raised before the start, so the new thread cannot lower it first and shutdown_all() cannot
    // miss a thread that is just starting.
    ++*live;
    // The 10 characters of the prefix and 5 of the id make 15, the longest thread name Linux
    // takes. The body captures its inputs and the counter, not the manager, which may be gone
    // before the thread ends.
    auto started = NamedThread::start("qm-thread-" + thread.id.substr(0, 5),
                                      [inputs = std::move(inputs), live]() mutable {
                                          // An exception that got past here would skip the
                                          // decrement, and shutdown_all() would then wait out its
                                          // whole limit.
                                          try {
                                              run_thread_runtime(std::move(inputs));
                                          } catch (...) {
                                              log::error("thread runtime", log::current_exception_text());
                                          }
                                          --*live;
                                      });
    if (!started) {
        --*live;
        return tl::unexpected(started.error());
    }
    started->detach();
    (*registry)[thread.id] = sender;
    return sender;
}

Result<ThreadDelivery, std::string> WorkspaceThreadManager::send_thread_runtime_command(const std::string& thread_id,
                                                                                        ThreadRuntimeCommand command)
{
    ThreadCommandChannel::Producer sender;
    {
        auto registry = registry_.lock();
        if (registry.poisoned())
            return tl::unexpected(std::string(POISONED));
        auto found = registry->find(thread_id);
        if (found == registry->end())
            return ThreadDelivery::not_delivered;
        sender = found->second;
    }
    // Delivered means queued; the runtime may not have read the command yet.
    if (sender.send(std::move(command)))
        return ThreadDelivery::delivered;
    auto registry = registry_.lock();
    if (!registry.poisoned())
        registry->erase(thread_id);
    return ThreadDelivery::not_delivered;
}

Result<void, std::string> WorkspaceThreadManager::dispatch_thread_turn(ThreadTurn turn)
{
    RuntimeTurn command{turn.prompt, turn.effort, turn.model, turn.read_only};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto sender = TRY(ensure_thread_runtime(turn.thread, turn.agent_program));
        // Sent as a copy, because a second attempt still needs the command.
        if (sender.send(command))
            return {};
        // The registered runtime has ended: drop it and start a new one once.
        auto registry = registry_.lock();
        if (registry.poisoned())
            return tl::unexpected(std::string(POISONED));
        registry->erase(turn.thread.id);
    }
    return tl::unexpected(std::string("the thread runtime closed again"));
}

Result<ThreadDelivery, std::string> WorkspaceThreadManager::send_thread_control(const std::string& thread_id,
                                                                                ThreadControl control)
{
    // Each kind of control must be convertible to ThreadRuntimeCommand; one that is not stops the
    // build here.
    return std::visit([&](auto&& message) { return send_thread_runtime_command(thread_id, std::move(message)); },
                      std::move(control));
}

void WorkspaceThreadManager::retire_thread_runtime(const std::string& thread_id)
{
    auto registry = registry_.lock();
    if (registry.poisoned())
        return;
    auto found = registry->find(thread_id);
    if (found == registry->end())
        return;
    found->second.send(RuntimeShutdown{});
    registry->erase(found);
}

Result<void, std::string> WorkspaceThreadManager::reload_thread_capabilities(const std::string& thread_id,
                                                                             std::chrono::milliseconds limit)
{
    ThreadCommandChannel::Producer sender;
    {
        auto registry = registry_.lock();
        if (registry.poisoned())
            return tl::unexpected(std::string("the thread runtime registry is poisoned"));
        auto found = registry->find(thread_id);
        if (found == registry->end())
            return {};
        sender = std::move(found->second);
        // Removed before the request is sent, so the next turn starts a new runtime whether or not
        // this one confirms in time.
        registry->erase(found);
    }
    auto [reply, answer] = Channel<std::monostate>::open_unbounded();
    if (!sender.send(RuntimeReloadCapabilities{std::move(reply)}))
        return tl::unexpected(std::string("the thread runtime has ended"));
    std::optional<std::monostate> confirmed;
    if (answer.receive_for(confirmed, limit) != ReceiveStatus::item)
        return tl::unexpected(std::string("the thread runtime did not confirm the reload"));
    return {};
}

void WorkspaceThreadManager::shutdown_all(std::chrono::milliseconds limit)
{
    std::map<std::string, ThreadCommandChannel::Producer> taken;
    {
        auto registry = registry_.lock();
        // Poison does not stop a shutdown: the registered runtimes must still be told to end.
        if (registry.poisoned())
            registry.clear_poison();
        taken.swap(*registry);
    }
    for (auto& [id, sender] : taken)
        sender.send(RuntimeShutdown{});
    taken.clear();
    // One limit for all runtimes together, including those retired earlier that are still running.
    // When it passes, this returns without an error although threads may still run.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (live_->load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace qm
