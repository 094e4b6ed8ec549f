/*
 * Routes commands from web views to plugin handlers or to the application's handler, runs named
 * actions, and passes run, close and window events to the callbacks set on the shell. Plugin
 * commands and actions share one registry lock, window listeners have their own, and both are
 * released before a callback runs, so a callback may call back into the shell. install_loop_calls
 * has to come before post and mark_loop_thread, which use the queue it creates. The geometry
 * methods near the end only answer that the operation is not available.
 */
#include "platform/shell/window_shell.h"

#include "platform/shell/core_plugins.h"

namespace qm::shell {

namespace {

// Builds the map key in the form a caller writes the command: "window" and "close" give
// "plugin:window|close". route_invocation looks the whole command name up unchanged, so both sides
// must keep this form.
std::string plugin_key(std::string_view plugin, std::string_view command)
{
    return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

}  // namespace

std::string command_not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

WindowShell::WindowShell()
{
    register_core_plugins(*this);
    register_action(std::string(REOPEN_ACTION), [](WindowShell& shell) {
        RunEvent event;
        event.kind = RunEventKind::Reopen;
        // One visible window is enough to set the flag. A label without a state is skipped, so
        // with no windows the flag keeps its default.
        for (const auto& label : shell.window_labels())
            if (auto state = shell.window_state(label); state && state->visible)
                event.has_visible_windows = true;
        shell.deliver_run_event(event);
    });
}

WindowShell::~WindowShell() = default;

bool WindowShell::post(std::function<void()> work, std::function<void()> dropped)
{
    return loop_calls_->post(std::move(work), std::move(dropped));
}

// A second call replaces the queue and destroys the earlier one.
void WindowShell::install_loop_calls(std::function<void()> wake)
{
    loop_calls_ = std::make_unique<LoopCalls>(std::move(wake));
}

// Records the calling thread, so it must run on the event-loop thread itself, after
// install_loop_calls.
void WindowShell::mark_loop_thread()
{
    loop_thread_.store(std::this_thread::get_id());
    loop_calls_->set_loop_thread(std::this_thread::get_id());
}

// These setters take no lock, and the handlers are read without one, so set them before other
// threads can reach the shell.
void WindowShell::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

void WindowShell::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }

void WindowShell::set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

void WindowShell::set_close_request_handler(CloseRequestHandler handler)
{
    close_request_handler_ = std::move(handler);
}

void WindowShell::set_external_link_handler(ExternalLinkHandler handler)
{
    external_link_handler_ = std::move(handler);
}

// Without a handler the link is dropped silently.
void WindowShell::open_external_link(std::string url)
{
    if (external_link_handler_)
        external_link_handler_(*this, std::move(url));
}

// Registering the same plugin and command again replaces the earlier handler.
void WindowShell::register_plugin_command(std::string plugin, std::string command, PluginCommand handler)
{
    std::lock_guard lock(registry_mutex_);
    plugin_commands_[plugin_key(plugin, command)] = std::move(handler);
}

void WindowShell::register_action(std::string name, Action action)
{
    std::lock_guard lock(registry_mutex_);
    actions_[std::move(name)] = std::move(action);
}

// False means only that no action has this name; what the action itself did is not reported.
bool WindowShell::invoke_action(std::string_view name)
{
    Action action;
    {
        std::lock_guard lock(registry_mutex_);
        auto it = actions_.find(name);
        if (it == actions_.end())
            return false;
        action = it->second;
    }
    action(*this);
    return true;
}

WindowShell::Route WindowShell::route_invocation(CommandInvocation invocation, const Caller& caller)
{
    invocation.app = this;
    // A reference into the invocation, so it must not be used once the invocation has been moved
    // into a handler.
    const std::string& name = invocation.command;
    if (name.starts_with("plugin:")) {
        // Plugin commands never reach the application's handler, and only the
        // ones the authority grants to this caller run at all.
        if (!is_command_allowed(context_.authority, name, caller)) {
            invocation.responder.reject(
                boost::json::string(name + " is not allowed for the web view `" + caller.webview_label + "`"));
            return Route::Taken;
        }
        PluginCommand handler;
        {
            std::lock_guard lock(registry_mutex_);
            auto it = plugin_commands_.find(name);
            if (it != plugin_commands_.end())
                handler = it->second;
        }
        // The permission check came first, so a caller without the grant gets the refusal even for
        // a command that is not registered.
        if (!handler)
            return Route::NotFound;
        handler(std::move(invocation));
        return Route::Taken;
    }
    if (!command_handler_)
        return Route::NotFound;
    return command_handler_(std::move(invocation)) ? Route::Taken : Route::NotFound;
}

void WindowShell::deliver_run_event(RunEvent& event)
{
    // The exit handling joins workers; one that waits for a closure on this
    // thread must get its answer (dropped) rather than wait forever.
    if (event.kind == RunEventKind::Exit && loop_calls_)
        loop_calls_->close();
    if (run_event_handler_)
        run_event_handler_(*this, event);
}

Result<void, std::string> WindowShell::run_setup_hook()
{
    if (!setup_hook_)
        return {};
    return setup_hook_(*this);
}

// The event goes out first, then the close handler may refuse, and only then is the window
// destroyed. A refusal also returns success, so success does not prove that the window is gone.
Result<void, std::string> WindowShell::close_window(std::string_view label)
{
    if (!has_window(label))
        return unexpected("window `" + std::string(label) + "` not found");
    RunEvent requested;
    requested.kind = RunEventKind::WindowEvent;
    requested.window_label = label;
    requested.window_event = "close-requested";
    deliver_run_event(requested);
    if (close_request_handler_ && !close_request_handler_(*this, label))
        return {};
    if (auto destroyed = destroy_window(label); !destroyed)
        return destroyed;
    // Exit is requested only when no label remains, and not when destroying the window failed.
    if (window_labels().empty())
        request_exit_without_code();
    return {};
}

}  // namespace qm::shell

