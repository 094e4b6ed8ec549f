#pragma once
// The native side of the browser views that agents and the user share:
// WebKitGTK web views with a private (ephemeral) website data store each,
// the page policy (no pop-ups, dialogs answered at once, permissions denied,
// no file chooser, no downloads), hidden host windows for agent views, and
// the emulation of the DevTools-protocol methods that the call bridge sends.
//
// No GTK or WebKit type appears here. Every member of `NativeBrowserViews`
// runs on the GTK thread only (post closures to `loop()`); each checks that
// and refuses otherwise. Views are named by a number that is never reused.

#include "common/result.h"
#include "platform/gtk/gtk_loop.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::gtk {

using NativeViewId = std::uint64_t;

struct NativeViewOptions {
    // Names the host window (window role) of the view.
    std::string label;
    // An agent view lives in a host window of its own (placed off every
    // monitor by `harden`); a preview view in an undecorated window above
    // the main window, hidden until shown.
    bool agent = false;
    // Browsing-data folder of the view (its profile folder).
    std::filesystem::path profile_folder;
    // Run at the start of every document of the view, in the page's world
    // (empty: none).
    std::string init_script;
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    // Whether a main-frame navigation to the address may go ahead (GTK
    // thread; unset: every one).
    std::function<bool(const std::string& url)> navigation_allowed;
    // Each page load's start (finished false) and finish (true), with the
    // view's address (GTK thread).
    std::function<void(const std::string& url, bool finished)> page_load;
    // The view's web process ended (crashed, killed or out of memory; GTK
    // thread): the view shows nothing more until it loads again.
    std::function<void()> process_ended;
};

// Where the main window's monitors are, for placing hidden windows left of
// all of them.
struct MonitorLayout {
    double scale = 1.0;                        // the main window's scale factor
    std::vector<std::pair<int, int>> origins;  // physical origins of the monitors
    bool read = false;                         // false: the monitors are unknown
};

class NativeBrowserViews {
public:
    virtual ~NativeBrowserViews() = default;

    // The GTK loop every member runs on.
    virtual GtkLoop& loop() = 0;

    // Builds the view (and its window); 0 when it cannot be built.
    virtual NativeViewId open(const NativeViewOptions& options) = 0;
    // Closes the view and its window and releases its web context; nothing
    // for a view that is gone.
    virtual void close(NativeViewId view) = 0;

    // Puts the page policy on a view whose data store is not persistent;
    // false (nothing changed) for a persistent one.
    virtual bool secure(NativeViewId view) = 0;
    // Keeps the view's window out of the way: left of every monitor with a
    // 100-pixel gap, below other windows, no focus, no taskbar or pager
    // entry, an empty input shape. True when the window then has no focus.
    virtual bool harden(NativeViewId view) = 0;
    // Resizes view and window (1..3840 x 1..2160, finite), then hardens.
    virtual bool resize(NativeViewId view, double width, double height) = 0;

    // Preview views: placement relative to the main window, and visibility.
    virtual bool move(NativeViewId view, int x, int y) = 0;
    virtual bool set_size(NativeViewId view, int width, int height) = 0;
    virtual bool set_visible(NativeViewId view, bool visible) = 0;
    virtual bool load(NativeViewId view, const std::string& url) = 0;

    // Answers one DevTools-protocol style call exactly once through
    // `callback(context, reply)` on the GTK thread, now or later; `reply`
    // is a JSON object text. Methods: Runtime.evaluate, Page.getFrameTree,
    // Page.createIsolatedWorld, Page.getNavigationHistory, Page.navigate,
    // Page.stopLoading, Page.reload, Page.captureScreenshot,
    // Input.dispatchMouseEvent, Input.dispatchKeyEvent.
    using Callback = void (*)(std::uint64_t context, const char* reply);
    virtual void call(NativeViewId view, const char* method, const char* params, Callback callback,
                      std::uint64_t context) = 0;

    virtual MonitorLayout main_window_layout() = 0;
};

// The native views on this process's web engine loop (the window back end's
// main loop, or a GTK thread on the private display); the loop's error
// when no web engine can be had.
Result<NativeBrowserViews*, WebEngineUnavailable> native_browser_views();

namespace detail {
// Inside the window module.
NativeBrowserViews* module_native_browser_views(GtkLoop& loop);
}  // namespace detail

}  // namespace qm::gtk

extern "C" qm::gtk::NativeBrowserViews* quillmarrow_native_browser_views(qm::gtk::GtkLoop* loop);
