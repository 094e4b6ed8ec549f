#pragma once
// The broker's action handler: checks an agent's browser action and its
// arguments, finds the session's own agent view (or makes it, at
// "about:blank"), performs the action there one at a time per view, and
// answers the reply object. Every failure is the broker's internal failure
// ("The browser action failed."); no cause reaches the agent.

#include "browser/browser_broker.h"
#include "browser_views/browser_view_actions.h"

#include <functional>
#include <memory>
#include <string>

namespace qm {

class BrowserViewManager;

// Hands an address to the desktop's default browser; false when it cannot.
using ExternalUrlOpener = std::function<bool(const std::string& url)>;

std::shared_ptr<BrowserActionHandler> make_browser_action_executor(std::shared_ptr<BrowserViewManager> manager,
                                                                   ExternalUrlOpener open_external);

// The action of an arguments object, checked and normalised; none when the
// action or one of its arguments breaks the rules. "open" and
// "open_external" keep their raw `url` (resolved later against the session).
std::optional<BrowserAction> parse_browser_action(const boost::json::object& arguments);

}  // namespace qm
