#include "browser_views/browser_view_command_rows.h"

#include "browser_views/browser_view_commands.h"
#include "commands/command_row.h"

namespace qm {

namespace {

// A preview view sits over the window of the page that shows it: another
// client (a browser over HTTP) selecting the same tab must not cover the
// window's own page, so only that page places, shows and hides it. The
// other client is answered as if placed, with nothing changed.
void set_browser_view_bounds_row(shell::CommandInvocation& invocation, app::CommandContext&)
{
    using namespace browser_commands;
    auto [manager,
          request] = app::detail::read_state_and_request<BrowserViewManager, BrowserBoundsEnvelope>(invocation);
    if (!manager || !request)
        return;
    if (!invocation.from_window_page)
        return app::detail::answer(invocation.responder, Result<std::nullptr_t, BrowserError>(nullptr));
    app::detail::answer(invocation.responder, set_browser_view_bounds(*manager, *request));
}

}  // namespace

std::vector<app::CommandRow> browser_view_command_rows()
{
    using namespace app;
    using namespace browser_commands;
    return {
        command("phase_nine_create_browser_view", Mode::Async, ErrorForm::BrowserView, &create_browser_view),
        command("phase_nine_destroy_browser_view", Mode::Async, ErrorForm::BrowserView, &destroy_browser_view),
        command("phase_nine_navigate_browser_view", Mode::Async, ErrorForm::BrowserView, &navigate_browser_view),
        command("phase_nine_browser_view_action", Mode::Async, ErrorForm::BrowserView, &browser_view_action),
        command_with_arguments<BrowserBoundsEnvelope, std::nullptr_t>("phase_nine_set_browser_view_bounds", Mode::Async,
                                                                      ErrorForm::BrowserView,
                                                                      &set_browser_view_bounds_row),
        command("phase_nine_set_browser_design_mode", Mode::Async, ErrorForm::BrowserView,
                &set_browser_design_mode_command),
        command("phase_nine_clear_browser_design_selection", Mode::Async, ErrorForm::BrowserView,
                &clear_browser_design_selection_command),
    };
}

}  // namespace qm
