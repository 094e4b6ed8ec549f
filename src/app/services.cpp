#include "app/services.h"

#include "agents/agent_detection.h"
#include "browser/browser_broker.h"
#include "browser_views/browser_error.h"
#include "browser_views/browser_view_manager.h"
#include "common/log.h"
#include "common/uuid.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "desktop_snapshot/snapshot_revision_announcer.h"
#include "editor/editor_services.h"
#include "git/git_commands.h"
#include "index/repository_index.h"
#include "integrations/integration_services.h"
#include "lsp/lsp_commands.h"
#include "personal_agents/personal_agent_services.h"
#include "platform/shell/window_shell.h"
#include "plugins/assigned_plugins.h"
#include "plugins/plugin_servers.h"
#include "preferences/runtime_preferences_commands.h"
#include "routine_runner/routine_runner.h"
#include "run_output/run_updates.h"
#include "run_review/review_commands.h"
#include "runs/run_commands.h"
#include "runs/run_frame.h"
#include "runs/run_records.h"
#include "runs/run_services.h"
#include "storage/log_checkpointer.h"
#include "storage/snapshot_revision.h"
#include "storage/store.h"
#include "team_board/board_github.h"
#include "team_board/card_sync.h"
#include "team_commands/team_snapshot_sources.h"
#include "team_planning/guidance_delivery.h"
#include "team_planning/team_planning.h"
#include "team_planning/team_services.h"
#include "team_runs/team_run_services.h"
#include "team_runs/team_run_thread.h"
#include "thread_runtimes/runtime_manager.h"
#include "threads/thread_apply.h"
#include "threads/thread_services.h"
#include "threads/thread_updates.h"
#include "workspace_terminals/workspace_terminal_services.h"
#include "workspace_terminals/workspace_terminals.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

#include <mutex>

namespace qm::app {

namespace {

class ApplicationGitServices final : public GitWorkspaceServices {
public:
    explicit ApplicationGitServices(std::shared_ptr<const WorkspaceServices> workspaces)
        : workspaces_(std::move(workspaces))
    {
    }

    Result<GitWorkspace, CommandError> load_workspace(const std::string& workspace_id) override
    {
        auto summary = TRY(load_workspace_summary(workspaces_->database(), workspace_id));
        return GitWorkspace{summary.id,
                            summary.path,
                            summary.branch,
                            summary.head_commit,
                            summary.dirty_files,
                            summary.is_git_repository,
                            summary.repository_path};
    }

    // Only the git fields change; everything else is written back as stored.
    Result<void, CommandError> save_workspace(const GitWorkspace& workspace) override
    {
        auto summary = TRY(load_workspace_summary(workspaces_->database(), workspace.id));
        summary.branch = workspace.branch;
        summary.head_commit = workspace.head_commit;
        summary.dirty_files = workspace.dirty_files;
        summary.is_git_repository = workspace.is_git_repository;
        summary.repository_path = workspace.repository_path;
        return save_workspace_summary(workspaces_->database(), summary);
    }

    Result<boost::json::value, CommandError> load_desktop_snapshot(
        const std::optional<std::string>& requested_workspace_id, DocumentForm form) override
    {
        return desktop_snapshot_document(TRY(qm::load_desktop_snapshot(*workspaces_, requested_workspace_id, form)));
    }

private:
    std::shared_ptr<const WorkspaceServices> workspaces_;
};

class ApplicationPreferencesServices final : public RuntimePreferencesServices {
public:
    ApplicationPreferencesServices(ApplicationState state, std::shared_ptr<const WorkspaceServices> workspaces)
        : state_(std::move(state)), workspaces_(std::move(workspaces))
    {
    }

    Database& database() override { return state_.database(); }

    Result<std::vector<WorkspaceOpening>, StorageError> list_visible_workspaces() override
    {
        auto rows = TRY(qm::list_visible_workspaces(state_.database()));
        std::vector<WorkspaceOpening> openings;
        openings.reserve(rows.size());
        for (auto& row : rows)
            openings.push_back(WorkspaceOpening{std::move(row.id), std::move(row.last_opened_at)});
        return openings;
    }

    void close_inactive_workspace_terminals(const std::optional<std::string>& active_workspace_id) override
    {
        // The workspace terminals save transcripts and release browser
        // sessions as they close.
        auto& terminals = workspaces_->terminals();
        close_workspaces_other_than(terminals.running_terminal_workspace_ids(), active_workspace_id,
                                    [&](const std::string& key) {
                                        auto runtime = state_.workspace_runtime_locks().lock(key);
                                        terminals.close_workspace_terminals(key);
                                    });
    }

