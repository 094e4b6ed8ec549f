#pragma once
// Agent groups: two to eight agents messaged at once. A group message goes
// to the group's own conversation, then to each member in turn as a normal
// turn tagged with the group, on a thread of the group's own.

#include "common/result.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace qm {

class AgentService;
struct AgentEnvironment;

// The folder that holds the group with this id.
Result<std::filesystem::path, std::string> agent_group_folder_path(const std::filesystem::path& data_directory,
                                                                   std::string_view id);

Result<boost::json::array, std::string> list_agent_groups(const std::filesystem::path& data_directory);

// {"group", "messages", "approvals", "presentation", "working"}.
Result<boost::json::value, std::string> agent_group_detail(AgentService& service,
                                                           const std::filesystem::path& data_directory,
                                                           const std::string& id);

// `save-group`: `name`, `memberIds`, optional `id`.
Result<boost::json::value, std::string> save_agent_group(AgentService& service,
                                                         const std::filesystem::path& data_directory,
                                                         const boost::json::object& request);

// `stop-group`: raises the group's stop flag and its members' turns'.
Result<boost::json::value, std::string> stop_agent_group(AgentService& service, const std::string& id);

// `send-group`: checks, registers the group and starts its thread.
Result<void, std::string> send_group_message(const std::shared_ptr<AgentService>& service,
                                             const AgentEnvironment& environment, const std::string& id,
                                             const std::string& message);

}  // namespace qm
