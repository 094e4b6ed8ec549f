#pragma once
// What the task and run commands take from the application: the store, the
// data directory, the terminal registry that runs agents, the workspaces
// (for the snapshot reply), and the monitors that follow each running agent
// to its end.

#include "agents/agent_command.h"
#include "app_state/application_state.h"
#include "common/command_error.h"
#include "common/result.h"
#include "run_output/run_monitor.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace qm {

class WorkspaceServices;
struct WorkspaceSummary;

// The monitor threads of running agents, one per run, and the signal that
// tells waiters a run may have changed. Stopping joins every thread.
class RunMonitors {
public:
    RunMonitors() = default;
    ~RunMonitors();
    RunMonitors(const RunMonitors&) = delete;
    RunMonitors& operator=(const RunMonitors&) = delete;

    // Starts `body` on a thread of its own; false when it cannot be spawned
    // or the monitors are stopping. The body is handed the stop flag.
    bool start(const std::string& run_id, std::function<void(const std::atomic<bool>& stop)> body);

    // A run's status may have changed.
    void notify();
    std::uint64_t generation() const;
    // true when a change after `seen` happened before `deadline`.
    bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

    // Marks a run as busy with a command that starts its agent or deletes its
    // files; false when another such command holds it already.
    bool claim(const std::string& run_id);
    void release(const std::string& run_id);

    // Raises the stop flag and joins every monitor.
    void stop_all();
    // Whether stop_all has been called: the application is quitting.
    bool stopping() const { return stop_.load(); }
    std::size_t active() const;

private:
    struct Monitor {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::atomic<bool> stop_{false};
    std::multimap<std::string, Monitor> monitors_;
    std::set<std::string> claimed_;
};

// A claim on a run for the length of one command.
class RunClaim {
public:
    RunClaim(RunMonitors& monitors, std::string run_id) : monitors_(&monitors), run_id_(std::move(run_id)) {}
    RunClaim(RunClaim&& other) noexcept : monitors_(std::exchange(other.monitors_, nullptr)), run_id_(other.run_id_) {}
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    RunClaim& operator=(RunClaim&&) = delete;
    ~RunClaim()
    {
        if (monitors_)
            monitors_->release(run_id_);
    }

private:
    RunMonitors* monitors_;
    std::string run_id_;
};

class RunServices final : public RunMonitorHost {
public:
    RunServices(ApplicationState application, std::shared_ptr<const WorkspaceServices> workspaces);
    ~RunServices() override;

    Database& database() const override { return application_.database(); }
    const std::filesystem::path& data_directory() const { return application_.data_directory(); }
    TerminalRegistry& terminals() const override { return application_.terminal_registry(); }
    RunMonitors& monitors() const { return *monitors_; }
    const WorkspaceServices& workspaces() const { return *workspaces_; }

    // The environment agents are started with; a fresh snapshot of the
    // process environment unless replaced.
    std::function<AgentLaunchEnvironment()> capture_environment = capture_agent_environment;
    // The application's own executable, which agents start as their browser
    // tool server.
    std::function<std::optional<std::string>()> current_executable;

    // What the run monitors take from the run life cycle.
    std::optional<EventRefs> run_event_refs(const std::string& task_id, const std::string& run_id) const override;
    void finish_run(const std::string& run_id, AgentRunStatus status,
                    std::optional<std::int64_t> exit_code) const override;
    void run_changed() const override { monitors_->notify(); }
    void publish_run_update(AgentRunUpdate update) const override { updates_->publish(std::move(update)); }
    // Where the monitors' updates go to the windows.
    RunUpdatePublisher& run_updates() const { return *updates_; }

private:
    ApplicationState application_;
    std::shared_ptr<const WorkspaceServices> workspaces_;
    std::shared_ptr<RunMonitors> monitors_;
    // Ended after the destructor has joined the monitors that publish to it.
    std::shared_ptr<RunUpdatePublisher> updates_ = std::make_shared<RunUpdatePublisher>();
};

}  // namespace qm
