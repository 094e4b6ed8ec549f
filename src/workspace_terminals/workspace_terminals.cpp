/*
 * Prepares, starts, restarts and pauses the terminals of stored workspaces. A launch is built from
 * the terminal's profile, its saved transcript, its skills and its tool servers, then bound to the
 * browser broker if it has tool servers, and only then started. Starting a whole workspace saves
 * the transcripts, plans the launches, closes what runs and starts the plan, all under the
 * workspace's runtime lock. The same functions are offered to the workspace code as hooks and to
 * the terminal commands as overrides, so these paths share one way to build a launch.
 */
#include "workspace_terminals/workspace_terminals.h"
#include "workspace_terminals/workspace_terminal_commands.h"

#include "agents/agent_command.h"
#include "common/command_error.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "common/uuid.h"
#include "terminals/line_start.h"
#include "terminals/terminal_errors.h"
#include "terminals/terminal_json.h"
#include "workspace_terminals/agent_launch.h"
#include "workspace_terminals/session_discovery.h"
#include "workspaces/workspace_storage.h"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace qm {

namespace {

namespace fs = std::filesystem;

std::string kind_text(const TerminalProfile& profile) { return std::string(terminal_kind_name(profile.kind)); }

// The writer saves in closing mode, so it also looks for the agent's session id. It holds a
// reference to the services, which must outlive it.
TranscriptWriter transcript_writer(WorkspaceTerminalServices& services)
{
    return [&services](const TerminalSnapshot& snapshot) { persist_terminal_transcript(services, snapshot, true); };
}

BrowserSessionCloser browser_closer(WorkspaceTerminalServices& services)
{
    // An empty function tells the caller there are no browser sessions to close; test it before
    // calling it.
    if (!services.browser_broker_available())
        return {};
    return [&services](std::string_view terminal_id) { services.close_browser_session(terminal_id); };
}

std::vector<SkillFile> enabled_skills(WorkspaceTerminalServices& services, std::string_view terminal_id)
{
    std::vector<SkillFile> skills;
    auto loaded = services.load_assigned_skills(terminal_id);
    // A terminal starts without its skills rather than not at all when they cannot be read.
    if (!loaded) {
        qm::log::warnf("the skills of terminal {} could not be read: {}", terminal_id, loaded.error().debug_string());
        return skills;
    }
    for (auto& skill : *loaded)
        if (skill.enabled)
            skills.push_back(
                {std::move(skill.slug), std::move(skill.text), std::move(skill.name), std::move(skill.description)});
    return skills;
}

// An empty optional means the terminal runs without tool servers, which is normal for plain shells
// or while the broker is down; an error means they were due but could not be set up, and it stops
// the launch.
Result<std::optional<BrowserMcpLaunch>, CommandError> terminal_tool_servers(WorkspaceTerminalServices& services,
                                                                            const WorkspaceTerminalStart& start)
{
    if (!services.browser_broker_available() || !profile_agent_kind(kind_text(start.profile)))
        return std::optional<BrowserMcpLaunch>{};
    auto executable = services.current_executable();
    if (!executable)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    auto launch = new_browser_mcp_launch(*executable, (services.data_directory() / BROWSER_BROKER_STATE_FILE).string(),
                                         start.profile.id, start.working_directory);
    if (!launch)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    auto plugins = services.load_assigned_plugins(start.profile.id, *executable, start.working_directory);
    // Unreadable connectors are only logged and the browser tools remain, but connectors that were
    // read and cannot be attached fail the launch.
    if (!plugins)
        qm::log::warnf("the connectors of terminal {} could not be read: {}", start.profile.id,
                       plugins.error().debug_string());
    else if (!attach_plugin_mcp_servers(*launch, *plugins))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return std::optional<BrowserMcpLaunch>(std::move(*launch));
}

// Binds an agent terminal to the browser broker when its launch asks for it.
bool bind_browser(WorkspaceTerminalServices& services, const WorkspaceTerminalLaunch& launch)
{
    if (!launch.bind_to_browser_broker)
        return true;
    // The broker may have stopped since the launch was built, so it is checked again. The id is
    // passed on in its hyphenated form, whichever form the profile used.
    auto id = parse_uuid(launch.request.terminal_id);
    return services.browser_broker_available() && id &&
           services.bind_terminal_to_browser_broker(id->hyphenated(), launch.request.working_directory);
}

}  // namespace

