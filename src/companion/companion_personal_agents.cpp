/*
 * Gives the companion access to personal agents and agent groups through a set of functions. Each
 * function holds a share of the services and reads the data directory, the running groups or the
 * request handler when it is called. For details, a failed read is followed by a look at the
 * record's folder, which separates a stale link from a damaged record.
 */
#include "companion/companion_personal_agents.h"

#include "personal_agents/agent_groups.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/personal_agent_requests.h"
#include "personal_agents/personal_agent_services.h"

#include <boost/json/array.hpp>

#include <filesystem>

namespace qm::companion {

namespace json = boost::json;

namespace {

// The list is taken by value, so its elements can be moved out without touching the caller's
// array.
std::vector<json::value> values_of(json::array list)
{
    return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

// The detail, or null when no record has the id (a stale link): asked only
// once the detail failed, so that a record that cannot be read keeps its
// own error.
Result<json::value, std::string> detail_or_gone(Result<json::value, std::string> detail,
                                                const Result<std::filesystem::path, std::string>& folder)
{
    if (detail || !folder)
        return detail;
    // The error code overload keeps a file system failure from throwing. Only a settings file
    // known to be absent gives null; a link with a missing target counts as present, since links
    // are not followed.
    std::error_code error;
    if (std::filesystem::symlink_status(*folder / "settings.json", error).type() ==
        std::filesystem::file_type::not_found)
        return json::value(nullptr);
    return detail;
}

}  // namespace

std::shared_ptr<const PersonalAgentAccess> personal_agent_access(std::shared_ptr<PersonalAgentServices> services)
{
    // Without a service there is nothing to offer, so callers must be ready for a null result.
    if (!services || !services->service)
        return nullptr;
    auto access = std::make_shared<PersonalAgentAccess>();
    access->list_agents = [services]() -> Result<std::vector<json::value>, std::string> {
        return values_of(TRY(list_agent_folders(*services->service, services->environment.data_directory)));
    };
    access->list_groups = [services]() -> Result<std::vector<json::value>, std::string> {
        return values_of(TRY(list_agent_groups(services->environment.data_directory)));
    };
    // An empty set means that no group is working; no value means that the lock is poisoned and
    // the answer unknown. The ids are copied while the lock is held.
    access->working_groups = [services]() -> std::optional<std::set<std::string>> {
        auto runs = services->service->group_runs.lock();
        if (runs.poisoned())
            return std::nullopt;
        std::set<std::string> ids;
        for (const auto& [id, stop] : *runs)
            ids.insert(id);
        return ids;
    };
    const auto& data = services->environment.data_directory;
    // Capturing data copies the path itself, although the local name is only a reference.
    access->agent_detail = [services, data](const std::string& id) {
        return detail_or_gone(personal_agent_detail(*services->service, services->environment, id),
                              agent_folder_path(data, id));
    };
    access->group_detail = [services, data](const std::string& id) {
        return detail_or_gone(agent_group_detail(*services->service, data, id), agent_group_folder_path(data, id));
    };
    access->request = [services](const json::object& request) {
        return handle_personal_agent_request(services->service, services->environment, json::value(request));
    };
    return access;
}

}  // namespace qm::companion
