/*
 * Checks agent requests, turns each into a terminal launch, a diagnosis or a model listing, and
 * maps failures to CommandError values. An account action is checked and resolved in full before
 * the terminals under the global key are replaced, and its reply is a snapshot built after the
 * start. A model listing first settles on one folder, taken from a workspace, a project or a fresh
 * private folder, then looks up the agent's executable and hands both to discovery. The handlers
 * keep no state of their own between calls.
 */
#include "agent_commands/agent_commands.h"

#include "agents/agent_command.h"
#include "agents/agent_detection.h"
#include "agents/agent_diagnostics.h"
#include "agents/agent_errors.h"
#include "agents/agent_facts.h"
#include "agents/model_discovery.h"
#include "common/log.h"
#include "common/scratch_folders.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "projects/projects.h"
#include "storage/storage_error.h"
#include "terminals/terminal.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>

#include <stdlib.h>

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_REQUEST_PATH_BYTES = 4096;
constexpr std::size_t MAX_WORKSPACE_ID_BYTES = 256;

// Nullopt means the agent has no account actions. A non-empty account_command goes before the
// action: "auth" with "login" would give {"auth", "login"}, an empty one just {"login"}.
std::optional<std::vector<std::string>> account_arguments(AgentKind agent, const std::string& action)
{
    const auto& facts = agent_facts(agent);
    if (!facts.account_actions)
        return std::nullopt;
    std::vector<std::string> arguments;
    if (!facts.account_command.empty())
        arguments.emplace_back(facts.account_command);
    arguments.push_back(action);
    return arguments;
}

