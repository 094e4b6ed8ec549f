#pragma once
// WorkspaceThreadManager: the registry of the running thread runtimes (one
// OS thread per thread that was given work) and the only way to reach them.
// The thread commands hand turns and control messages through the
// dispatcher interface it implements; each runtime reads its own command
// channel.

#include "common/guarded.h"
#include "thread_runtimes/runtime_commands.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace qm {

class WorkspaceThreadManager final : public ThreadTurnDispatcher {
public:
    explicit WorkspaceThreadManager(ThreadRuntimeServices services);
    // Sends Shutdown to every registered runtime.
    ~WorkspaceThreadManager() override;
    WorkspaceThreadManager(const WorkspaceThreadManager&) = delete;
    WorkspaceThreadManager& operator=(const WorkspaceThreadManager&) = delete;

    // The sender of the thread's runtime, starting one when none is
    // registered (a registered one is returned even when it has ended).
    Result<ThreadCommandChannel::Producer, std::string> ensure_thread_runtime(const WorkspaceThread& thread,
                                                                              const std::string& agent_program);
    // Delivered, or not delivered (no runtime, or its channel closed: the
    // entry is then dropped).
    Result<ThreadDelivery, std::string> send_thread_runtime_command(const std::string& thread_id,
                                                                    ThreadRuntimeCommand command);

    Result<void, std::string> dispatch_thread_turn(ThreadTurn turn) override;
    Result<ThreadDelivery, std::string> send_thread_control(const std::string& thread_id,
                                                            ThreadControl control) override;
    void retire_thread_runtime(const std::string& thread_id) override;

    // Drops the thread's runtime so that the next turn starts one that reads
    // the thread's skills and plugins anew, and waits up to `limit` for the
    // old one to confirm. Success when no runtime runs for the thread.
    Result<void, std::string> reload_thread_capabilities(const std::string& thread_id,
                                                         std::chrono::milliseconds limit) override;

    // At exit: empties the registry, sends Shutdown to every runtime, and
    // waits up to `limit` for them to stop their agents and end.
    void shutdown_all(std::chrono::milliseconds limit);

    // Runtime threads that have not ended yet.
    std::size_t live_runtimes() const { return live_->load(); }

private:
    ThreadRuntimeServices services_;
    Guarded<std::map<std::string, ThreadCommandChannel::Producer>> registry_;
    std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace qm
