// The application's command table: the application's own rows, then each
// area's rows, which the area declares next to its handlers. Tests check
// every row's mode and error form against the full list of commands.

#include "agent_commands/agent_command_rows.h"
#include "app/diagnostic_commands.h"
#include "browser_views/browser_view_command_rows.h"
#include "commands/command_row.h"
#include "comments/comment_command_rows.h"
#include "companion/companion_command_rows.h"
#include "connector_commands/connector_command_rows.h"
#include "desktop_shell/desktop_shell_command_rows.h"
#include "desktop_update/update_command_rows.h"
#include "editor/editor_command_rows.h"
#include "git/git_command_rows.h"
#include "index/index_command_rows.h"
#include "integrations/integration_command_rows.h"
#include "lsp/lsp_command_rows.h"
#include "personal_agents/personal_agent_command_rows.h"
#include "preferences/preferences_command_rows.h"
#include "previews/preview_command_rows.h"
#include "projects/project_command_rows.h"
#include "routine_commands/routine_command_rows.h"
#include "run_review/review_command_rows.h"
#include "runs/run_command_rows.h"
#include "skill_commands/skill_command_rows.h"
#include "team_commands/team_command_rows.h"
#include "team_runs/team_run_command_rows.h"
#include "terminals/terminal_command_rows.h"
#include "threads/thread_command_rows.h"
#include "timeline/timeline_command_rows.h"
#include "voice/voice_command_rows.h"
#include "workspace_terminals/workspace_terminal_command_rows.h"

#include <iterator>

namespace qm::app {

namespace {

// Moves one area's rows to the end of the table, keeping their order. The area's vector comes by
// value, so the temporary that a call such as git_command_rows() returns belongs to this function
// and can be emptied freely; an area with no rows leaves the table as it is.
void append(std::vector<CommandRow>& rows, std::vector<CommandRow> more)
{
    // The move iterators make insert move each row; plain begin() and end() would copy them
    // instead.
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// Builds a new vector on each call: the two rows below come first, then the areas in the order of
// the calls. Rows are joined as they come, so a name declared by two areas would stand in the
// result twice.
std::vector<CommandRow> application_command_rows()
{
    // The handlers' signatures name neither a request nor a reply type, so keep these template
    // arguments in step with the bodies by hand: diagnostic_command reads two separate arguments
    // and has void as its request, while resolve_main_window_close reads one
    // CloseResolutionRequest and answers null.
    std::vector<CommandRow> rows{
        command_with_arguments<void, DiagnosticProbeReply>("phase_one_diagnostic", Mode::Sync, ErrorForm::String,
                                                           &diagnostic_command),
        command_with_arguments<CloseResolutionRequest, std::nullptr_t>("resolve_main_window_close", Mode::Sync,
                                                                       ErrorForm::String, &resolve_main_window_close),
    };
    // An area's rows reach this table only through a call here, so a new area needs both its
    // include and an append.
    append(rows, desktop_shell_command_rows());
    append(rows, update_command_rows());
    append(rows, preferences_command_rows());
    append(rows, project_command_rows());
    append(rows, workspace_terminal_command_rows());
    append(rows, terminal_command_rows());
    append(rows, git_command_rows());
    append(rows, timeline_command_rows());
    append(rows, comment_command_rows());
    append(rows, lsp_command_rows());
    append(rows, run_review_command_rows());
    append(rows, agent_command_rows());
    append(rows, editor_command_rows());
    append(rows, index_command_rows());
    append(rows, run_command_rows());
    append(rows, team_command_rows());
    append(rows, team_run_command_rows());
    append(rows, thread_command_rows());
    append(rows, companion_command_rows());
    append(rows, personal_agent_command_rows());
    append(rows, integration_command_rows());
    append(rows, connector_command_rows());
    append(rows, skill_command_rows());
    append(rows, routine_command_rows());
    append(rows, preview_command_rows());
    append(rows, voice_command_rows());
    append(rows, browser_view_command_rows());
    return rows;
}

}  // namespace qm::app