namespace qm::shell {

namespace {

std::string not_on_this_back_end(std::string_view what)
{
    return std::string(what) + " is not available on this back end";
}

}  // namespace

// This and the five methods after it ignore their arguments, so an unknown label gets the same
// error as a known one.
Result<WindowGeometry, std::string> WindowShell::window_geometry(std::string_view) const
{
    return tl::unexpected(not_on_this_back_end("reading a window's geometry"));
}

Result<PhysicalPoint, std::string> WindowShell::outer_position(std::string_view) const
{
    return tl::unexpected(not_on_this_back_end("reading a window's position"));
}

Result<void, std::string> WindowShell::set_outer_position(std::string_view, PhysicalPoint)
{
    return tl::unexpected(not_on_this_back_end("moving a window"));
}

Result<void, std::string> WindowShell::set_inner_size(std::string_view, double, double)
{
    return tl::unexpected(not_on_this_back_end("resizing a window"));
}

Result<void, std::string> WindowShell::center_window(std::string_view)
{
    return tl::unexpected(not_on_this_back_end("centring a window"));
}

Result<void, std::string> WindowShell::round_window_corners(std::string_view, double)
{
    return tl::unexpected(not_on_this_back_end("shaping a window"));
}

// Each label has one listener; a later call replaces it.
Result<void, std::string> WindowShell::listen_to_window(std::string_view label, WindowEventListener listener)
{
    std::lock_guard lock(listeners_mutex_);
    // Checked under the listeners' lock: a destruction notified after this
    // finds the listener.
    if (!has_window(label))
        return tl::unexpected("window `" + std::string(label) + "` not found");
    window_listeners_.insert_or_assign(std::string(label), std::move(listener));
    return {};
}

void WindowShell::notify_window_event(std::string_view label, const WindowEvent& event)
{
    WindowEventListener listener;
    {
        std::lock_guard lock(listeners_mutex_);
        auto it = window_listeners_.find(label);
        if (it == window_listeners_.end())
            return;
        if (event.kind == WindowEvent::Kind::Destroyed) {
            // Removed before it is called, so a listener hears of the destruction at most once,
            // and a new window under the same label starts without one.
            listener = std::move(it->second);
            window_listeners_.erase(it);
        } else {
            // A copy keeps the listener alive through the call even if another thread replaces it
            // meanwhile.
            listener = it->second;
        }
    }
    // Outside the lock: the listener may call back into the shell.
    listener(event);
}

}  // namespace qm::shell
