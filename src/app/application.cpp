#include "app/application.h"
#include "agent_launch/mcp_config_files.h"
#include "app/document_plugin.h"

#include "app/lifecycle.h"
#include "app/running_instance.h"
#include "app/services.h"
#include "app_state/application_state.h"
#include "browser/broker_state_file.h"
#include "browser/browser_broker.h"
#include "browser_views/browser_action_executor.h"
#include "browser_views/browser_view_manager.h"
#include "browser_views/design_mode.h"
#include "commands/dispatch.h"
#include "commands/executors.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "common/scratch_folders.h"
#include "common/uuid.h"
#include "companion/companion_commands.h"
#include "companion/companion_handlers.h"
#include "companion/companion_personal_agents.h"
#include "companion/companion_setup.h"
#include "desktop_shell/desktop_services.h"
#include "desktop_shell/shell_commands.h"
#include "desktop_update/update_commands.h"
#include "desktop_update/update_settings.h"
#include "oauth/loopback_callback.h"
#include "personal_agents/personal_agent_services.h"
#include "platform/desktop/relaunch.h"
#include "platform/desktop/shell_desktop_platform.h"
#include "platform/desktop/system_opener.h"
#include "platform/gtk/gtk_loop.h"
#include "platform/gtk/native_browser_views.h"
#include "platform/gtk/window_module.h"
#include "platform/network/private_network.h"
#include "platform/notifications/dbus_notification_poster.h"
#include "platform/paths/data_directory.h"
#include "platform/resources/process_resources.h"
#include "platform/shell/app_context.h"
#include "platform/shell/bridge_file.h"
#include "platform/shell/headless_shell.h"
#include "platform/xdg/application_directories.h"
#include "plugins/plugin_credentials.h"
#include "previews/preview_views.h"
#include "process/job_ledger.h"
#include "projects/pending_worktrees.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/storage_command_errors.h"
#include "storage/storage_error.h"
#include "storage/store.h"
#include "storage/store_check.h"
#include "storage/store_notice.h"
#include "team_planning/team_services.h"
#include "threads/thread_services.h"
#include "voice/dictation_window.h"
#include "voice/voice_service.h"
#include "workspaces/workspace_services.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::app {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The name the process keeps once its file is gone: the installed file's.
constexpr const char* PROCESS_NAME = "quillmarrow";

