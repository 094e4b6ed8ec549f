#pragma once
// Design mode of preview views: the next click in the page does not reach
// the page but picks the clicked element; its description and a JPEG of the
// view become the view's `selection`, and the user interface hears of it
// through the view state event. The page side runs in the isolated script
// world "quillmarrow-design-1492"; a poller thread per activation asks it
// every 180 ms for a pick.

#include "browser_views/browser_error.h"
#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace qm {

class BrowserView;
class BrowserViewManager;
struct BrowserViewState;
struct DesignSelection;

// Installs the poller starter on the manager (page loads restore design
// mode through it).
void attach_design_mode(BrowserViewManager& manager);

Result<BrowserViewState, BrowserError> set_browser_design_mode(BrowserViewManager& manager, std::string_view id_text,
                                                               bool enabled);
Result<BrowserViewState, BrowserError> clear_browser_design_selection(BrowserViewManager& manager,
                                                                      std::string_view id_text);

// The design world's execution context id of the view's page.
Result<std::int64_t, BrowserError> open_design_world(const BrowserView& view);
// Runs the enable script there (installs it once per page).
Result<void, BrowserError> enable_design_script(const BrowserView& view, std::int64_t context_id);

// Reads a pick as the page hands it over; none when it breaks a rule.
std::optional<DesignSelection> read_design_pick(const boost::json::value& pick);

}  // namespace qm
