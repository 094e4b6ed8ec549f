#pragma once
// Deleting an agent: its folder is moved aside to `deleting-<id>`, the
// groups and schedules that refer to it are rewritten, and only then is the
// folder removed, so that a failure part-way puts everything back.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace qm {

class AgentService;

using SettingsWriter =
    std::function<Result<void, std::string>(const std::filesystem::path&, const boost::json::value&)>;

// Replies null. `write` rewrites the referring records (tests inject
// failures through it).
Result<boost::json::value, std::string> delete_agent(AgentService& service, const std::filesystem::path& data_directory,
                                                     const std::string& id, const SettingsWriter& write = {});

}  // namespace qm