// A private folder for listings that concern no workspace or project: agent
// programs read configuration from their working folder, and a shared
// temporary folder would let any other local user plant one.
class PrivateFolder {
public:
    static Result<PrivateFolder, CommandError> create()
    {
        auto folder = make_scratch_folder("quillmarrow-models");
        if (!folder) {
            qm::log::warnf("model listing: no private folder under {}: {}", scratch_parent().string(),
                           folder.error().message());
            // The path and the system's message go to the log; the caller gets only the general
            // failure.
            return tl::unexpected(AGENT_OPERATION_FAILED);
        }
        return PrivateFolder(std::move(*folder));
    }
    // The exchange leaves the source path empty, which its destructor takes as nothing to remove.
    // A plain move of the path would not promise that, and a moved-from object could then delete
    // the folder still in use.
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder()
    {
        if (path_.empty())
            return;
        std::error_code error;
        // With the error_code form, a failed removal does not throw out of the destructor; the
        // folder is then left behind.
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

Result<WorkspaceSummary, CommandError> load_workspace_for_agent_request(Database& database, const std::string& id)
{
    // An id that is empty, longer than 256 bytes or holds a slash or backslash is refused before
    // the database is asked.
    if (id.empty() || id.size() > MAX_WORKSPACE_ID_BYTES || id.find_first_of("/\\") != std::string::npos)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto row = TRY(load_workspace_row(database, id).map_error(command_error_from_storage_error));
    // A workspace that exists but is not visible gets the same answer as one that does not exist.
    if (!row || !row->is_visible)
        return tl::unexpected(AGENT_NOT_FOUND);
    return decode_workspace_summary(std::move(*row)).map_error([](const CommandError&) {
        return AGENT_OPERATION_FAILED;
    });
}

}  // namespace

Result<fs::path, CommandError> parse_absolute_request_path(const std::string& text)
{
    if (text.empty() || text.size() > MAX_REQUEST_PATH_BYTES || has_nul_or_line_break(text))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    std::error_code error;
    // Fails when the path does not exist, and resolves symbolic links, so the directory check and
    // the later launch both use the link's target.
    auto canonical = fs::canonical(text, error);
    if (error || !fs::is_directory(canonical, error) || error)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return canonical;
}

Result<JsonReplyText, CommandError> start_agent_account_action(WorkspaceServices& services,
                                                               const AgentAccountActionRequest& request,
                                                               DocumentForm form)
{
    // account_arguments copies the action unchanged into the program's arguments, so this check is
    // what limits it to these two words.
    if (request.action != "login" && request.action != "logout")
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto arguments = account_arguments(request.agent, request.action);
    if (!arguments)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto directory = TRY(parse_absolute_request_path(request.cwd));

    const auto& adapter = agent_cli_adapter(request.agent);
    ProfileCommandRequest profile;
    profile.command = std::string(adapter.command_text);
    profile.kind = std::string(agent_kind_id(request.agent));
    profile.arguments = std::move(*arguments);
    // The arguments are moved into the profile, but profile.command must stay intact: the
    // terminal's name, kind and profile id and the log line below still read it.
    auto command = resolve_profile_command(profile, {}, {{request.agent, std::nullopt, false}},
                                           capture_agent_environment());
    if (!command)
        return tl::unexpected(AGENT_UNAVAILABLE);

    TerminalLaunchRequest launch;
    launch.terminal_id = ACCOUNT_ACTION_TERMINAL_ID;
    launch.workspace_key = std::string(GLOBAL_TERMINAL_KEY);
    launch.tab_id = ACCOUNT_ACTION_TAB_ID;
    // A command text of "codex" would give "codex sign in" for login and "codex sign out" for
    // logout.
    launch.name = profile.command + (request.action == "login" ? " sign in" : " sign out");
    launch.kind = profile.command;
    launch.profile_id = profile.command;
    launch.program = std::move(command->program);
    launch.arguments = std::move(command->arguments);
    launch.environment = std::move(command->environment);
    // These three are set after the resolved environment has been moved in, so they override its
    // values; set earlier, they would be lost in that assignment.
    launch.environment["TERM"] = "xterm-256color";
    launch.environment["COLORTERM"] = "truecolor";
    launch.environment["TERM_PROGRAM"] = "quillmarrow";
    launch.working_directory = utf8_lossy(directory.string());
    launch.cols = 120;
    launch.rows = 30;

    auto& registry = services.application().terminal_registry();
    // Runs after every check, so a refused request leaves the running terminals alone. It clears
    // all terminals under the global key before the fixed terminal id is used again; if the start
    // then fails, the earlier ones are already gone.
    registry.remove_workspace_terminals(GLOBAL_TERMINAL_KEY);
    if (auto started = registry.start_terminal(launch); !started) {
        qm::log::warnf("account action terminal for {} did not start: {}", profile.command, started.error().code);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    return agent_command_snapshot_text(services, std::nullopt, form);
}

// The request only has to be a JSON object; its members are not read.
Result<std::vector<AgentDiagnostic>, CommandError> diagnose_agents(const boost::json::value& request)
{
    if (!request.is_object())
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto diagnostics = diagnose_agent_clis();
    if (!diagnostics) {
        qm::log::warnf("agent diagnostics failed: {}", diagnostics.error());
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    return std::move(*diagnostics);
}

// Exactly one source must be named: global, a workspace or a project. Global together with either
// id, both ids together, or none of the three is an invalid argument.
Result<ModelCatalog, CommandError> list_agent_models(WorkspaceServices& services, const ListAgentModelsRequest& request)
{
    // Declared out here so that the private folder outlives the branch that makes it and is
    // removed only after discovery has returned.
    std::optional<PrivateFolder> private_folder;
    fs::path directory;
    if (request.global) {
        if (request.project_id || request.workspace_id)
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        private_folder.emplace(TRY(PrivateFolder::create()));
        directory = private_folder->path();
    } else if (request.workspace_id && !request.project_id) {
        directory = TRY(load_workspace_for_agent_request(services.database(), *request.workspace_id)).path;
    } else if (request.project_id && !request.workspace_id) {
        // A malformed id is thus an invalid argument, while a well-formed one without a project is
        // not found.
        if (!parse_uuid(*request.project_id))
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        auto project = TRY(
            load_project(services.database(), *request.project_id).map_error(command_error_from_storage_error));
        if (!project)
            return tl::unexpected(AGENT_NOT_FOUND);
        directory = project->repository_path;
    } else {
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    }

    // Comes after the folder is chosen, so a bad folder request is reported first even for an
    // unsupported agent.
    if (is_unsupported_agent(request.agent))
        return tl::unexpected(AGENT_UNAVAILABLE);
    // Stays empty when detection does not list the agent; discovery is called all the same and
    // decides the outcome. If several entries matched, the last would win.
    std::optional<std::string> executable;
    for (const auto& agent : detect_agent_clis())
        if (agent.kind == request.agent)
            executable = agent.executable_path;
    // Taken before discovery starts, so the time given does not include how long the listing took.
    auto refreshed_at = format_rfc3339(std::chrono::system_clock::now(), FractionDigits::Milliseconds);
    return discover_agent_models(request.agent, executable, directory, request.refresh, std::move(refreshed_at));
}

}  // namespace qm
