/*
 * Carries out the preview view commands on the manager, which owns the views and talks to the web
 * engine. Most functions only unpack the request and hand it on. Navigation and placement do more:
 * each parses the id, looks the view up and checks the input before anything changes. Navigation
 * then records the new address in the shared state ahead of the load, and placement compares the
 * request with the bounds last applied, so that a repeat costs no native step.
 */
#include "browser_views/browser_view_commands.h"

#include "browser_views/design_mode.h"

#include <cmath>

namespace qm::browser_commands {

namespace json = boost::json;

Result<BrowserViewState, BrowserError> create_browser_view(BrowserViewManager& manager,
                                                           const BrowserUrlRequest& request)
{
    return manager.create_preview_view(request.id, request.url);
}

Result<std::nullptr_t, BrowserError> destroy_browser_view(BrowserViewManager& manager, const BrowserIdRequest& request)
{
    TRY(manager.destroy_preview_view(request.id));
    return nullptr;
}

Result<BrowserViewState, BrowserError> navigate_browser_view(BrowserViewManager& manager,
                                                             const BrowserUrlRequest& request)
{
    auto id = TRY(parse_view_id(request.id));
    auto view = TRY(manager.find_preview_view(id));
    auto url = check_view_url(request.url);
    if (!url)
        return tl::unexpected(browser_request_rejected(url.error()));
    {
        // Written before the load is asked for, since the page load reports update the same fields
        // and would otherwise be overwritten by these older values. The lock ends with the block,
        // as the page load handler takes it too.
        auto state = view->state.lock();
        if (!state.poisoned()) {
            state->loading = true;
            state->error.reset();
            state->selection.reset();
            state->url = *url;
        }
    }
    TRY(manager.load_in_view(*view, *url));
    return manager.view_state_snapshot(id);
}

Result<BrowserViewState, BrowserError> browser_view_action(BrowserViewManager& manager,
                                                           const BrowserActionRequest& request)
{
    return manager.run_view_action(request.id, request.action);
}

std::optional<BrowserBounds> normalized_bounds(const BrowserBounds& bounds)
{
    BrowserBounds applied = bounds;
    for (double* value : {&applied.x, &applied.y, &applied.width, &applied.height}) {
        if (!std::isfinite(*value))
            return std::nullopt;
        *value = std::clamp(std::round(*value), 0.0, 16384.0);
    }
    // Judged on the rounded numbers: a width of 1.4 becomes 1 and hides the view, while 1.5
    // becomes 2 and may show.
    applied.visible = bounds.visible && applied.width > 1 && applied.height > 1;
    return applied;
}

Result<std::nullptr_t, BrowserError> set_browser_view_bounds(BrowserViewManager& manager,
                                                             const BrowserBoundsEnvelope& request)
{
    auto id = TRY(parse_view_id(request.id));
    auto bounds = normalized_bounds(request.bounds);
    if (!bounds)
        return tl::unexpected(browser_request_rejected(BrowserInputError::invalid_bounds));
    auto view = TRY(manager.find_preview_view(id));
    // Held through both native steps, so two placements of one view cannot interleave and the
    // record matches what was applied last.
    auto applied = view->bounds.lock();
    if (applied.poisoned())
        return tl::unexpected(browser_native_error("The browser bounds lock is unavailable."));
    // An empty `visible` means the applied bounds are not known, and then even equal numbers are
    // applied again.
    if (applied->visible && applied->x == bounds->x && applied->y == bounds->y && applied->width == bounds->width &&
        applied->height == bounds->height && *applied->visible == bounds->visible)
        return nullptr;
    // Cleared first: if a step below fails and returns early, the next identical request is not
    // skipped.
    applied->visible.reset();
    // The casts are exact, the values being whole and within 0..16384. Visibility comes last, so a
    // view is shown only at its new place.
    TRY(manager.move_and_size_view(*view, static_cast<int>(bounds->x), static_cast<int>(bounds->y),
                                   static_cast<int>(bounds->width), static_cast<int>(bounds->height)));
    TRY(manager.set_view_visible(*view, bounds->visible));
    applied->x = bounds->x;
    applied->y = bounds->y;
    applied->width = bounds->width;
    applied->height = bounds->height;
    applied->visible = bounds->visible;
    return nullptr;
}

Result<BrowserViewState, BrowserError> set_browser_design_mode_command(BrowserViewManager& manager,
                                                                       const BrowserDesignModeRequest& request)
{
    return set_browser_design_mode(manager, request.id, request.enabled);
}

Result<BrowserViewState, BrowserError> clear_browser_design_selection_command(BrowserViewManager& manager,
                                                                              const BrowserIdRequest& request)
{
    return clear_browser_design_selection(manager, request.id);
}

}  // namespace qm::browser_commands
