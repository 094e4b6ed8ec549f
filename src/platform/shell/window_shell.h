#pragma once
// The window shell: the running application with its windows, the command
// bridge, events, plugins, the tray and the run events. Back ends (headless
// now, a GTK window later) implement the virtual members; the routing of
// invocations to plugins and to the application's command handler is shared
// and lives here.
//
// Threads: configuration calls (set_*, register_*) come before `run`. Window,
// tray and action calls are made on the event-loop thread; `post`, `emit`,
// `emit_to` and `request_exit` may be called from any thread, as long as the
// shell outlives the threads that call them. At the exit event the posted
// closures that have not run are reported dropped, before the exit handling
// runs, so that a worker waiting for the loop never holds up the exit that
// waits for it.

#include "common/result.h"
#include "platform/shell/app_context.h"
#include "platform/shell/invocation.h"
#include "platform/shell/loop_calls.h"
#include "platform/shell/page_outbox.h"
#include "platform/shell/shell_handle.h"
#include "platform/shell/window_geometry.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::shell {

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen, WindowEvent };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // ExitRequested: the code asked for; none when the last window closed.
    std::optional<int> exit_code;
    // WindowEvent: the window and what happened ("close-requested", "destroyed").
    std::string window_label;
    std::string window_event;
    // Reopen: whether some window is visible.
    bool has_visible_windows = false;

    // ExitRequested only: keeps the event loop running.
    void prevent_exit() { exit_prevented = true; }
    bool exit_prevented = false;
};

struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    double zoom = 1.0;
};

// The main display's work area in physical pixels and its scale factor.
struct DisplayArea {
    double width = 0;
    double height = 0;
    double scale_factor = 1.0;
};

struct TrayItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<TrayItem> items;
    bool menu_on_left_click = true;
    bool icon_as_template = false;
    std::optional<RgbaImage> icon;
};

// Why `run` ended before the event loop ran: the application could not be
// built (Start), or the setup hook failed (Setup).
struct StartError {
    enum class Stage { Start, Setup };
    Stage stage = Stage::Start;
    std::string message;
};

// The shell's own action that delivers the run event "reopen", as starting
// the application again does (its second start asks the running one for it).
inline constexpr std::string_view REOPEN_ACTION = "reopen";

class WindowShell : public ShellHandle {
public:
    // Returns true when it took the invocation (and so owns its answer);
    // false makes the shell answer "Command NAME not found".
    using CommandHandler = std::function<bool(CommandInvocation)>;
    using SetupHook = std::function<Result<void, std::string>(WindowShell&)>;
    using RunEventHandler = std::function<void(WindowShell&, RunEvent&)>;
    // Answers through the invocation's responder.
    using PluginCommand = std::function<void(CommandInvocation)>;
    using Action = std::function<void(WindowShell&)>;
    // Asked when a window's close is requested; true lets it close.
    using CloseRequestHandler = std::function<bool(WindowShell&, std::string_view label)>;
    using TrayMenuHandler = std::function<void(WindowShell&, std::string_view item_id)>;
    // Given a web or mail address that a person followed from one of the
    // application's pages: the window stays on its own page and the address
    // goes to the system's opener. Event-loop thread; it must not block.
    using ExternalLinkHandler = std::function<void(WindowShell&, std::string url)>;

    WindowShell();
    ~WindowShell() override;

    WindowShell* window_shell() override { return this; }

    void set_command_handler(CommandHandler handler);
    // Called once on the event-loop thread when the loop is ready, before any
    // command is served; an error ends `run` with StartError::Stage::Setup.
    void set_setup_hook(SetupHook hook);
    void set_run_event_handler(RunEventHandler handler);
    void set_close_request_handler(CloseRequestHandler handler);
    void set_external_link_handler(ExternalLinkHandler handler);
    // "plugin:<plugin>|<command>" reaches `handler` when the authority of
    // the context grants it to the caller.
    void register_plugin_command(std::string plugin, std::string command, PluginCommand handler);
    // Named operations of the shell (tray items and REOPEN_ACTION among
    // them), invokable by name.
    void register_action(std::string name, Action action);
    // Runs the named action; false when there is none. Event-loop thread.
    bool invoke_action(std::string_view name);

    // Takes the context, runs the event loop on the calling thread and returns
    // the exit code once the exit handling has run.
    virtual Result<int, StartError> run(ApplicationContext context) = 0;
    // The context given to `run`; valid from the setup hook on.
    const ApplicationContext& context() const { return context_; }
    bool is_loop_thread() const { return std::this_thread::get_id() == loop_thread_.load(); }
    // Runs `work` once on the event-loop thread or, when the loop ends (the
    // exit event) before its turn, calls `dropped` once instead, on any
    // thread (loop_calls.h). False when it was dropped at once.
    bool post(std::function<void()> work, std::function<void()> dropped = {});
    // The same queue, for `call_on_loop` (run on the loop and wait).
    LoopCalls& loop_calls() { return *loop_calls_; }
    // How the window's pages may take `event` when many come at once
    // (page_outbox.h); kept whole unless said here. A back end that hands
    // each event on as it comes ignores it. Before the event is emitted.
    virtual void merge_page_events(std::string event, PageEventMerge merge)
    {
        (void)event;
        (void)merge;
    }

