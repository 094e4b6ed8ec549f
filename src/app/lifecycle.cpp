#include "app/lifecycle.h"

#include "app_state/application_state.h"
#include "browser/browser_broker.h"
#include "browser_views/browser_view_manager.h"
#include "common/log.h"
#include "companion/companion_commands.h"
#include "companion/companion_server.h"
#include "editor/editor_services.h"
#include "index/repository_index.h"
#include "integrations/github_sign_in.h"
#include "integrations/integration_services.h"
#include "lsp/lsp_commands.h"
#include "personal_agents/personal_agent_services.h"
#include "platform/shell/window_shell.h"
#include "routine_runner/routine_runner.h"
#include "runs/run_services.h"
#include "team_planning/team_services.h"
#include "thread_runtimes/runtime_manager.h"
#include "voice/dictation_window.h"
#include "voice/voice_service.h"
#include "workspace_terminals/workspace_terminal_services.h"

#include <cstdio>
#include <cstdlib>

namespace qm::app {

namespace {

constexpr std::chrono::seconds THREAD_RUNTIME_STOP_LIMIT{3};
constexpr std::chrono::seconds PERSONAL_AGENT_STOP_LIMIT{3};

void on_exit_requested(shell::WindowShell& shell)
{
    // Destroying the dictation window stops its hold monitor, its shortcut
    // and the speech worker.
    if (shell.has_window("dictation")) {
        auto destroyed = shell.destroy_window("dictation");
        if (!destroyed)
            std::fprintf(stderr, "Could not destroy Voice window during shutdown: %s\n", destroyed.error().c_str());
    }
}

// The services stop one after another, each to its end before the next:
// first what can start new work (the phone, routines, the browser broker),
// then what runs agents, and the terminals last, once their transcripts are
// saved.
void on_exit(shell::WindowShell& shell)
{
    auto state = shell.states().get<ApplicationState>();
    if (!state)
        return;
    // The phone companion stops listening first, so that no phone request
    // reaches a service that is stopping; its paired phones stay paired.
    if (auto companion = shell.states().get<companion::CompanionServices>(); companion && companion->server)
        companion::shut_down_companion(*companion->server);
    // The routine runner ends its pass, so that no routine starts a task or
    // thread while the services below stop.
    if (auto routines = shell.states().get<RoutineRunner>())
        routines->stop();
    // Then the broker: no agent action or preview starts while the rest
    // shuts down, and its state file goes while it holds our token.
    if (auto broker = state->browser_broker().broker())
        broker->stop();
    // Then every browser view closes and its profile folder goes; calls
    // still waiting for a view fail at once.
    if (auto views = shell.states().get<BrowserViewManager>())
        views->shut_down();
    // A running GitHub device login ends its `gh`.
    if (auto integrations = shell.states().get<IntegrationServices>())
        stop_github_device_login(*integrations->github().login_state());
    // Every thread runtime is told to stop and kills its agent's process
    // group; a runtime that does not end in time is left behind.
    if (auto runtimes = shell.states().get<WorkspaceThreadManager>())
        runtimes->shutdown_all(THREAD_RUNTIME_STOP_LIMIT);
    // The dictation window's destruction stopped its shortcuts; they also
    // stop here, whatever became of the window, before the worker.
    if (auto voice = shell.states().get<voice::VoiceService>()) {
        voice::stop_dictation_shortcuts(*voice);
        voice->stop_worker();
    }
    // Then personal agents and team runs; then file watchers and searches,
    // index workers and language servers; terminals are saved and ended last.
    // Every personal-agent turn and group is stopped and its runtime's
    // process group ended; the turn threads record "Stopped by you." and are
    // joined, and the schedule runner ends.
    if (auto agents = shell.states().get<PersonalAgentServices>())
        agents->shut_down(PERSONAL_AGENT_STOP_LIMIT);
    if (auto teams = shell.states().get<TeamServices>())
        teams->active_team_runs().stop_all();
    if (auto editor = shell.states().get<EditorServices>())
        editor->shutdown();
    if (auto index = shell.states().get<RepositoryIndex>())
        index->shutdown();
    if (auto lsp = shell.states().get<lsp::LspServices>())
        lsp->manager().shutdown_all();
    // The agent runs' monitors stop before the terminals end: a run cut off
    // here is failed below with its cause, instead of a monitor taking the
    // ended terminal for a failure of the agent's own.
    if (auto runs = shell.states().get<RunServices>())
        runs->monitors().stop_all();
    auto& registry = state->terminal_registry();
    if (auto terminals = shell.states().get<WorkspaceTerminalServices>()) {
        TranscriptWriter writer = [&terminals](const TerminalSnapshot& snapshot) {
            terminals->write_terminal_transcript(snapshot);
        };
        for (const auto& snapshot : registry.snapshot_all_terminals())
            registry.save_terminal_transcript(snapshot, writer);
    }
    registry.shutdown_all_terminals();
    // Nothing runs any more: the work cut off ends in the store now, as the
    // next start would end it, and no reader of the store until then takes
    // it for work under way.
    if (auto stored = store_interrupted_work(state->database()); !stored)
        log::warnf("the work cut off by the quit could not be stored as ended: {}", stored.error().debug_string());
}

}  // namespace

Result<void, std::string> build_tray(shell::WindowShell& shell)
{
    shell::TrayConfig tray;
    tray.id = std::string(TRAY_ID);
    tray.tooltip = std::string(TRAY_TOOLTIP);
    tray.items = {{std::string(TRAY_OPEN_ITEM), "Open Quillmarrow", true},
                  {std::string(TRAY_QUIT_ITEM), "Quit Quillmarrow", true}};
    tray.menu_on_left_click = true;
    tray.icon_as_template = false;
    tray.icon = shell.context().default_window_icon;
    return shell.create_tray(tray, &handle_tray_menu_event);
}

void handle_tray_menu_event(shell::WindowShell& shell, std::string_view item_id)
{
    if (item_id == TRAY_OPEN_ITEM)
        show_main_window(shell);
    else if (item_id == TRAY_QUIT_ITEM)
        quit_application(&shell);
}

void show_main_window(shell::WindowShell& shell)
{
    if (!shell.has_window("main"))
        return;
    shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

void quit_application(shell::ShellHandle* app)
{
    if (app) {
        app->request_exit(0);
        return;
    }
    std::exit(0);
}

void handle_run_event(shell::WindowShell& shell, shell::RunEvent& event)
{
    switch (event.kind) {
    case shell::RunEventKind::ExitRequested: on_exit_requested(shell); break;
    case shell::RunEventKind::Exit: on_exit(shell); break;
    case shell::RunEventKind::Reopen: show_main_window(shell); break;
    default: break;
    }
}

}  // namespace qm::app
