#pragma once
// The window module: the GTK and WebKitGTK back end of the window shell and
// the GTK loop of headless web views, built as a shared module
// (libquillmarrow-window.so, beside the executable) that the executable
// loads only when it needs a window or a web engine. A headless run never
// maps GTK or WebKit, which would otherwise weigh tens of megabytes of
// resident memory from the start.
//
// The module takes the application's own code (shell, bridge, process jobs)
// from the executable, which exports its symbols for it.

#include "common/result.h"
#include "platform/gtk/gtk_loop.h"
#include "platform/gtk/window_options.h"
#include "platform/shell/headless_shell.h"

#include <memory>
#include <string>

namespace qm::desktop {
class ShellDesktopPlatform;
}

namespace qm::gtk {

struct WindowModule {
    // False when GTK cannot open the display of this process.
    bool (*display_available)();
    // The window back end (gtk_shell.h), with the bridge's options.
    std::unique_ptr<shell::WindowShell> (*make_shell)(shell::HeadlessOptions bridge_options, WindowOptions options);
    // The desktop platform of the shell commands on a shell that make_shell made.
    std::shared_ptr<desktop::ShellDesktopPlatform> (*make_desktop_platform)(shell::WindowShell& shell);
    Result<GtkLoop*, WebEngineUnavailable> (*web_engine_loop)();
    void (*end_web_engine_loop)();
};

// Loads the module once (QUILLMARROW_WINDOW_MODULE names another file);
// the loader's error text when it cannot.
Result<const WindowModule*, std::string> window_module();

}  // namespace qm::gtk

// The module's one entry point.
extern "C" const qm::gtk::WindowModule* quillmarrow_window_module();