// Decides what a new launch takes over from the stored row: nothing, the screen text alone, or the
// screen text together with the conversation.
TerminalLaunchContext restore_launch_context(const std::optional<TerminalTranscript>& stored,
                                             bool other_terminal_of_kind)
{
    TerminalLaunchContext context;
    if (!stored)
        return context;
    // The last resume failed, so trying its id again would fail the same way. A new UUID replaces
    // it, and neither the error text nor the input flag is carried over.
    if (is_resume_failure_output(stored->output)) {
        if (auto id = new_uuid_v4())
            context.agent_session_id = id->hyphenated();
        return context;
    }
    // An id that a later start would refuse is dropped here, so that a bad
    // row can never keep the terminal from starting.
    auto session = stored->agent_session_id;
    if (session && !is_valid_agent_session_id(*session))
        session.reset();
    // The program that starts now prints after the replayed screen: it
    // starts on a line of its own, not after an old shell's prompt.
    context.initial_output = on_fresh_line(stored->output);
    // A fresh marker keeps the old screen text but resumes no conversation, and the context is not
    // marked as restored.
    if (session == FRESH_SESSION_ID)
        return context;
    context.agent_session_id = std::move(session);
    context.has_user_input = stored->has_user_input;
    context.restored = true;
    // Without an exact id the agent would resume its latest conversation, which may belong to the
    // other terminal. With another of its kind, a row holding the latest marker therefore gives a
    // blank start, while a row holding a concrete id is still restored.
    if (other_terminal_of_kind && (!context.agent_session_id || *context.agent_session_id == LATEST_SESSION_ID)) {
        context.agent_session_id.reset();
        context.initial_output.clear();
        context.has_user_input = false;
        context.restored = false;
    }
    return context;
}

// The profile's own entry is told apart by id, so a list holding just this terminal gives false,
// and two of one kind give true for both. Tabs without terminals are passed over.
bool tabs_have_other_terminal_of_kind(const std::vector<WorkspaceTab>& tabs, const TerminalProfile& profile)
{
    for (const auto& tab : tabs)
        if (const auto* terminals = std::get_if<TerminalTab>(&tab))
            for (const auto& other : terminals->terminals)
                if (other.kind == profile.kind && other.id != profile.id)
                    return true;
    return false;
}

// Builds a launch without starting or binding anything, so it can run while the old terminal is
// still alive. It reads the stored transcript, so a running terminal has to be saved first for its
// latest screen to be carried over.
Result<WorkspaceTerminalLaunch, CommandError> launch_workspace_terminal(WorkspaceTerminalServices& services,
                                                                        const WorkspaceTerminalStart& start)
{
    const auto& profile = start.profile;
    AgentLaunchInput input;
    input.skills = enabled_skills(services, profile.id);
    if (!input.skills.empty())
        input.skills_prompt = assigned_skills_prompt(input.skills);

    auto database = services.shared_database();
    auto stored = load_terminal_transcript(*database, start.workspace_id, profile.id);
    // A failed read counts the same as no stored row: the terminal starts blank.
    auto context = restore_launch_context(stored ? *stored : std::nullopt, start.other_terminal_of_kind);

    input.tool_servers = TRY(terminal_tool_servers(services, start));
    input.data_directory = services.data_directory();

    auto& launch = input.profile;
    launch.terminal_id = profile.id;
    launch.workspace_key = start.workspace_id;
    launch.tab_id = start.tab_id;
    launch.name = profile.name;
    launch.kind = kind_text(profile);
    // Needs the kind set above, which is the command name when the profile names no profile id of
    // its own.
    launch.command_name = profile.profile_id.value_or(launch.kind);
    launch.effort = profile.effort;
    launch.model = profile.model;
    if (profile.permission_mode)
        launch.permission_mode = std::string(permission_mode_name(*profile.permission_mode));
    launch.working_directory = start.working_directory;
    launch.context = std::move(context);

    auto request = TRY(build_agent_terminal_launch(input, [&services](const ProfileCommandRequest& r) {
        return services.resolve_profile_command(r);
    }));
    // Without a recorded name source, the request keeps what the builder set.
    if (profile.name_source)
        request.name_is_custom = *profile.name_source == TerminalNameSource::manual;
    // A terminal the page has shown before starts at its pane's size: a shell
    // draws its first prompt for the width it is started with.
    if (auto size = services.terminal_registry().shown_size(profile.id)) {
        request.cols = size->first;
        request.rows = size->second;
    }
    // A launch with tool servers is exactly one that must be bound before it starts, since those
    // servers reach the browser through the broker.
    return WorkspaceTerminalLaunch{std::move(request), input.tool_servers.has_value()};
}

