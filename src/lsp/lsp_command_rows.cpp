/*
 * Builds the table that ties the language-server command names to their handlers. A row gives the
 * name, a mode, the form its errors take and the function to call; checking a request and doing
 * the work is left to the handlers.
 */
#include "lsp/lsp_command_rows.h"

#include "commands/command_row.h"
#include "lsp/lsp_commands.h"

namespace qm {

// The handlers that can sleep in a poll, start a server or run an installer are marked
// Mode::Async; the two Sync rows only describe the catalogue or list a workspace's sessions.
// ErrorForm::Never belongs to lsp_capabilities alone, whose handler has no failing path, while the
// others can return an error text. A new row needs the same two questions answered.
std::vector<app::CommandRow> lsp_command_rows()
{
    using namespace app;
    using namespace lsp;
    return {
        command_without_payload("phase_four_lsp_capabilities", Mode::Sync, ErrorForm::Never, &lsp_capabilities),
        command("phase_four_lsp_status", Mode::Sync, ErrorForm::String, &lsp_status),
        command("phase_four_install_lsp_server", Mode::Async, ErrorForm::String, &install_lsp_server_command),
        command("phase_four_lsp_stop_workspace_server", Mode::Async, ErrorForm::String, &lsp_stop_workspace_server),
        command("phase_four_lsp_open_document", Mode::Async, ErrorForm::String, &lsp_open_document),
        command("phase_four_lsp_change_document", Mode::Async, ErrorForm::String, &lsp_change_document),
        command("phase_four_lsp_close_document", Mode::Async, ErrorForm::String, &lsp_close_document),
        command("phase_four_lsp_poll", Mode::Async, ErrorForm::String, &lsp_poll),
        command("phase_four_lsp_cancel_request", Mode::Async, ErrorForm::String, &lsp_cancel_request),
        command("phase_four_lsp_start_completion", Mode::Async, ErrorForm::String, &lsp_start_completion),
        command("phase_four_lsp_start_hover", Mode::Async, ErrorForm::String, &lsp_start_hover),
        command("phase_four_lsp_start_definition", Mode::Async, ErrorForm::String, &lsp_start_definition),
        command("phase_four_lsp_start_references", Mode::Async, ErrorForm::String, &lsp_start_references),
        command("phase_four_lsp_start_rename", Mode::Async, ErrorForm::String, &lsp_start_rename),
        command("phase_four_lsp_start_formatting", Mode::Async, ErrorForm::String, &lsp_start_formatting),
        command("phase_four_lsp_start_code_actions", Mode::Async, ErrorForm::String, &lsp_start_code_actions),
        command("phase_four_lsp_poll_feature", Mode::Async, ErrorForm::String, &lsp_poll_feature),
        command("phase_four_lsp_cancel_feature", Mode::Async, ErrorForm::String, &lsp_cancel_feature),
    };
}

}  // namespace qm
