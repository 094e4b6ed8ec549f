/*
 * Runs the shell without a screen: windows, display and tray are records in memory under one
 * mutex, and a bridge server carries the traffic with the pages. Calls from a page come in through
 * the host callbacks set in the constructor and go on to the routing of the base class; events go
 * out through the bridge's broadcast. Window methods look up a record by label and change or copy
 * it under the lock. Those that report a change release the lock first, so that a listener can
 * call the shell again. The shell runs once, and the thread that runs it becomes the loop thread.
 */
#include "platform/shell/headless_shell.h"

#include "platform/shell/bridge_rules.h"
#include "platform/shell/bridge_server.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace qm::shell {

namespace {

// The position is in physical pixels while the size is logical, so only the size is scaled when
// the geometry is reported.
struct WindowRecord {
    WindowConfig config;
    WindowState state;
    PhysicalPoint position;
    // Logical points.
    double width = 0;
    double height = 0;
    std::optional<double> corner_radius;
};

std::string window_not_found(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

}  // namespace

// Windows, the display and the tray: read from any thread (tests, commands),
// changed on the loop thread.
struct HeadlessShell::Records {
    // Guards the three members below. It is not recursive: a method that holds it must not call
    // another that locks, which is why center_window takes no lock of its own.
    mutable std::mutex mutex;
    // The transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, WindowRecord, std::less<>> windows;
    std::optional<DisplayArea> display;
    std::optional<TrayConfig> tray;

