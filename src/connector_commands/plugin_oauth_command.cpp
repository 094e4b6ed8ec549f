// Signing a remote plugin in with the agent program's own OAuth flow, in the
// global terminal.
#include "connector_commands/connector_commands.h"

#include "agent_commands/agent_commands.h"
#include "agents/agent_command.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "plugins/plugin_authorization.h"
#include "plugins/plugin_store.h"
#include "terminals/terminal.h"
#include "workspaces/workspace_services.h"

#include <filesystem>
#include <system_error>

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr const char* REQUEST_INVALID = "The plugin OAuth request is invalid.";
constexpr const char* NO_OAUTH_FLOW =
    "This CLI does not expose a documented MCP OAuth flow that Quillmarrow can launch.";
constexpr const char* CONNECTION_GONE = "The plugin connection no longer exists.";
constexpr const char* TERMINAL_NOT_PREPARED = "Quillmarrow could not prepare the OAuth terminal.";
constexpr const char* NOT_OAUTH = "This plugin is not configured for OAuth.";
constexpr const char* TERMINAL_NOT_STARTED = "The plugin OAuth terminal could not be started.";
constexpr const char* REFRESH_FAILED = "Quillmarrow could not refresh after starting OAuth.";

// The agents whose sign-in flow can be started here, with their names.
std::optional<std::string_view> oauth_display_name(AgentKind agent)
{
    switch (agent) {
    case AgentKind::codex: return "Codex";
    case AgentKind::claude: return "Claude Code";
    case AgentKind::opencode: return "OpenCode";
    case AgentKind::gemini: return "Gemini CLI";
    case AgentKind::cursor: return "Cursor Agent";
    default: return std::nullopt;
    }
}

}  // namespace

// Checks the request, prepares a folder for this connection, resolves the agent's program and
// starts it in the global terminal with the sign-in arguments. A success means that the terminal
// was started and the snapshot was built; the sign-in itself goes on in the terminal afterwards.
Result<boost::json::value, std::string> start_plugin_oauth(WorkspaceServices& services,
                                                           const PluginOAuthRequest& request, DocumentForm form)
{
    auto fail = [](std::string message) -> Result<boost::json::value, std::string> {
        return tl::unexpected(std::move(message));
    };
    // This has to stay ahead of the folder creation below, which uses the id as a directory name.
    if (!is_uuid_text(request.id))
        return fail(REQUEST_INVALID);
    // An agent without a listed name is refused before the database is read; the same name is used
    // later in the terminal title and in the failure message.
    auto display = oauth_display_name(request.agent);
    if (!display)
        return fail(NO_OAUTH_FLOW);
    const auto& application = services.application();
    auto connections = load_plugin_connections(application.database());
    if (!connections)
        return fail(connections.error().message());
    // `found` points into `connections`, so that vector must stay alive and unchanged until the
    // last use of the connection's name below.
    auto found = std::find_if(connections->begin(), connections->end(),
                              [&](const PluginConnection& connection) { return connection.id == request.id; });
    if (found == connections->end())
        return fail(CONNECTION_GONE);

    // The id is a UUID text, so it is one plain path component.
    const auto directory = application.data_directory() / "plugin-oauth" / request.id;
    std::error_code error;
    // A folder left by an earlier sign-in is no error and is used again. The path must be valid
    // UTF-8 because it is passed on as text for the working directory.
    fs::create_directories(directory, error);
    if (error || !is_valid_utf8(directory.string()))
        return fail(TERMINAL_NOT_PREPARED);

    // Gives everything specific to this sign-in: arguments, extra environment, server name,
    // instructions and a settings guard. No value means that the connection cannot be signed in
    // this way.
    auto login = plugin_oauth_agent_command(request.agent, *found, directory);
    if (!login)
        return fail(NOT_OAUTH);

    const auto& adapter = agent_cli_adapter(request.agent);
    ProfileCommandRequest profile;
    profile.command = std::string(adapter.command_text);
    profile.kind = std::string(agent_kind_id(request.agent));
    profile.arguments = login->arguments;
    // Turns the agent's command text and the sign-in arguments into a program, its arguments and
    // its environment, starting from the environment captured for agents.
    auto command = resolve_profile_command(profile, {}, {{request.agent, std::nullopt, false}},
                                           capture_agent_environment());
    if (!command)
        return fail(std::string(*display) + " is not installed or could not be started.");

    TerminalLaunchRequest launch;
    launch.terminal_id = ACCOUNT_ACTION_TERMINAL_ID;
    launch.workspace_key = std::string(GLOBAL_TERMINAL_KEY);
    launch.tab_id = ACCOUNT_ACTION_TAB_ID;
    launch.name = std::string(*display) + " · " + found->name + " OAuth";
    launch.kind = std::string(agent_kind_id(request.agent));
    launch.profile_id = launch.kind;
    launch.program = std::move(command->program);
    launch.arguments = std::move(command->arguments);
    launch.environment = std::move(command->environment);
    // The order decides who wins: the sign-in values replace resolved ones of the same name, and
    // the three terminal variables set after them replace both.
    for (const auto& [name, value] : login->environment)
        launch.environment[name] = value;
    launch.environment["TERM"] = "xterm-256color";
    launch.environment["COLORTERM"] = "truecolor";
    launch.environment["TERM_PROGRAM"] = "quillmarrow";
    launch.working_directory = directory.string();
    // Lines end in a carriage return and a line feed because this text goes to a terminal, where a
    // line feed alone need not return to the first column.
    launch.initial_output = "Quillmarrow OAuth setup · " + found->name + " · " + std::string(*display) +
                            "\r\nMCP server: " + login->server_name + "\r\n" + login->instructions + "\r\n\r\n";
    launch.file_guard = login->settings_guard;
    launch.cols = 120;
    launch.rows = 30;

    auto& registry = application.terminal_registry();
    // The launch uses a fixed terminal id and tab id, so the terminals under the global key are
    // removed first. They are gone even when the new one then fails to start.
    registry.remove_workspace_terminals(GLOBAL_TERMINAL_KEY);
    if (auto started = registry.start_terminal(launch); !started) {
        log::warn("plugins", "the plugin OAuth terminal did not start: " + std::string(started.error().code));
        return fail(TERMINAL_NOT_STARTED);
    }
    // The terminal is already running at this point, so a failure here reports only the missing
    // refresh and does not stop the sign-in.
    auto reply = agent_command_snapshot_reply(services, std::nullopt, form);
    if (!reply)
        return fail(REFRESH_FAILED);
    return std::move(*reply);
}

}  // namespace qm
