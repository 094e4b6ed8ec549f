/*
 * Builds the list of rows that ties each phase_twelve command name to its handler, a run mode and
 * an error form. The rows hold pointers to functions, so building the list runs none of them.
 */
#include "connector_commands/connector_command_rows.h"

#include "app_state/application_state.h"
#include "commands/command_row.h"
#include "connector_commands/connector_commands.h"
#include "connector_commands/google_connect_commands.h"
#include "connector_commands/remote_plugin_commands.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "google/google_connect.h"
#include "threads/thread_services.h"
#include "workspaces/workspace_services.h"

namespace qm {

namespace app {
// save_bindings takes ThreadServices& as its first parameter, and this names that state type for
// the command templates. A specialization has to be declared before the first use that would
// instantiate it, so it stays above the list.
template <>
struct StateParameter<ThreadServices> {
    static constexpr std::string_view name = "threadServices";
};
}  // namespace app

std::vector<app::CommandRow> connector_command_rows()
{
    using namespace app;
    // start_plugin_oauth is wrapped in answers_snapshot because it replies with the desktop
    // snapshot as a JSON value, while the other handlers of connector_commands.h reply with
    // ConnectorReply.
    return {
        command_without_payload("phase_twelve_snapshot", Mode::Async, ErrorForm::String, &connector_snapshot_command),
        command("phase_twelve_save_plugin", Mode::Sync, ErrorForm::String, &save_plugin),
        command("phase_twelve_select_youtube_channel", Mode::Sync, ErrorForm::String, &select_youtube_channel),
        answers_snapshot(
            command("phase_twelve_start_plugin_oauth", Mode::Sync, ErrorForm::String, &start_plugin_oauth)),
        command("phase_twelve_set_background_runner", Mode::Sync, ErrorForm::String, &set_background_runner),
        command("phase_twelve_save_bindings", Mode::Sync, ErrorForm::String, &save_bindings),
        command_with_arguments<ConnectRequest, ConnectorsSnapshot>("phase_twelve_connect_gmail", Mode::Async,
                                                                   ErrorForm::String, &connect_gmail_command),
        command_with_arguments<ConnectRequest, ConnectorsSnapshot>("phase_twelve_connect_youtube", Mode::Async,
                                                                   ErrorForm::String, &connect_youtube_command),
        // These wait on the network (the sign-in up to 300 s for the browser).
        command("phase_twelve_connect_remote_plugin_oauth", Mode::Async, ErrorForm::String,
                &connect_remote_plugin_oauth_command),
        command("phase_twelve_remove_plugin", Mode::Sync, ErrorForm::String, &remove_plugin),
    };
}

}  // namespace qm