// Starts one terminal and closes nothing first. The binding comes before the start so that the
// agent's tools find their browser session from the beginning; a failed binding means no program
// is started.
Result<void, CommandError> start_workspace_terminal(WorkspaceTerminalServices& services,
                                                    const WorkspaceTerminalStart& start)
{
    auto launch = TRY(launch_workspace_terminal(services, start));
    if (!bind_browser(services, launch))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    TRY(services.start_terminal_with_session_discovery(launch.request));
    return {};
}

// Restarts the workspace as a whole: terminals already running are closed and replaced. A failure
// up to the end of planning leaves them running, while a later one leaves the workspace's
// terminals closed.
Result<void, CommandError> start_workspace_terminals(WorkspaceTerminalServices& services, std::string_view workspace_id)
{
    if (workspace_id.empty() || workspace_id.size() > MAX_WORKSPACE_ID_BYTES)
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    // Taken before the workspace is read and held to the end of the function, so that a start and
    // a pause of the same workspace cannot interleave.
    auto runtime = services.lock_workspace_runtime(workspace_id);
    auto workspace = load_workspace_summary(*services.shared_database(), workspace_id);
    if (!workspace)
        return tl::unexpected(TERMINAL_NOT_FOUND);
    auto& registry = services.terminal_registry();
    const std::string id(workspace_id);
    // The plan below reads the stored rows, so the current screens and session ids must be written
    // before it is made.
    registry.save_workspace_transcripts(id, transcript_writer(services));
    auto directory = canonical_directory(workspace->path);
    if (!directory)
        return tl::unexpected(INVALID_TERMINAL_REQUEST);

    // Every launch is prepared before anything is stopped, so that a launch
    // that cannot be made leaves the running terminals as they were.
    std::vector<WorkspaceTerminalLaunch> plan;
    // The ids whose browser sessions must be given back if a later step fails.
    std::set<std::string> bound;
    for (const auto& tab : workspace->tabs) {
        const auto* terminals = std::get_if<TerminalTab>(&tab);
        if (!terminals)
            continue;
        for (const auto& profile : terminals->terminals) {
            WorkspaceTerminalStart start{id, terminals->id, profile, directory->string(),
                                         tabs_have_other_terminal_of_kind(workspace->tabs, profile)};
            auto launch = TRY(launch_workspace_terminal(services, start));
            if (launch.bind_to_browser_broker)
                bound.insert(launch.request.terminal_id);
            plan.push_back(std::move(launch));
        }
    }

    const auto close_browser = browser_closer(services);
    // Has to come before the new bindings: old and new terminals share their ids, so closing
    // afterwards would close the browser sessions just bound.
    registry.close_workspace_terminals(id, transcript_writer(services), close_browser);
    auto release_bindings = [&] {
        if (close_browser)
            for (const auto& terminal_id : bound)
                close_browser(terminal_id);
    };
    // All bindings are made before the first start, so a failed one is reported while no new
    // program is running yet.
    for (const auto& launch : plan) {
        if (launch.bind_to_browser_broker && !bind_browser(services, launch)) {
            release_bindings();
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        }
    }
    for (const auto& launch : plan) {
        auto started = services.start_terminal_with_session_discovery(launch.request);
        if (!started) {
            // If the third of three terminals fails to start, the two that run are closed here
            // with their transcripts saved. No browser closer is passed because the next line
            // releases the bindings of all three, including the one that never started.
            registry.close_workspace_terminals(id, transcript_writer(services), {});
            release_bindings();
            return tl::unexpected(started.error());
        }
    }
    // Cleared only once every terminal has started; after a failure the workspace keeps the paused
    // state it had.
    registry.mark_workspace_paused(id, false);
    return {};
}

Result<boost::json::value, CommandError> start_workspace_command(WorkspaceTerminalServices& services,
                                                                 const StartWorkspaceRequest& request)
{
    // The sizes must be remembered before the start, because each launch looks up its pane's size
    // while it is built. One invalid size rejects the whole request, with nothing remembered or
    // started.
    if (request.terminal_sizes) {
        if (!valid_pane_sizes(*request.terminal_sizes))
            return tl::unexpected(INVALID_TERMINAL_REQUEST);
        services.terminal_registry().remember_pane_sizes(*request.terminal_sizes);
    }
    TRY(start_workspace_terminals(services, request.workspace_id));
    auto reply = workspace_runtime_response(services, request.workspace_id);
    // The terminals already run at this point, so this error means only that the reply could not
    // be built. The loader's own error is replaced by the general one.
    if (!reply)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return reply;
}