// Builds the generated context on a thread with an 8 MiB stack, as the
// context's constants are large.
Result<shell::ApplicationContext, std::string> build_context_on_own_thread()
{
    struct Job {
        Result<shell::ApplicationContext, std::string> result = tl::unexpected(std::string("not built"));
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    pthread_t thread;
    int status = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
            auto* job = static_cast<Job*>(raw);
            job->result = shell::generated_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(status));
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// Starts the browser-profile clean-up process, detached: it must outlive
// this process to remove the profiles after the application has ended.
void start_profile_cleanup(const std::filesystem::path& data_directory, const std::string& session_id)
{
    auto executable = own_executable();
    if (!executable)
        return;
    std::string exe = executable->string();
    std::string parent = std::to_string(::getpid());
    std::string root = data_directory.string();
    const char* argv[] = {exe.c_str(),        "--quillmarrow-phase9-profile-cleanup",
                          parent.c_str(),     root.c_str(),
                          session_id.c_str(), nullptr};

    pid_t child = ::fork();
    if (child < 0)
        return;
    if (child == 0) {
        // A new session, and a second fork, so that the clean-up process is
        // neither in our process group nor our child to reap.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The clean-up outlives us: it must hold none of our descriptors
        // (a listening socket would keep its port taken).
        ::close_range(3, ~0U, 0);
        ::execv(exe.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The desktop services of the shell commands and the updater: our layers over
// the shell, the system opener and the notification service.
void manage_desktop_services(shell::WindowShell& shell, const std::shared_ptr<desktop::DesktopPlatform>& platform)
{
    auto services = std::make_shared<DesktopServices>();
    services->platform = platform;
    notifications::DbusNotificationPoster::Options notification_options;
    auto icon = shell::application_icon();
    notification_options.icon = notifications::NotificationIcon{icon.pixels, icon.width, icon.height};
    services->notifications = std::make_shared<notifications::DbusNotificationPoster>(notification_options);
    if (auto state = shell.states().get<ApplicationState>()) {
        services->store_notice = state->store_notice();
        services->store_notice->set_listener([&shell](const std::string& text) {
            shell.emit_to(MAIN_WINDOW_LABEL, STORE_NOTICE_EVENT, boost::json::value(text));
        });
    }
    shell.states().manage(services);

    std::string endpoint;
    std::string pubkey;
    if (const auto* plugins = shell.context().config.plugins.if_object())
        if (const auto* updater = plugins->if_contains("updater"))
            if (const auto* settings = updater->if_object()) {
                if (const auto* endpoints = settings->if_contains("endpoints"))
                    if (endpoints->is_array() && !endpoints->get_array().empty() &&
                        endpoints->get_array()[0].is_string())
                        endpoint = std::string(endpoints->get_array()[0].get_string());
                if (const auto* key = settings->if_contains("pubkey"))
                    if (key->is_string())
                        pubkey = std::string(key->get_string());
            }
    auto updater = std::make_shared<DesktopUpdater>();
    updater->settings = update_settings_from_environment(endpoint, pubkey, shell.context().config.version);
    updater->platform = platform;
    shell.states().manage(updater);
}

// Voice dictation: its folder in the data directory, and the clipboard it
// copies transcripts to.
void manage_voice_service(shell::WindowShell& shell, const std::shared_ptr<desktop::DesktopPlatform>& platform)
{
    auto state = shell.states().get<ApplicationState>();
    if (!state)
        return;
    shell.states().manage(
        std::make_shared<voice::VoiceService>(state->data_directory() / "voice",
                                              [platform](const std::string& text) -> Result<void, std::string> {
                                                  if (auto written = platform->write_clipboard_text(text); !written)
                                                      return tl::unexpected(written.error().detail);
                                                  return {};
                                              }));
    // The dictation window's stored position and shortcut, the X keyboard,
    // and its events to the web views.
    auto storage_text = [](const StorageError& error) { return storage_failure_sentence(error, "voice preferences"); };
    auto database = state->shared_database();
    voice::DictationPreferences preferences;
    preferences.read = [database,
                        storage_text](std::string_view key) -> Result<std::optional<std::string>, std::string> {
        return read_runtime_meta(*database, key).map_error(storage_text);
    };
    preferences.write = [database, storage_text](std::string_view key,
                                                 std::string_view value) -> Result<void, std::string> {
        return write_runtime_meta(*database, key, value).map_error(storage_text);
    };
    shell.states().manage(std::make_shared<voice::DictationServices>(
        voice::DictationServices{std::move(preferences), voice::x11_dictation_keyboard(),
                                 [&shell](std::string_view label, std::string_view event, boost::json::value payload) {
                                     shell.emit_to(label, event, std::move(payload));
                                 }}));
}

// The end of a second start: the running instance was asked to show its
// window (status 0), or could not be reached (status 1, and why).
int hand_over_to_running_instance(const std::filesystem::path& data_directory, const std::string& refusal)
{
    auto forward = bring_running_instance_forward(data_directory);
    if (!forward) {
        std::fprintf(stderr, "%s\nIt could not be asked to show its window: %s\n", refusal.c_str(),
                     forward.error().c_str());
        return 1;
    }
    std::printf("Quillmarrow is already running at http://127.0.0.1:%u with the data directory %s; "
                "its window was brought forward.\n",
                static_cast<unsigned>(*forward), data_directory.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

shell::WindowConfig fit_window_to_display(shell::WindowConfig config, const std::optional<shell::DisplayArea>& display)
{
    if (!display)
        return config;
    double scale = display->scale_factor > 0 ? display->scale_factor : 1.0;
    double available_width = std::max(1.0, display->width / scale - 32.0);
    double available_height = std::max(1.0, display->height / scale - 32.0);
    config.width = std::min(config.width, available_width);
    config.height = std::min(config.height, available_height);
    if (config.min_width)
        config.min_width = std::min(*config.min_width, config.width);
    if (config.min_height)
        config.min_height = std::min(*config.min_height, config.height);
    return config;
}

ShellBackEnd choose_shell_back_end(const std::vector<std::string>& arguments,
                                   const std::function<const char*(const char*)>& environment)
{
    auto set = [&](const char* name) {
        const char* value = environment(name);
        return value && *value;
    };
    const char* headless = environment("QUILLMARROW_HEADLESS");
    if (std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--headless") != arguments.end() ||
        (headless && std::string_view(headless) == "1"))
        return ShellBackEnd::headless;
    if (set("WAYLAND_DISPLAY") || set("DISPLAY"))
        return ShellBackEnd::window;
    return ShellBackEnd::headless;
}

namespace {

// As a refused command line ends, by custom.
constexpr int AUTOMATION_REFUSED_STATUS = 2;

// "127.0.0.1:PORT", any address of 127.0.0.0/8, or "[::1]:PORT".
bool is_loopback_address(std::string_view address)
{
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size())
        return false;
    auto host = address.substr(0, colon);
    for (char c : address.substr(colon + 1))
        if (c < '0' || c > '9')
            return false;
    if (host == "[::1]")
        return true;
    std::string text(host);
    in_addr ip{};
    return inet_pton(AF_INET, text.c_str(), &ip) == 1 && (ntohl(ip.s_addr) >> 24) == 127;
}

}  // namespace

Result<bool, std::string> automation_for_start(const std::vector<std::string>& arguments, ShellBackEnd back_end,
                                               const std::function<const char*(const char*)>& environment,
                                               const std::function<Result<void, std::string>()>& private_network)
{
    if (std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), AUTOMATION_ARGUMENT) ==
        arguments.end())
        return false;
    if (back_end != ShellBackEnd::window)
        return tl::unexpected(std::string("--automation drives the window, and this start has none"));
    const char* server = environment("WEBKIT_INSPECTOR_SERVER");
    if (!server || !is_loopback_address(server))
        return tl::unexpected(std::string(
            "--automation needs WEBKIT_INSPECTOR_SERVER on a loopback address (127.0.0.1:PORT), as WebKitWebDriver "
            "sets it"));
    if (auto isolated = private_network(); !isolated)
        return tl::unexpected(
            "--automation runs only in a network namespace of its own (made for this start by its account) with "
            "only the loopback interface and no other account's process (as `unshare -rn` makes), where no other "
            "local account reaches the inspector port; here " +
            isolated.error());
    return true;
}

boost::json::value main_window_close_request(bool tray_available)
{
    return record::write(MainWindowCloseRequest{tray_available});
}

bool has_background_argument(const std::vector<std::string>& arguments)
{
    return std::find(arguments.begin(), arguments.end(), "--background") != arguments.end();
}

// The browser view manager on this process's web engine (the window's
// loop, or a GTK thread on a private display when headless); its events go
// to the main window only.
static std::shared_ptr<BrowserViewManager> make_browser_view_manager(shell::WindowShell& shell,
                                                                     const std::filesystem::path& data_directory,
                                                                     const Uuid& session_id)
{
    BrowserViewHooks hooks;
    hooks.native_views = []() -> Result<gtk::NativeBrowserViews*, std::string> {
        auto views = gtk::native_browser_views();
        if (!views)
            return tl::unexpected(views.error().message);
        return *views;
    };
    hooks.has_main_window = [&shell] { return shell.has_window("main"); };
    hooks.emit_to_main = [&shell](boost::json::value payload) {
        shell.emit_to("main", BROWSER_VIEW_STATE_EVENT, std::move(payload));
    };
    auto manager = BrowserViewManager::create(data_directory, session_id, std::move(hooks));
    attach_design_mode(*manager);
    return manager;
}

Result<void, std::string> setup_application(shell::WindowShell& shell, const std::vector<std::string>& arguments)
{
    // The main window, limited to the main display.
    const auto* configured = shell.context().config.window("main");
    if (!configured)
        return tl::unexpected(std::string("the main window configuration is missing"));
    TRY(shell.create_window(fit_window_to_display(*configured, shell.main_display())));

    // The store, in the data directory of this start.
    auto state = TRY(open_application_state_for_start());
    auto data_directory = state.data_directory();

    // Launch at login when the background runner is on: joins with the
    // background-runner setting's own subsystem.

    // Terminals of a run that did not end cleanly may still be alive; from
    // now on this run's terminals are recorded in their place.
    auto job_ledger = data_directory / "process-jobs";
    if (auto ended = end_jobs_of_previous_run(job_ledger))
        qm::log::warnf("ended {} terminal process groups left by an earlier run", ended);
    keep_process_job_ledger(job_ledger);

    // A plugin save or sign-in killed half-way may have left a token that no
    // connection owns and no command can reach; it goes before any command
    // runs (the processes of the earlier run have just been ended).
    if (auto removed = remove_unowned_plugin_credentials(keychain_in(data_directory), state.database()))
        qm::log::warnf("removed {} credential files that no plugin connection owns", removed);

    // Configuration files that agents of an earlier run still held (it ended
    // without letting go of them) get their earlier content back before any
    // agent starts; from now on every such file is written down first.
    auto config_journal = data_directory / "config-restore";
    if (auto restored = restore_journaled_config_files(config_journal))
        qm::log::warnf("put back {} agent configuration files left by an earlier run", restored);
    set_config_file_journal(config_journal);

    // Scratch folders of applies, undos and checkpoints live in one folder
    // of ours; what a killed run left there goes now.
    auto scratch = data_directory / "scratch";
    if (auto swept = sweep_scratch_parent(scratch))
        qm::log::warnf("removed {} temporary folders left by an earlier run", swept);
    use_scratch_parent(scratch);

    // Worktrees whose creation a crash interrupted are removed, so that
    // their names can be used again.
    if (auto removed = settle_pending_worktrees(data_directory, state.database()))
        qm::log::warnf("removed {} worktrees left by interrupted workspace creations", removed);
    if (auto removed = remove_unowned_empty_worktree_folders(data_directory, state.database()))
        qm::log::infof("removed {} empty worktree folders that nothing owns", removed);

    if (auto error = create_private_directories(data_directory / "browser-profiles"))
        qm::log::warnf("the browser profile folder could not be created: {}", error.message());

    // The browser views of agents and of the user: each start names its
    // profile folders after a session of its own, which the clean-up
    // process removes once this process has ended.
    auto session_id = new_uuid_v4();
    if (!session_id)
        return tl::unexpected("the browser session id could not be made: " + session_id.error());
    start_profile_cleanup(data_directory, session_id->hyphenated());
    auto browser_views = make_browser_view_manager(shell, data_directory, *session_id);

    // The browser broker: the tool servers of agents and the previews of
    // worktrees reach the application through it. Without it the
    // application does not start.
    auto opener = std::make_shared<desktop::SystemOpener>();
    auto broker = BrowserBroker::start(data_directory,
                                       make_browser_action_executor(browser_views, [opener](const std::string& url) {
                                           return opener->open(url).has_value();
                                       }));
    if (!broker)
        return tl::unexpected(std::string(broker_error_text(broker.error())));
    if (!state.browser_broker().fill(*broker)) {
        (*broker)->stop();
        return tl::unexpected(std::string("the browser session registry was already initialized"));
    }

    // The domain services (workspaces to threads, integrations, personal
    // agents with their schedule runner, the routine runner) are registered
    // together; the companion below answers from them.
    shell.states().manage(std::make_shared<ApplicationState>(state));
    shell.states().manage(browser_views);
    shell.states().manage(
        std::make_shared<PreviewState>(data_directory, [&shell] { return shell.has_window("main"); }));
    manage_application_services(shell, state);

    // The phone companion: built here, started only by begin pairing. Its
    // handlers answer from the services registered above.
    auto companion_services = std::make_shared<companion::CompanionApplicationServices>(
        companion::CompanionApplicationServices{state, shell.states().get<WorkspaceServices>(),
                                                shell.states().get<ThreadServices>(),
                                                shell.states().get<TeamServices>()});
    auto companion_callbacks =
        companion::with_personal_agents(companion::with_application_handlers({}, std::move(companion_services)),
                                        companion::personal_agent_access(shell.states().get<PersonalAgentServices>()));
    shell.states().manage(std::make_shared<companion::CompanionServices>(companion::CompanionServices{
        companion::build_application_companion(data_directory, std::move(companion_callbacks))}));

    TRY(build_tray(shell));

    // The whole store is checked for damage after the start, which must not
    // wait on work that grows with the stored history; a problem found
    // reaches the window's banner.
    shell.states().manage(std::make_shared<StoreCheck>(data_directory / DATABASE_FILE_NAME, STORE_CHECK_DELAY,
                                                       [notice = state.store_notice()](const std::string&) {
                                                           notice->raise(STORE_DAMAGED_MESSAGE);
                                                       }));

    if (has_background_argument(arguments) && state.background_runner_enabled())
        shell.hide_window("main");
    return {};
}

// A start refused before it served leaves none of the files that name a
// running instance: those in the data folder were left by an earlier run
// that ended without removing them (a kill), and name addresses where no
// one listens (this process holds the instance lock, so no other instance
// owns them). The store's running mark goes with the time of its last
// check, so that the next start still checks the store.
static void remove_instance_files_of_a_refused_start(const std::filesystem::path& data_directory)
{
    for (auto name : {std::string_view("bridge.json"), BROWSER_BROKER_STATE_FILE_NAME,
                      std::string_view(STORE_RUNNING_MARK), std::string_view(STORE_CHECKED_FILE)}) {
        std::error_code error;
        if (std::filesystem::remove(data_directory / name, error) && !error)
            log::infof("removed {}, left by an earlier run, as the start was refused",
                       (data_directory / name).string());
    }
}

int run_application(int argc, const char* const* argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    auto back_end = choose_shell_back_end(arguments, [](const char* name) { return std::getenv(name); });
    // Refused as a command line is, before anything is claimed or built.
    auto automation = automation_for_start(
        arguments, back_end, [](const char* name) { return std::getenv(name); }, network::check_private_network);
    if (!automation) {
        std::fprintf(stderr, "quillmarrow: %s\n", automation.error().c_str());
        return AUTOMATION_REFUSED_STATUS;
    }
    // Before any thread starts: the allocator without per-thread caches, a few
    // arenas for the whole process, and every file the system allows (the
    // bridge serves a share of them).
    // From the file's own path: the process is named after the file it runs
    // (`ps`, `pgrep -x`), and through /proc/self/exe that is `exe`.
    auto executable = own_executable();
    if (auto failed = run_again_without_thread_caches(executable ? executable->c_str() : "/proc/self/exe", argv))
        log::warn("start-up", "the allocator keeps its per-thread caches: " + failed.message());
    if (!executable)
        (void)::prctl(PR_SET_NAME, PROCESS_NAME);
    limit_allocator_arenas(APPLICATION_MALLOC_ARENAS);
    fix_allocator_trim_threshold(APPLICATION_TRIM_THRESHOLD_BYTES);
    raise_open_file_limit();

    // The bridge writes its address next to the store; the setup hook
    // settles the same directory by the same rule.
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory) {
        std::fprintf(stderr, "Failed to setup app: %s\n", data_directory.error().message.c_str());
        return 1;
    }

    // Failures are logged with their causes under the XDG state folder; a
    // log that cannot be opened leaves them on standard error.
    auto log_directory = xdg::application_log_directory(xdg::current_xdg_environment());
    if (!log_directory)
        log::warn("start-up", "no log folder: " + log_directory.error().message);
    else if (auto opened = log::open_log_file(*log_directory); !opened)
        log::warn("start-up", opened.error());
    // Before anything uses SQLite: its notices (a log recovered at the open
    // of the store) are logged only when set before its first use.
    log_sqlite_notices();

    // One instance per data directory: a second start asks the running one
    // to bring its window forward and ends, before it builds anything.
    auto instance = shell::BridgeFile::claim(*data_directory);
    if (!instance) {
        if (instance.error().held_elsewhere)
            return hand_over_to_running_instance(*data_directory, instance.error().message);
        std::fprintf(stderr, "error while building the application: %s\n", instance.error().message.c_str());
        return 1;
    }

    shell::HeadlessOptions options;
    options.data_dir = *data_directory;
    options.instance = std::make_shared<shell::BridgeFile>(std::move(*instance));
    std::unique_ptr<shell::WindowShell> shell;
    std::shared_ptr<desktop::ShellDesktopPlatform> desktop_platform;
    const gtk::WindowModule* window_module = nullptr;
    if (back_end == ShellBackEnd::window) {
        if (auto module = gtk::window_module(); !module)
            std::fprintf(stderr, "Quillmarrow: %s; running headless\n", module.error().c_str());
        else if (!(*module)->display_available())
            std::fprintf(stderr, "Quillmarrow: the display cannot be opened; running headless\n");
        else
            window_module = *module;
    }
    // A driver waits for a window to drive: headless it would wait in vain.
    if (*automation && !window_module) {
        std::fprintf(stderr, "quillmarrow: --automation needs the window, which cannot open\n");
        return 1;
    }
    if (window_module) {
        shell = window_module->make_shell(options, gtk::WindowOptions{*automation});
        desktop_platform = window_module->make_desktop_platform(*shell);
    } else {
        shell = std::make_unique<shell::HeadlessShell>(options);
        desktop_platform = std::make_shared<desktop::ShellDesktopPlatform>(*shell);
    }
    // Closing the main window is the page's decision (quit, or keep running
    // in the tray), answered with resolve_main_window_close. The page offers
    // the tray only where a tray host shows it: a window hidden to a tray
    // that nobody sees could not be brought back from there.
    shell->set_close_request_handler([](shell::WindowShell& shell, std::string_view label) {
        if (label != MAIN_WINDOW_LABEL)
            return true;
        shell.emit_to(label, MAIN_WINDOW_CLOSE_REQUESTED_EVENT, main_window_close_request(shell.tray_host_present()));
        return false;
    });

    Executors executors;
    Dispatcher dispatcher(std::make_shared<CommandTable>(application_command_rows()), executors);
    shell->set_command_handler([&dispatcher](shell::CommandInvocation invocation) {
        return dispatcher.dispatch_command(std::move(invocation));
    });
    register_document_plugin(*shell, executors);
    shell->set_run_event_handler(&handle_run_event);
    // A link followed in a page opens in the system's browser or mail
    // program, off the event loop: the opener may take seconds to answer.
    shell->set_external_link_handler([&executors](shell::WindowShell& shell, std::string url) {
        auto services = shell.states().get<DesktopServices>();
        if (!services)
            return;
        executors.spawn_blocking([services, url = std::move(url)] {
            if (auto opened = open_followed_link(*services, url); !opened)
                log::warn("links", "a followed link was not opened: " + opened.error().message);
        });
    });
    shell->set_setup_hook([&arguments, &executors,
                           desktop_platform](shell::WindowShell& shell) -> Result<void, std::string> {
        TRY(setup_application(shell, arguments));
        manage_desktop_services(shell, desktop_platform);
        if (auto state = shell.states().get<ApplicationState>()) {
            shell.states().manage(
                std::make_shared<DesktopFileServices>(DesktopFileServices{state->shared_database(), desktop_platform}));
            // Once no command has come for a while, the store's page caches
            // go: after a burst they keep most of what it used resident.
            executors.set_idle_work([database = std::weak_ptr<Database>(state->shared_database())] {
                if (auto held = database.lock())
                    release_store_caches(*held);
            });
        }
        manage_voice_service(shell, desktop_platform);
        return {};
    });

    auto context = build_context_on_own_thread();
    if (!context) {
        std::fprintf(stderr, "building the generated application context failed: %s\n", context.error().c_str());
        return 101;
    }
    shell::apply_updater_overrides_from_environment(*context);

    auto status = shell->run(std::move(*context));
    // Commands still running finish before the process ends; those waiting
    // for the ended loop have been answered, and sign-ins still waiting for
    // the browser give up.
    end_oauth_callback_waits();
    if (auto check = shell->states().get<StoreCheck>())
        check->stop();
    executors.shutdown();
    // Web views of a headless run had a GTK thread and a display of their own.
    gtk::end_web_engine_loop();
    if (!status) {
        if (status.error().stage == shell::StartError::Stage::Setup) {
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().message.c_str());
            remove_instance_files_of_a_refused_start(*data_directory);
        } else
            std::fprintf(stderr, "error while building the application: %s\n", status.error().message.c_str());
        qm::log::errorf("start-up failed: {}", status.error().message);
        return 1;
    }
    // An installed update asked for a restart: start the new executable in
    // this process's place once everything has shut down.
    if (*status == desktop::RESTART_EXIT_CODE) {
        if (auto executable = desktop::take_pending_relaunch())
            desktop::relaunch(*executable, arguments);
        return 1;
    }
    return *status;
}

}  // namespace qm::app
