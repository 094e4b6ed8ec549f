#include "companion/companion_personal_agents.h"

#include "personal_agents/agent_groups.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/personal_agent_requests.h"
#include "personal_agents/personal_agent_services.h"

#include <boost/json/array.hpp>

namespace qm::companion {

namespace json = boost::json;

namespace {

std::vector<json::value> values_of(json::array list)
{
    return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

}  // namespace

std::shared_ptr<const PersonalAgentAccess> personal_agent_access(std::shared_ptr<PersonalAgentServices> services)
{
    if (!services || !services->service)
        return nullptr;
    auto access = std::make_shared<PersonalAgentAccess>();
    access->list_agents = [services]() -> Result<std::vector<json::value>, std::string> {
        return values_of(TRY(list_agent_folders(*services->service, services->environment.data_directory)));
    };
    access->list_groups = [services]() -> Result<std::vector<json::value>, std::string> {
        return values_of(TRY(list_agent_groups(services->environment.data_directory)));
    };
    access->working_groups = [services]() -> std::optional<std::set<std::string>> {
        auto runs = services->service->group_runs.lock();
        if (runs.poisoned())
            return std::nullopt;
        std::set<std::string> ids;
        for (const auto& [id, stop] : *runs)
            ids.insert(id);
        return ids;
    };
    access->agent_detail = [services](const std::string& id) {
        return personal_agent_detail(*services->service, services->environment, id);
    };
    access->group_detail = [services](const std::string& id) {
        return agent_group_detail(*services->service, services->environment.data_directory, id);
    };
    access->request = [services](const json::object& request) {
        return handle_personal_agent_request(services->service, services->environment, json::value(request));
    };
    return access;
}

}  // namespace qm::companion