    Result<boost::json::value, CommandError> load_desktop_snapshot(DocumentForm form) override
    {
        return desktop_snapshot_document(TRY(qm::load_desktop_snapshot(*workspaces_, std::nullopt, form)));
    }

private:
    ApplicationState state_;
    std::shared_ptr<const WorkspaceServices> workspaces_;
};

// The review commands' services. The reply path that a repair goes through
// belongs to the run life cycle; until it is registered here a repair that
// passed every check is answered OPERATION_FAILED and logged.
class ApplicationRunReviewServices final : public RunReviewServices {
public:
    explicit ApplicationRunReviewServices(std::shared_ptr<RunServices> runs) : runs_(std::move(runs)) {}

    Database& database() override { return runs_->database(); }

    Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id,
                                                                          DocumentForm form) override
    {
        return qm::agent_command_snapshot_reply(*runs_, workspace_id, form);
    }

    Result<JsonReplyText, CommandError> reply_to_agent_run(const std::string& run_id, const std::string& message,
                                                           DocumentForm form) override
    {
        return qm::reply_to_agent_run(*runs_, run_id, message, std::nullopt, form);
    }

private:
    std::shared_ptr<RunServices> runs_;
};

// The planner starts the engine after approval (or runs it at once for a
// plan dispatched without approval); the engine hands new and restarted
// runs to the planner.
void connect_team_services(TeamServices& teams, TeamRunServices& team_runs)
{
    std::weak_ptr<TeamRunServices> engine = team_runs.shared_from_this();
    std::weak_ptr<TeamServices> planner = teams.shared_from_this();
    teams.spawn_team_run_thread = [engine](const TeamServices&, const std::string& run_id,
                                           const WorkspaceSummary& workspace) {
        auto services = engine.lock();
        if (!services)
            return TeamThreadStart::could_not_start;
        switch (spawn_team_run_thread(services, run_id, workspace)) {
        case TeamRunThreadStart::started: return TeamThreadStart::started;
        case TeamRunThreadStart::already_active: return TeamThreadStart::already_active;
        case TeamRunThreadStart::spawn_failed: break;
        }
        return TeamThreadStart::could_not_start;
    };
    teams.run_team_execution = [engine](const TeamServices&, const std::string& run_id,
                                        const WorkspaceSummary& workspace, const std::atomic<bool>& cancel) {
        auto services = engine.lock();
        if (!services)
            return;
        // The planning thread owns the flag and outlives this call.
        CancelFlag flag(std::shared_ptr<void>(), const_cast<std::atomic<bool>*>(&cancel));
        if (auto executed = run_team_execution(*services, run_id, workspace, flag); !executed)
            settle_stopped_team_run(services->database(), run_id, executed.error());
    };
    team_runs.continue_worker_with_guidance = [planner](const std::string& team_run_id, const std::string& member_id,
                                                        const AgentRun& run, const AgentTask& task,
                                                        const WorkspaceSummary& workspace,
                                                        const std::atomic<bool>* stop) -> std::optional<AgentRun> {
        auto services = planner.lock();
        if (!services)
            return std::nullopt;
        auto continued = continue_worker_with_guidance(*services, team_run_id, member_id, run, task, workspace, stop);
        if (!continued)
            return std::nullopt;
        return std::move(*continued);
    };
    team_runs.spawn_team_planning = [planner](const std::string& run_id, const WorkspaceSummary& workspace) {
        auto services = planner.lock();
        return services && spawn_team_planning(*services, run_id, workspace, std::nullopt) == TeamThreadStart::started;
    };
}

}  // namespace