Result<boost::json::value, CommandError> pause_workspace(WorkspaceTerminalServices& services,
                                                         const WorkspaceRequest& request)
{
    const auto& id = request.workspace_id;
    {
        // The lock lives only in this inner block, so the snapshot for the reply is loaded after
        // it is released.
        auto runtime = services.lock_workspace_runtime(id);
        if (!load_workspace_summary(*services.shared_database(), id))
            return tl::unexpected(TERMINAL_NOT_FOUND);
        // Marked first: a page that reads the snapshot while the terminals
        // close finds the workspace paused, and starts nothing on its own,
        // until the user starts it.
        services.terminal_registry().mark_workspace_paused(id, true);
        services.terminal_registry().close_workspace_terminals(id, transcript_writer(services),
                                                               browser_closer(services));
    }
    // As with starting, an error from here on does not undo the pause.
    auto reply = workspace_runtime_response(services, id);
    if (!reply)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return reply;
}

Result<boost::json::value, CommandError> workspace_runtime_response(WorkspaceTerminalServices& services,
                                                                    const std::string& workspace_id)
{
    return workspace_runtime_document(TRY(services.load_runtime_snapshot_for(workspace_id)));
}

// The hooks hold a reference to the services and must not be used after these are gone.
WorkspaceTerminalHooks workspace_terminal_hooks(WorkspaceTerminalServices& services)
{
    WorkspaceTerminalHooks hooks;
    hooks.write_transcript = transcript_writer(services);
    hooks.close_browser_session = [&services](std::string_view terminal_id) {
        // Checked at each call, not when the hooks are made, because the broker may start or stop
        // during their lifetime.
        if (services.browser_broker_available())
            services.close_browser_session(terminal_id);
    };
    hooks.start_workspace_terminals = [&services](const std::string& workspace_id) {
        return start_workspace_terminals(services, workspace_id);
    };
    hooks.launch_workspace_terminal = [&services](const WorkspaceTerminalStart& start) {
        return start_workspace_terminal(services, start);
    };
    return hooks;
}

// ---- the terminal commands' call-backs ----

Result<std::vector<AssignedSkill>, StorageError> WorkspaceTerminalServices::load_assigned_skills(std::string_view)
{
    // Services that do not override this give their terminals no skills, and that is a success,
    // not an error.
    return std::vector<AssignedSkill>{};
}

Result<std::vector<PluginMcpServer>, StorageError> WorkspaceTerminalServices::load_assigned_plugins(std::string_view,
                                                                                                    const std::string&,
                                                                                                    const std::string&)
{
    return std::vector<PluginMcpServer>{};
}

std::optional<std::string> WorkspaceTerminalServices::current_executable()
{
    // Without a path an agent terminal that is due browser tools cannot be launched, since its
    // tool servers are started from this executable.
    auto path = own_executable();
    if (!path)
        return std::nullopt;
    return path->string();
}

void WorkspaceTerminalServices::write_terminal_transcript(const TerminalSnapshot& snapshot)
{
    persist_terminal_transcript(*this, snapshot, true);
}

// Finds the snapshot's terminal in the stored tabs and returns a function that builds its launch
// later. A terminal no longer in any tab is not found, even if it is still running.
Result<WorkspaceLaunchBuilder, CommandError> WorkspaceTerminalServices::locate_workspace_terminal(
    const TerminalSnapshot& snapshot)
{
    auto workspace = load_workspace_summary(*shared_database(), snapshot.workspace_id);
    if (!workspace)
        return tl::unexpected(TERMINAL_NOT_FOUND);
    auto directory = canonical_directory(workspace->path);
    if (!directory)
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    for (const auto& tab : workspace->tabs) {
        const auto* terminals = std::get_if<TerminalTab>(&tab);
        if (!terminals)
            continue;
        for (const auto& profile : terminals->terminals) {
            if (profile.id != snapshot.id)
                continue;
            WorkspaceTerminalStart start{workspace->id, terminals->id, profile, directory->string(),
                                         tabs_have_other_terminal_of_kind(workspace->tabs, profile)};
            // The start is copied into the builder because the workspace it came from is local to
            // this call. The transcript is read when the builder runs, so a save made in between
            // is picked up; this object must still exist then.
            return WorkspaceLaunchBuilder([this, start] { return launch_workspace_terminal(*this, start); });
        }
    }
    return tl::unexpected(TERMINAL_NOT_FOUND);
}

Result<TerminalSnapshot, CommandError> WorkspaceTerminalServices::start_terminal_with_session_discovery(
    const TerminalLaunchRequest& request)
{
    // Qualified because this member hides the free function of the same name.
    return qm::start_terminal_with_session_discovery(*this, request);
}

Result<ProfileCommand, int> WorkspaceTerminalServices::resolve_profile_command(const ProfileCommandRequest& request)
{
    return resolve_terminal_profile_command(request);
}

}  // namespace qm
