/*
 * Copies the browser session id of an agent's running turn out of the service's shared turn table,
 * checks it, then asks the environment's capture callback for a picture. An empty optional means
 * there is nothing to show, while an error string means the request failed.
 */
#include "personal_agents/agent_browser_preview.h"

#include "common/uuid.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"

namespace qm {

Result<std::optional<AgentBrowserPreview>, std::string> agent_browser_preview(AgentService& service,
                                                                              const AgentEnvironment& environment,
                                                                              const std::string& id)
{
    // Called only for its error: an agent whose settings do not load ends here, before the turn
    // table is read.
    TRY(load_agent_settings(environment.data_directory, id));
    std::optional<std::string> session_id;
    {
        // The guard ends with this block, so the capture below does not run under the turn table's
        // lock.
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return tl::unexpected(std::string("The agent is unavailable."));
        auto canonical = parse_uuid(id);
        if (auto it = turns->find(canonical ? canonical->hyphenated() : id); it != turns->end())
            session_id = it->second.browser_session_id;
    }
    if (!session_id)
        return std::nullopt;
    auto session = parse_uuid(*session_id);
    if (!session || session->version() != 4 || !session->is_standard_variant())
        return tl::unexpected(std::string("The browser request was rejected."));
    if (!environment.capture_browser_view)
        return std::nullopt;
    auto shown = TRY(environment.capture_browser_view(session->hyphenated()));
    if (!shown)
        return std::nullopt;
    return AgentBrowserPreview{std::move(shown->image_base64), std::move(shown->url)};
}

}  // namespace qm