void manage_application_services(shell::WindowShell& shell, const ApplicationState& state)
{
    auto terminals = std::make_shared<ApplicationTerminalServices>(state);

    auto workspaces = std::make_shared<WorkspaceServices>(
        state,
        std::make_shared<RegistryWorkspaceTerminals>(state.terminal_registry(), workspace_terminal_hooks(*terminals)),
        team_snapshot_sources());
    terminals->attach_workspace_services(workspaces);

    shell.states().manage(workspaces);
    // Commits that fill the store's log leave its copy to a thread of its
    // own: every caller of the writing connection would wait for it.
    if (auto checkpointer = LogCheckpointer::start(state.shared_database(),
                                                   state.data_directory() / DATABASE_FILE_NAME))
        shell.states().manage(std::shared_ptr<LogCheckpointer>(std::move(*checkpointer)));
    else
        log::warnf("the store's log is copied by its writer: {}", checkpointer.error().debug_string());
    // Every page learns of each new revision of what it shows, whoever made
    // the change; the terminals raise it for what the store does not hold.
    // When many come at once, the window's page takes the newest revision
    // (it reads the snapshot once for it), and a run's rows joined into one
    // update (it appends them by sequence).
    shell.merge_page_events(SNAPSHOT_REVISION_EVENT, {qm::shell::PageEventMerge::Kind::newest, {}});
    shell.merge_page_events(AGENT_RUN_UPDATE_EVENT, {qm::shell::PageEventMerge::Kind::append, {"output", "events"}});
    shell.states().manage(
        std::make_shared<SnapshotRevisionAnnouncer>(state.shared_database(), [&shell](std::int64_t revision) {
            shell.emit_to("main", SNAPSHOT_REVISION_EVENT, snapshot_revision_payload(revision));
        }));
    auto raise_revision =
        [database = std::weak_ptr<Database>(state.shared_database())](std::span<const std::string_view> parts) {
            if (auto held = database.lock())
                note_shown_memory_change(*held, parts);
        };
    state.terminal_registry().on_shown_change([raise_revision] { raise_revision(TERMINAL_PARTS); });
    // The agents and the profiles they offer are read with every part.
    on_agents_found_change([raise_revision] { raise_revision({}); });
    shell.states().manage(std::static_pointer_cast<WorkspaceTerminalServices>(terminals));
    shell.states().manage(std::static_pointer_cast<TerminalServices>(terminals));
    shell.states().manage(
        std::static_pointer_cast<GitWorkspaceServices>(std::make_shared<ApplicationGitServices>(workspaces)));
    shell.states().manage(std::make_shared<lsp::LspServices>(
        state.shared_database(), std::make_shared<lsp::LspManager>(state.data_directory() / "language-servers")));
    shell.states().manage(std::static_pointer_cast<RuntimePreferencesServices>(
        std::make_shared<ApplicationPreferencesServices>(state, workspaces)));
    shell.states().manage(std::make_shared<EditorServices>(state));
    shell.states().manage(std::make_shared<RepositoryIndex>(state.shared_database()));
    auto runs = std::make_shared<RunServices>(state, workspaces);
    // An apply of a run's changes that the last run did not finish is put
    // back before any command can see its workspace.
    settle_interrupted_run_applies(state.database());
    runs->run_updates().set_sink([&shell](std::string_view event, boost::json::value payload) {
        shell.emit_to("main", event, std::move(payload));
    });
    shell.states().manage(runs);
    shell.states().manage(
        std::static_pointer_cast<RunReviewServices>(std::make_shared<ApplicationRunReviewServices>(runs)));
    // One registry of active team runs for the planner and the engine; each
    // reaches the other's entry points through a weak handle.
    auto active_team_runs = std::make_shared<ActiveTeamRuns>();
    auto teams = std::make_shared<TeamServices>(runs, active_team_runs);
    auto team_runs = std::make_shared<TeamRunServices>(runs, active_team_runs);
    connect_team_services(*teams, *team_runs);
    teams->sync_team_board = [](const TeamServices& services, const TeamRun& run) {
        if (has_enabled_github_link(run.team))
            spawn_team_board_sync(services, run.id);
    };
    settle_interrupted_team_runs(state.database());
    shell.states().manage(teams);
    shell.states().manage(team_runs);

    // The thread runtimes register their dispatcher as a managed state of its
    // own; the threads find it there when a turn is handed over.
    auto threads = std::make_shared<ThreadServices>(state, workspaces);
    threads->find_dispatcher = [&shell] { return shell.states().get<ThreadTurnDispatcher>(); };
    threads->emit_to_main = [&shell](std::string_view event, boost::json::value payload) {
        shell.emit_to("main", event, std::move(payload));
    };
    // An application of thread changes that the last run did not finish is
    // rolled back before any command can see its workspace.
    recover_thread_apply_operations(*threads);
    shell.states().manage(threads);

    ThreadRuntimeServices runtime_services;
    runtime_services.data_directory = state.data_directory();
    runtime_services.database = state.shared_database();
    runtime_services.browser_broker_running = [state] { return state.browser_broker().running_core() != nullptr; };
    runtime_services.emit_update = [&shell](const WorkspaceThread& thread,
                                            const std::vector<WorkspaceThreadEvent>& events) {
        emit_workspace_thread_update(shell, thread, events);
    };
    runtime_services.assigned_skills = [database = state.shared_database()](
                                           std::string_view thread_id) -> Result<std::vector<SkillFile>, std::string> {
        auto skills = load_assigned_skills(*database, "thread", std::string(thread_id));
        if (!skills)
            return tl::unexpected(skills.error().debug_string());
        std::vector<SkillFile> files;
        for (auto& skill : *skills)
            files.push_back(SkillFile{std::move(skill.slug), std::move(skill.markdown)});
        return files;
    };
    shell.states().manage(std::make_shared<IntegrationServices>(workspaces, integration_settings_from_environment()));

    runtime_services.assigned_connectors = [state](std::string_view thread_id, const std::string& executable,
                                                   const std::string& root) {
        auto plugins = load_assigned_plugins(state.database(), "thread", std::string(thread_id));
        if (!plugins) {
            qm::log::warnf("the plugins of a thread could not be read: {}", plugins.error().debug_string());
            return std::vector<PluginMcpServer>{};
        }
        return connector_server_entries(*plugins, keychain_in(state.data_directory()), {executable, root, true, false});
    };
    auto runtimes = std::make_shared<WorkspaceThreadManager>(std::move(runtime_services));
    shell.states().manage(runtimes);
    shell.states().manage(std::static_pointer_cast<ThreadTurnDispatcher>(runtimes));

    // Personal agents announce every chat record and partial reply to every
    // window; a failed emission is ignored.
    auto personal_agents = new_personal_agent_services(state.data_directory(), state.shared_database());
    personal_agents->service->message_sink = [&shell](const std::string& agent_id,
                                                      const std::optional<std::string>& group_id,
                                                      const boost::json::object& record) {
        shell.emit(PERSONAL_AGENT_MESSAGE_EVENT, personal_agent_message_payload(agent_id, group_id, record));
    };
    // And each change of a turn's state, which no record carries.
    personal_agents->service->state_sink = [&shell](const AgentTurnState& state) {
        shell.emit(PERSONAL_AGENT_STATE_EVENT, personal_agent_state_payload(state));
    };
    // Each turn's browser session, rooted at the agent's files folder, while
    // the broker runs; without a broker nothing is registered.
    personal_agents->environment.register_browser_session =
        [state](const std::string& session_id, const std::filesystem::path& root) -> Result<void, std::string> {
        auto core = state.browser_broker().running_core();
        if (!core)
            return {};
        auto session = parse_uuid(session_id);
        std::error_code error;
        auto canonical = std::filesystem::canonical(root, error);
        if (!session || session->version() != 4 || error || !std::filesystem::is_directory(canonical, error) || error)
            return tl::unexpected(std::string("the browser session or its folder is invalid"));
        if (auto registered = register_browser_session(*core, *session, canonical, true); !registered)
            return tl::unexpected(std::string(broker_error_text(registered.error())));
        return {};
    };
    personal_agents->environment.close_browser_session = [state](const std::string& session_id) {
        auto core = state.browser_broker().running_core();
        auto session = parse_uuid(session_id);
        if (core && session)
            close_browser_session(*core, *session);
    };
    // What a turn's browser view shows, taken between the agent's actions.
    std::weak_ptr<BrowserViewManager> weak_views = shell.states().get<BrowserViewManager>();
    personal_agents->environment.capture_browser_view =
        [weak_views](const std::string& session_id) -> Result<std::optional<AgentBrowserView>, std::string> {
        const std::string not_completed(BROWSER_OPERATION_NOT_COMPLETED);
        auto views = weak_views.lock();
        auto session = parse_uuid(session_id);
        if (!views || !session)
            return std::nullopt;
        auto view = views->registered_view(*session);
        if (!view)
            return tl::unexpected(not_completed);
        // A view whose first document has not answered yet (its web process
        // is still starting) shows nothing yet: that is no failure.
        if (!*view || (*view)->closed.load() || !(*view)->ready.load() || !(*view)->native.native)
            return std::nullopt;
        std::string image;
        {
            std::lock_guard lock((*view)->action_lock);
            if ((*view)->closed.load())
                return std::nullopt;
            auto captured = capture_view_jpeg((*view)->native);
            if (!captured) {
                log::warnf("an agent's browser view could not be captured: {}", capture_error_code(captured.error()));
                return tl::unexpected(not_completed);
            }
            image = std::move(*captured);
        }
        auto state = (*view)->state.lock();
        if (state.poisoned())
            return tl::unexpected(not_completed);
        return AgentBrowserView{state->url, std::move(image)};
    };
    personal_agents->start_schedule_runner();
    shell.states().manage(personal_agents);

    // The routine runner: one per process, started whatever the background
    // runner switch says, stopped at exit.
    auto routines = std::make_shared<RoutineServices>(RoutineServices{state, runs, threads});
    shell.states().manage(routines);
    if (!shell.states().get<RoutineRunner>()) {
        auto runner = std::make_shared<RoutineRunner>(routines);
        runner->start();
        shell.states().manage(runner);
    }
}

}  // namespace qm::app
