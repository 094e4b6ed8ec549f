#pragma once
// Schedules (routines): a fixed prompt sent to an agent or a group every N
// minutes, daily or weekly at a local time, all kept in
// `<data>/agent-schedules.json`, and the runner that fires them.

#include "common/result.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qm {

class AgentService;

inline constexpr std::size_t MAX_SCHEDULES = 100;

// Runs a `send` or `send-group` request as the dispatcher does.
using AgentRequestRunner = std::function<Result<boost::json::value, std::string>(const boost::json::object&)>;
using ScheduleClock = std::function<std::chrono::system_clock::time_point()>;

// An array, empty when the file is missing.
Result<boost::json::array, std::string> load_agent_schedules(const std::filesystem::path& data_directory);

// `save-schedule`; targets are stored in their canonical form.
Result<boost::json::value, std::string> save_agent_schedule(AgentService& service,
                                                            const std::filesystem::path& data_directory,
                                                            const boost::json::object& request,
                                                            std::chrono::system_clock::time_point now);
// `toggle-schedule`.
Result<boost::json::value, std::string> toggle_agent_schedule(AgentService& service,
                                                              const std::filesystem::path& data_directory,
                                                              const boost::json::object& request);
// `remove-schedule`.
Result<boost::json::value, std::string> remove_agent_schedule(AgentService& service,
                                                              const std::filesystem::path& data_directory,
                                                              const std::string& id);
// `run-schedule`: the schedule's send now, its outcome kept in `lastError`.
Result<boost::json::value, std::string> run_agent_schedule(AgentService& service,
                                                           const std::filesystem::path& data_directory,
                                                           const std::string& id, const AgentRequestRunner& run);

// One pass of the runner at `now`: fires every enabled schedule that is due.
void run_schedule_pass(AgentService& service, const std::filesystem::path& data_directory,
                       std::chrono::system_clock::time_point now, const AgentRequestRunner& run);

// The runner thread: a pass at start, then every 15 s until stopped or the
// service shuts down.
class ScheduleRunner {
public:
    ScheduleRunner(std::shared_ptr<AgentService> service, std::filesystem::path data_directory, AgentRequestRunner run,
                   ScheduleClock clock = {});
    ~ScheduleRunner();
    ScheduleRunner(const ScheduleRunner&) = delete;
    ScheduleRunner& operator=(const ScheduleRunner&) = delete;
    void stop();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qm
