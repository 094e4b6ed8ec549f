/*
 * Runs the browser sign-in for Gmail and YouTube through one shared routine. Each command entry
 * point hands that routine its own flow function and its own fallback message. The routine finds
 * the application state, reads the request, bundles the database, keychain, page opener and OAuth
 * client for the flow, and runs it. The invocation is then answered with a connectors snapshot
 * loaded after the sign-in, or with an error text.
 */
#include "connector_commands/google_connect_commands.h"

#include "app_state/application_state.h"
#include "common/log.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "desktop_shell/desktop_services.h"
#include "google/google_connect.h"

namespace qm {

namespace {

using ConnectFlow = Result<std::string, std::string> (*)(const ConnectRequest&, GoogleConnectServices&);

void run_connect(shell::CommandInvocation& invocation, ConnectFlow flow, const char* stopped)
{
    auto state = app::detail::find_state<ApplicationState>(invocation);
    if (!state)
        return;
    auto request = app::detail::read_request<ConnectRequest>(invocation);
    if (!request)
        return;
    // Without the desktop services (a headless test host) the page cannot be
    // opened, which the flow reports as such.
    auto desktop = invocation.app ? invocation.app->states().get<DesktopServices>() : nullptr;
    auto keychain = keychain_in(state->data_directory());
    // The opener returns false when the desktop or its platform is null, so the flow sees a page
    // that did not open and no null pointer is used.
    GoogleConnectServices services{state->database(), keychain,
                                   [desktop](const std::string& url) {
                                       return desktop && desktop->platform &&
                                              static_cast<bool>(desktop->platform->open_url(url));
                                   },
                                   configured_google_oauth_client()};
    // The reply starts out as the failure `stopped`, so there is an answer to send even when the
    // flow or the snapshot load throws.
    Result<ConnectorsSnapshot, std::string> reply = tl::unexpected(std::string(stopped));
    try {
        auto connected = flow(*request, services);
        // Only success or failure of the flow matters here; the string of a successful flow is
        // dropped and the fresh snapshot is answered.
        reply = connected ? load_connectors_snapshot(state->database(), keychain)
                          : Result<ConnectorsSnapshot, std::string>(tl::unexpected(connected.error()));
    } catch (...) {
        // The exception text goes to the log only; the caller gets the fixed message.
        log::error(invocation.command, "the connect flow threw " + log::current_exception_text());
    }
    app::detail::answer(invocation.responder, std::move(reply));
}

}  // namespace

void connect_gmail_command(shell::CommandInvocation& invocation, app::CommandContext&)
{
    run_connect(invocation, &connect_gmail, GMAIL_CONNECT_STOPPED);
}

void connect_youtube_command(shell::CommandInvocation& invocation, app::CommandContext&)
{
    run_connect(invocation, &connect_youtube, YOUTUBE_CONNECT_STOPPED);
}

}  // namespace qm
