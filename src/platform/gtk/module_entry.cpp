/*
 * Offers the window back end as one table of functions, which a loader fetches through an entry
 * point with C linkage and so a plain symbol name.
 */
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/window_module.h"

namespace qm::gtk {

namespace {

std::unique_ptr<shell::WindowShell> make_shell(shell::HeadlessOptions bridge_options, WindowOptions options)
{
    return std::make_unique<GtkShell>(std::move(bridge_options), options);
}

// The cast is unchecked: the shell has to be a GtkShell, such as `make_shell` returns.
std::shared_ptr<desktop::ShellDesktopPlatform> make_desktop_platform(shell::WindowShell& shell)
{
    return make_gtk_desktop_platform(static_cast<GtkShell&>(shell));
}

const WindowModule MODULE{
    &GtkShell::display_available,        &make_shell, &make_desktop_platform, &detail::module_web_engine_loop,
    &detail::module_end_web_engine_loop,
};

}  // namespace

}  // namespace qm::gtk

extern "C" const qm::gtk::WindowModule* quillmarrow_window_module() { return &qm::gtk::MODULE; }
