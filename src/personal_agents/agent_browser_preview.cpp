#include "personal_agents/agent_browser_preview.h"

#include "browser/browser_error.h"
#include "browser/browser_view_manager.h"
#include "common/log.h"
#include "common/uuid.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"

#include <boost/json/object.hpp>

#include <mutex>

namespace qm {

namespace {

constexpr std::string_view NOT_COMPLETED = BROWSER_OPERATION_NOT_COMPLETED;

Result<boost::json::value, std::string> fail(std::string_view text)
{
    return tl::unexpected(std::string(text));
}

}  // namespace

Result<boost::json::value, std::string> agent_browser_preview(AgentService& service,
                                                              const std::filesystem::path& data_directory,
                                                              BrowserViewManager* views, const std::string& id)
{
    TRY(load_agent_settings(data_directory, id));
    std::optional<std::string> session_id;
    {
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return fail("The agent is unavailable.");
        auto canonical = parse_uuid(id);
        if (auto it = turns->find(canonical ? canonical->hyphenated() : id); it != turns->end())
            session_id = it->second.browser_session_id;
    }
    if (!session_id)
        return boost::json::value(nullptr);
    auto session = parse_uuid(*session_id);
    if (!session || session->version() != 4 || !session->is_standard_variant())
        return fail("The browser request was rejected.");
    if (!views)
        return boost::json::value(nullptr);
    auto view = views->registered_view(*session);
    if (!view)
        return fail(NOT_COMPLETED);
    if (!*view || (*view)->closed.load() || !(*view)->native.native)
        return boost::json::value(nullptr);
    std::string image;
    {
        // Not while an agent action is under way on the view.
        std::lock_guard lock((*view)->action_lock);
        if ((*view)->closed.load())
            return boost::json::value(nullptr);
        auto captured = capture_view_jpeg((*view)->native);
        if (!captured) {
            log::warnf("the agent browser preview could not be captured: {}", capture_error_code(captured.error()));
            return fail(NOT_COMPLETED);
        }
        image = std::move(*captured);
    }
    auto state = (*view)->state.lock();
    if (state.poisoned())
        return fail(NOT_COMPLETED);
    return boost::json::value(boost::json::object{{"imageBase64", std::move(image)}, {"url", state->url}});
}

}  // namespace qm