    // Runs the change with the lock held, so the change must not call back into the shell. It is
    // given only the state; position, size and corner radius are set by their own methods.
    Result<void, std::string> update_window(std::string_view label, const std::function<void(WindowState&)>& change)
    {
        std::lock_guard lock(mutex);
        auto it = windows.find(label);
        if (it == windows.end())
            return tl::unexpected(window_not_found(label));
        change(it->second.state);
        return {};
    }
};

// The callbacks capture this shell, so the bridge must be stopped before the shell's members go;
// the destructor sees to that.
HeadlessShell::HeadlessShell(HeadlessOptions options) : records_(std::make_unique<Records>())
{
    BridgeHost host;
    host.run_setup_hook = [this] { return run_setup_hook(); };
    host.route_invocation = [this](CommandInvocation invocation, const Caller& caller,
                                   std::function<void()> not_found) {
        invocation.from_window_page = true;
        // The bridge is told only of a command that no route took; for any other result nothing
        // more happens here.
        if (route_invocation(std::move(invocation), caller) == Route::NotFound)
            not_found();
    };
    host.invoke_action = [this](std::string name, std::function<void(bool)> done) { done(invoke_action(name)); };
    host.deliver_run_event = [this](RunEvent& event) { deliver_run_event(event); };
    host.context = [this]() -> const ApplicationContext& { return context(); };
    bridge_ = std::make_unique<BridgeServer>(std::move(host), std::move(options));
    // Lets other threads have work done on the loop: each wake-up posts a task that runs whatever
    // calls are pending by then. It is installed after the bridge is made because the wake-up uses
    // it.
    install_loop_calls([this] { bridge_->post([this] { loop_calls().run_pending(); }); });
}

HeadlessShell::~HeadlessShell()
{
    // The services end first, while the shell is whole: a thread of theirs
    // may deliver one more event through it as it stops.
    states().clear();
    // Handlers still queued refer to the shell; drop them before the shell's
    // members go.
    loop_calls().close();
    bridge_->stop();
}

// Blocks until the bridge's loop ends and passes on its exit code or error. The started flag is
// set before anything can fail, so a failed run cannot be tried again on the same shell.
Result<int, StartError> HeadlessShell::run(ApplicationContext context)
{
    if (started_)
        return tl::unexpected(StartError{StartError::Stage::Start, "the window shell has already run"});
    started_ = true;
    set_context(std::move(context));
    mark_loop_thread();
    auto status = bridge_->run();
    // The loop runs nothing more: a worker still waiting for it is answered.
    loop_calls().close();
    return status;
}

// No label means that the event is not addressed to one window; emit_to passes its label instead,
// without checking that such a window exists.
void HeadlessShell::emit(std::string_view event, boost::json::value payload)
{
    bridge_->broadcast(std::nullopt, event, std::move(payload));
}

void HeadlessShell::emit_to(std::string_view window_label, std::string_view event, boost::json::value payload)
{
    bridge_->broadcast(std::string(window_label), event, std::move(payload));
}

void HeadlessShell::request_exit(int code) { bridge_->request_exit(code); }

// An empty code keeps this request distinct from an exit with code 0.
void HeadlessShell::request_exit_without_code() { bridge_->request_exit(std::nullopt); }

// Posted to the loop, so this may return before the action has run, and the action's result is not
// reported.
void HeadlessShell::reopen()
{
    post([this] { invoke_action(REOPEN_ACTION); });
}

Result<void, std::string> HeadlessShell::create_window(const WindowConfig& config)
{
    if (!bridge::is_valid_label(config.label))
        return tl::unexpected("invalid window label `" + config.label + "`");
    // The check and the insertion share one lock, so two threads creating the same label cannot
    // both succeed.
    std::lock_guard lock(records_->mutex);
    if (records_->windows.contains(config.label))
        return tl::unexpected("a window with the label `" + config.label + "` already exists");
    WindowRecord record{config, {}};
    record.width = config.width;
    record.height = config.height;
    record.state.visible = config.visible;
    record.state.maximized = config.maximized;
    // A window created hidden does not start focused, even if its configuration asks for focus.
    record.state.focused = config.visible && config.focus;
    records_->windows.emplace(config.label, std::move(record));
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const
{
    std::lock_guard lock(records_->mutex);
    return records_->windows.contains(label);
}

// Returns copies in label order, as the map sorts them; windows may come or go once the lock is
// released.
std::vector<std::string> HeadlessShell::window_labels() const
{
    std::lock_guard lock(records_->mutex);
    std::vector<std::string> labels;
    for (const auto& [label, record] : records_->windows)
        labels.push_back(label);
    return labels;
}

std::optional<WindowState> HeadlessShell::window_state(std::string_view label) const
{
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    if (it == records_->windows.end())
        return std::nullopt;
    return it->second.state;
}

// Showing does not focus the window, so one that was hidden and shown again stays unfocused until
// focus_window. An unknown label gives false.
bool HeadlessShell::show_window(std::string_view label)
{
    return records_->update_window(label, [](WindowState& state) { state.visible = true; }).has_value();
}

bool HeadlessShell::hide_window(std::string_view label)
{
    return records_
        ->update_window(label,
                        [](WindowState& state) {
                            state.visible = false;
                            state.focused = false;
                        })
        .has_value();
}

// Visibility is left as it was: a minimized window still counts as visible but loses its focus,
// and unminimizing does not give it back.
Result<void, std::string> HeadlessShell::minimize_window(std::string_view label)
{
    return records_->update_window(label, [](WindowState& state) {
        state.minimized = true;
        state.focused = false;
    });
}

Result<void, std::string> HeadlessShell::unminimize_window(std::string_view label)
{
    return records_->update_window(label, [](WindowState& state) { state.minimized = false; });
}

Result<void, std::string> HeadlessShell::set_window_maximized(std::string_view label, bool maximized)
{
    return records_->update_window(label, [maximized](WindowState& state) { state.maximized = maximized; });
}

// The label is looked up before any focus is cleared, so an unknown one leaves the focused window
// as it was.
Result<void, std::string> HeadlessShell::focus_window(std::string_view label)
{
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    if (it == records_->windows.end())
        return tl::unexpected(window_not_found(label));
    for (auto& [other, record] : records_->windows)
        record.state.focused = false;
    it->second.state.focused = true;
    return {};
}

Result<void, std::string> HeadlessShell::start_dragging(std::string_view label)
{
    // Nothing to drag without a screen; the window must still exist.
    return records_->update_window(label, [](WindowState&) {});
}

Result<void, std::string> HeadlessShell::set_zoom(std::string_view label, double factor)
{
    // Written as a negation so that NaN is refused along with zero and negative factors; the upper
    // bound also stops infinity.
    if (!(factor > 0) || factor > 1e6)
        return tl::unexpected(std::string("invalid zoom factor"));
    return records_->update_window(label, [factor](WindowState& state) { state.zoom = factor; });
}

// The record is erased first and the lock released, so whoever handles the two reports already
// finds the window gone and may create one with the same label. The window's own listener hears of
// it before the run event goes out.
Result<void, std::string> HeadlessShell::destroy_window(std::string_view label)
{
    {
        std::lock_guard lock(records_->mutex);
        auto it = records_->windows.find(label);
        if (it == records_->windows.end())
            return tl::unexpected(window_not_found(label));
        records_->windows.erase(it);
    }
    notify_window_event(label, WindowEvent{WindowEvent::Kind::Destroyed, {}});
    RunEvent destroyed;
    destroyed.kind = RunEventKind::WindowEvent;
    destroyed.window_label = label;
    destroyed.window_event = "destroyed";
    deliver_run_event(destroyed);
    return {};
}

std::optional<DisplayArea> HeadlessShell::main_display() const
{
    std::lock_guard lock(records_->mutex);
    return records_->display;
}

// Windows are neither moved nor resized; the new scale and area count from the next geometry
// query.
void HeadlessShell::set_main_display(std::optional<DisplayArea> display)
{
    std::lock_guard lock(records_->mutex);
    records_->display = display;
}

// Only one tray can exist, whatever its id. The actions are registered after the lock is released,
// and each holds its own copy of the handler.
Result<void, std::string> HeadlessShell::create_tray(const TrayConfig& config, TrayMenuHandler handler)
{
    {
        std::lock_guard lock(records_->mutex);
        if (records_->tray)
            return tl::unexpected("a tray with the id `" + records_->tray->id + "` already exists");
        records_->tray = config;
    }
    // Each item is an action of its own id, so tests and the bridge can
    // choose it as a click would.
    for (const auto& item : config.items)
        register_action(item.id, [handler, id = item.id](WindowShell& shell) { handler(shell, id); });
    return {};
}

std::optional<TrayConfig> HeadlessShell::tray() const
{
    std::lock_guard lock(records_->mutex);
    return records_->tray;
}

namespace {

// Rounds up, so 701 at a scale of 1.25 is 876.25 and becomes 877. The clamp comes before the cast
// because converting a double outside the integer's range is undefined.
std::int32_t to_physical(double logical, double scale)
{
    return static_cast<std::int32_t>(std::clamp(std::ceil(logical * scale), 0.0, 2147483647.0));
}

}  // namespace

Result<WindowGeometry, std::string> HeadlessShell::window_geometry(std::string_view label) const
{
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    if (it == records_->windows.end())
        return tl::unexpected(window_not_found(label));
    // With no display, or a scale that is not positive, logical and physical sizes are the same.
    double scale = records_->display && records_->display->scale_factor > 0 ? records_->display->scale_factor : 1.0;
    WindowGeometry geometry;
    const auto& record = it->second;
    geometry.inner = {record.position.x, record.position.y, to_physical(record.width, scale),
                      to_physical(record.height, scale)};
    geometry.scale_factor = scale;
    // The display's size is already physical, hence the scale of 1. The area starts at 0,0 and
    // spans the whole display; without a display it stays empty.
    if (records_->display)
        geometry.work_area = PhysicalRect{0, 0, to_physical(records_->display->width, 1),
                                          to_physical(records_->display->height, 1)};
    return geometry;
}

// A record has no frame, so this is the same point that window_geometry gives for the inner area.
Result<PhysicalPoint, std::string> HeadlessShell::outer_position(std::string_view label) const
{
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    if (it == records_->windows.end())
        return tl::unexpected(window_not_found(label));
    return it->second.position;
}

Result<void, std::string> HeadlessShell::set_outer_position(std::string_view label, PhysicalPoint position)
{
    {
        std::lock_guard lock(records_->mutex);
        auto it = records_->windows.find(label);
        if (it == records_->windows.end())
            return tl::unexpected(window_not_found(label));
        // Setting the position it already has succeeds without a Moved event.
        if (it->second.position == position)
            return {};
        it->second.position = position;
    }
    notify_window_event(label, WindowEvent{WindowEvent::Kind::Moved, position});
    return {};
}

Result<void, std::string> HeadlessShell::set_inner_size(std::string_view label, double width, double height)
{
    // Stated as what is accepted, so NaN fails every comparison and is refused. Sizes up to and
    // including 1e6 pass.
    if (!(width > 0 && width <= 1e6 && height > 0 && height <= 1e6))
        return tl::unexpected(std::string("invalid window size"));
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    if (it == records_->windows.end())
        return tl::unexpected(window_not_found(label));
    it->second.width = width;
    it->second.height = height;
    return {};
}

// Reads the geometry and sets the position in two separately locked steps, so a change made in
// between is not taken into account. A window already centred sends no event.
Result<void, std::string> HeadlessShell::center_window(std::string_view label)
{
    auto geometry = window_geometry(label);
    if (!geometry)
        return tl::unexpected(geometry.error());
    // Without a display there is nothing to centre on: the window stays.
    if (!geometry->work_area)
        return {};
    const auto& area = *geometry->work_area;
    // On a 2560 by 1440 display at scale 1, a 1600 by 1080 window goes to 480,180. A window wider
    // than the display gets a negative x: 1280 less 1600, halved, is -160. The subtraction is done
    // in 64 bits so that it cannot overflow.
    PhysicalPoint centred{static_cast<std::int32_t>(area.x + (std::int64_t{area.width} - geometry->inner.width) / 2),
                          static_cast<std::int32_t>(area.y + (std::int64_t{area.height} - geometry->inner.height) / 2)};
    return set_outer_position(label, centred);
}

Result<void, std::string> HeadlessShell::round_window_corners(std::string_view label, double radius)
{
    if (!valid_corner_radius(radius))
        return tl::unexpected(std::string(INVALID_CORNER_RADIUS));
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    if (it == records_->windows.end())
        return tl::unexpected(window_not_found(label));
    it->second.corner_radius = radius;
    return {};
}

// An unknown window and one that was never shaped both give none.
std::optional<double> HeadlessShell::corner_radius(std::string_view label) const
{
    std::lock_guard lock(records_->mutex);
    auto it = records_->windows.find(label);
    return it == records_->windows.end() ? std::nullopt : it->second.corner_radius;
}

}  // namespace qm::shell
