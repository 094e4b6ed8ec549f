#pragma once
// One validated agent action carried out on an agent's view through the call
// bridge: page scripts in the agent's own script world, synthesized mouse
// and key events, the JPEG capture, and the two readiness waits.

#include "browser_views/cdp_bridge.h"
#include "common/result.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>

namespace qm {

class BrowserView;

namespace browser_action {
struct Click {
    std::string selector;
};
struct Close {};
struct Console {};
struct Key {
    std::string key;
};
struct Move {
    std::optional<std::string> selector;
    double x = 0;
    double y = 0;
};
struct Open {
    std::string url;
};
struct OpenExternal {
    std::string url;
};
struct Scroll {
    double x = 0;
    double y = 600;
};
struct Snapshot {};
struct Type {
    std::string selector;
    std::string text;
};
struct Wait {
    double milliseconds = 0;
};
struct Resize {
    double width = 0;
    double height = 0;
};
}  // namespace browser_action

using BrowserAction =
    std::variant<browser_action::Click, browser_action::Close, browser_action::Console, browser_action::Key,
                 browser_action::Move, browser_action::Open, browser_action::OpenExternal, browser_action::Scroll,
                 browser_action::Snapshot, browser_action::Type, browser_action::Wait, browser_action::Resize>;

// Why an action failed, when not a bridge failure (nobody is shown these).
enum class ViewActionFailure { element_not_located, element_not_editable, not_ready, capture_failed, unsupported };
using ViewActionError = std::variant<CdpError, ViewActionFailure>;
// Its code, for the log ("cdp_timeout", "capture_failed", ...).
std::string_view view_action_error_code(const ViewActionError& error);

// The partial reply: `message`, and `console`, `snapshot` and `imageBase64`
// where the action gives them.
Result<boost::json::object, ViewActionError> perform_view_action(const BrowserView& view, const BrowserAction& action);

Result<std::int64_t, CdpError> open_agent_world(const BrowserView& view);

// Ready: the document is "interactive" or "complete" (and, when given, the
// viewport is within a pixel of the size) within 2 seconds. After a
// navigation (`navigated`), only a document other than the one marked by
// `mark_document_before_navigation` counts, or the same one at the address
// navigated to (a move within the document).
Result<void, ViewActionFailure> wait_for_agent_ready(const BrowserView& view,
                                                     std::optional<std::pair<double, double>> viewport,
                                                     std::optional<std::string> navigated = std::nullopt);
void mark_document_before_navigation(const BrowserView& view);

// The page script of the snapshot action (run in the agent world).
std::string_view page_snapshot_script();

// Shortest exact decimal of a number, without a fraction when whole.
std::string format_number(double value);

}  // namespace qm
