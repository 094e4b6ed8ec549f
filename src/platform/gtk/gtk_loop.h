#pragma once
// The thread on which GTK and the web engine run, and the closures posted to
// it. In the window back end it is the main thread (the GTK shell runs it).
// When the application runs headless, work that needs a web engine (browser
// views) gets a GTK thread of its own on the private display
// (xvfb/private_display.h), started at the first request and ended at exit.
//
// No GTK type appears here: callers post closures and use the GTK and WebKit
// calls inside them, in their own .cpp files. GTK and WebKit live in the
// window module, loaded at the first use (window_module.h), so that a
// headless run that never needs them does not carry them.

#include "common/result.h"
#include "platform/shell/loop_calls.h"

#include <functional>
#include <string>

namespace qm::gtk {

class GtkLoop {
public:
    virtual ~GtkLoop() = default;

    // Runs `work` once on the GTK thread or, when that loop has ended or is
    // ending before its turn, `dropped` once instead, on any thread. False
    // when it was dropped at once.
    bool post(std::function<void()> work, std::function<void()> dropped = {})
    {
        return calls().post(std::move(work), std::move(dropped));
    }
    // For `shell::call_on_loop(loop.calls(), work)`: runs there and waits.
    virtual shell::LoopCalls& calls() = 0;
    // The X display its windows are on (":N"), or the Wayland display's name.
    virtual std::string display_name() const = 0;
};

struct WebEngineUnavailable {
    std::string message;
};

// The GTK loop that this process's web views use: the window back end's
// main loop while it runs; otherwise a GTK thread on the private display,
// started by the first call. The web engine's helper processes find their
// display in the environment only, so DISPLAY and XAUTHORITY then name the
// private one and its cookie until `end_web_engine_loop`. Unavailable when neither can be had (no
// display and no Xvfb, or GTK cannot open the private display).
Result<GtkLoop*, WebEngineUnavailable> web_engine_loop();

// Ends the headless GTK thread and its private display, if they were
// started (at exit). The window back end's loop ends with its shell.
void end_web_engine_loop();

namespace detail {
// Inside the window module (window_module.h): what the two functions above
// load the module for, and where the window back end registers its main
// loop while it runs (null: none).
Result<GtkLoop*, WebEngineUnavailable> module_web_engine_loop();
void module_end_web_engine_loop();
void set_window_loop(GtkLoop* loop);
}  // namespace detail

}  // namespace qm::gtk
