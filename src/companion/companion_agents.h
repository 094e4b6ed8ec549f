#pragma once
// The phone's view of personal agents and agent groups: the agents handler
// that lists them, reads a conversation, sends a message, stops a turn and
// answers a permission request. It reaches personal agents only through
// `PersonalAgentAccess`, which the personal-agents area fills with its own
// listing, detail and request functions; every record is rebuilt into a
// small, bounded object before it reaches the phone.

#include "common/result.h"
#include "companion/companion_callbacks.h"

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::companion {

struct PersonalAgentAccess {
    // The agent records (with their live status), or the listing's error.
    std::function<Result<std::vector<boost::json::value>, std::string>()> list_agents;
    // The group records, or the listing's error.
    std::function<Result<std::vector<boost::json::value>, std::string>()> list_groups;
    // The ids of the groups whose turn is in progress; none when the
    // registry cannot be read.
    std::function<std::optional<std::set<std::string>>()> working_groups;
    // {agent, messages, approval, relatedApprovals, …} of one agent; null
    // when no agent has the id.
    std::function<Result<boost::json::value, std::string>(const std::string& id)> agent_detail;
    // {group, messages, approvals, working, …} of one group; null when no
    // group has the id.
    std::function<Result<boost::json::value, std::string>(const std::string& id)> group_detail;
    // Runs one personal-agent operation ({"operation": …, "id": …, …}).
    std::function<Result<boost::json::value, std::string>(const boost::json::object& request)> request;
};

// Null for an agent or group that no longer exists (a stale link).
CompanionReply companion_agents_handler(const PersonalAgentAccess& access, const std::string& operation,
                                        const std::string& id, const boost::json::object& body);

// The agents entry of the callbacks over `access`; without an access the
// entry stays as it is.
CompanionCallbacks with_personal_agents(CompanionCallbacks callbacks,
                                        std::shared_ptr<const PersonalAgentAccess> access);

// The longest prefix of `text` whose UTF-16 length is at most `units`.
std::string cut_utf16(std::string_view text, std::size_t units);
std::size_t utf16_length(std::string_view text);

}  // namespace qm::companion