    // Windows, by label.
    virtual Result<void, std::string> create_window(const WindowConfig& config) = 0;
    bool has_window(std::string_view label) const override = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
    // False when there is no such window or it cannot be shown or hidden.
    bool show_window(std::string_view label) override = 0;
    bool hide_window(std::string_view label) override = 0;
    virtual Result<void, std::string> minimize_window(std::string_view label) = 0;
    virtual Result<void, std::string> unminimize_window(std::string_view label) = 0;
    virtual Result<void, std::string> set_window_maximized(std::string_view label, bool maximized) = 0;
    virtual Result<void, std::string> focus_window(std::string_view label) = 0;
    virtual Result<void, std::string> start_dragging(std::string_view label) = 0;
    virtual Result<void, std::string> set_zoom(std::string_view label, double factor) = 0;
    // Destroys the window at once, without asking.
    virtual Result<void, std::string> destroy_window(std::string_view label) = 0;
    // A close request: asks the close-request handler, then destroys the
    // window; when no window is left, the exit is requested without a code.
    Result<void, std::string> close_window(std::string_view label);
    virtual std::optional<DisplayArea> main_display() const = 0;

    // Builds the tray; each chosen item calls `handler` with its id.
    virtual Result<void, std::string> create_tray(const TrayConfig& config, TrayMenuHandler handler) = 0;
    // Whether the tray is built and a tray host shows it now, so that a
    // window hidden to the tray can be brought back from there. A back end
    // without a desktop has none. Any thread.
    virtual bool tray_host_present() { return false; }

    // Placement and shape of a window, for small floating windows such as
    // the dictation pill. A back end that cannot do one of them answers its
    // error text. Any thread.
    virtual Result<WindowGeometry, std::string> window_geometry(std::string_view label) const;
    virtual Result<PhysicalPoint, std::string> outer_position(std::string_view label) const;
    virtual Result<void, std::string> set_outer_position(std::string_view label, PhysicalPoint position);
    // Logical points.
    virtual Result<void, std::string> set_inner_size(std::string_view label, double width, double height);
    // Centres the window on the work area of its monitor.
    virtual Result<void, std::string> center_window(std::string_view label);
    // Rounds the window's corners with `radius` logical points (0 makes
    // them square); INVALID_CORNER_RADIUS, without touching the window, for
    // a radius outside 0 to 100.
    virtual Result<void, std::string> round_window_corners(std::string_view label, double radius);

    // Attaches `listener` to the window `label`, replacing an earlier one;
    // it hears the window's moves and its destruction, after which it is
    // dropped. Fails when there is no such window.
    Result<void, std::string> listen_to_window(std::string_view label, WindowEventListener listener);

protected:
    enum class Route { Taken, NotFound };
    // Hands an invocation to a plugin or to the command handler; event-loop
    // thread. On NotFound the back end answers "Command NAME not found".
    Route route_invocation(CommandInvocation invocation, const Caller& caller);
    void deliver_run_event(RunEvent& event);
    // Runs the setup hook; the back end calls it once, on the loop thread.
    Result<void, std::string> run_setup_hook();
    // The exit request of the last closed window (no exit code).
    virtual void request_exit_without_code() = 0;
    // Hands a followed link to the external-link handler (none: dropped).
    void open_external_link(std::string url);
    // Back ends report a window's moves and its destruction here.
    void notify_window_event(std::string_view label, const WindowEvent& event);

    void set_context(ApplicationContext context) { context_ = std::move(context); }
    void mark_loop_thread();
    // The back end's constructor installs the queue of posted closures with
    // the function that makes its loop run them soon.
    void install_loop_calls(std::function<void()> wake);

private:
    CommandHandler command_handler_;
    SetupHook setup_hook_;
    RunEventHandler run_event_handler_;
    CloseRequestHandler close_request_handler_;
    ExternalLinkHandler external_link_handler_;
    mutable std::mutex registry_mutex_;
    std::map<std::string, PluginCommand, std::less<>> plugin_commands_;
    std::map<std::string, Action, std::less<>> actions_;
    ApplicationContext context_;
    std::atomic<std::thread::id> loop_thread_;
    std::unique_ptr<LoopCalls> loop_calls_;
    mutable std::mutex listeners_mutex_;
    std::map<std::string, WindowEventListener, std::less<>> window_listeners_;
};

// "Command NAME not found", the answer to an unknown command.
std::string command_not_found_text(std::string_view command);

}  // namespace qm::shell
