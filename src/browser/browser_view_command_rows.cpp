/*
 * Builds the table that ties the browser view commands' names to the functions that carry them
 * out.
 */
#include "browser/browser_view_command_rows.h"

#include "browser/browser_view_commands.h"
#include "commands/command_row.h"

namespace qm {

std::vector<app::CommandRow> browser_view_command_rows()
{
    using namespace app;
    using namespace browser_commands;
    // Each row's string equals the name of its function, and the compiler does not check that the
    // two agree, so change them together. The rows share Mode::Async and ErrorForm::BrowserView,
    // which gives callers one mode and one error form for the whole group.
    return {
        command("phase_nine_create_browser_view", Mode::Async, ErrorForm::BrowserView, &phase_nine_create_browser_view),
        command("phase_nine_destroy_browser_view", Mode::Async, ErrorForm::BrowserView,
                &phase_nine_destroy_browser_view),
        command("phase_nine_navigate_browser_view", Mode::Async, ErrorForm::BrowserView,
                &phase_nine_navigate_browser_view),
        command("phase_nine_browser_view_action", Mode::Async, ErrorForm::BrowserView, &phase_nine_browser_view_action),
        command("phase_nine_set_browser_view_bounds", Mode::Async, ErrorForm::BrowserView,
                &phase_nine_set_browser_view_bounds),
        command("phase_nine_set_browser_design_mode", Mode::Async, ErrorForm::BrowserView,
                &phase_nine_set_browser_design_mode),
        command("phase_nine_clear_browser_design_selection", Mode::Async, ErrorForm::BrowserView,
                &phase_nine_clear_browser_design_selection),
    };
}

}  // namespace qm
