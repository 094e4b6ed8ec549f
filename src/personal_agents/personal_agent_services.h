#pragma once
// The managed state of the personal-agent commands: the shared service and
// what its operations take from the application.

#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_service.h"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class Database;

class ScheduleRunner;

struct PersonalAgentServices {
    std::shared_ptr<AgentService> service;
    AgentEnvironment environment;
    // Started by the setup hook, stopped at exit.
    std::shared_ptr<ScheduleRunner> schedule_runner;

    void start_schedule_runner();
    // Stops every turn and group (joined within `limit`) and the runner.
    void shut_down(std::chrono::milliseconds limit);
};

// The service over the data directory and store, with the application's
// own executable; the message sink is the caller's to install. Model lookup
// folders left by a crash (they hold copies of provider secrets) are removed.
std::shared_ptr<PersonalAgentServices> new_personal_agent_services(const std::filesystem::path& data_directory,
                                                                   std::shared_ptr<Database> database);

// Each record of a conversation and each partial reply, to every window.
inline constexpr const char* PERSONAL_AGENT_MESSAGE_EVENT = "personal-agent-message";

struct PersonalAgentMessage {
    std::string agent_id;
    // The chat record as the agent's log holds it.
    boost::json::object entry;
    std::optional<std::string> group_id;
};
BOOST_DESCRIBE_STRUCT(PersonalAgentMessage, (), (agent_id, entry, group_id))

// Each change of a turn's status, step or permission request, and each start
// and end of a group's run, to every window: what a conversation shows
// beside its records has no record event of its own.
inline constexpr const char* PERSONAL_AGENT_STATE_EVENT = "personal-agent-state";

boost::json::value personal_agent_state_payload(const AgentTurnState& state);

boost::json::value personal_agent_message_payload(const std::string& agent_id,
                                                  const std::optional<std::string>& group_id,
                                                  const boost::json::object& record);

}  // namespace qm
