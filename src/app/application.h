#pragma once
// Starting the desktop application: the window shell, the command table, the
// generated context and the setup hook.

#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {
class WindowShell;
struct WindowConfig;
struct DisplayArea;
}  // namespace qm::shell

namespace qm::app {

// Starts the application and returns the process's exit status once the
// event loop has ended (the caller exits with it).
int run_application(int argc, const char* const* argv);

// The main window's size limited to the main display's work area, as the
// setup hook opens it. Without a display the configuration is unchanged.
shell::WindowConfig fit_window_to_display(shell::WindowConfig config, const std::optional<shell::DisplayArea>& display);

enum class ShellBackEnd { window, headless };

// The window back end when a display exists (WAYLAND_DISPLAY or DISPLAY) and
// headless was not asked for (`--headless`, QUILLMARROW_HEADLESS=1).
ShellBackEnd choose_shell_back_end(const std::vector<std::string>& arguments,
                                   const std::function<const char*(const char*)>& environment);

// WebDriver's launch argument: WebKitWebDriver starts the browser it drives
// with the arguments its client names, and this one is never a person's.
inline constexpr std::string_view AUTOMATION_ARGUMENT = "--automation";

// Whether this start lets a WebDriver session drive the main window. Only
// with AUTOMATION_ARGUMENT, on the window back end, with the web engine's
// inspector server (WEBKIT_INSPECTOR_SERVER, which the driver sets) on a
// loopback address, and in a network namespace made for this start that no
// other local account reaches (`private_network`, else why not): a session
// may call every command, and anyone who reaches the inspector port may open
// one, so loopback alone is not enough. Otherwise the refusal's text.
Result<bool, std::string> automation_for_start(const std::vector<std::string>& arguments, ShellBackEnd back_end,
                                               const std::function<const char*(const char*)>& environment,
                                               const std::function<Result<void, std::string>()>& private_network);

// The event that asks the main window's page to settle a close request,
// and its payload: the tray is available when a tray host shows it, so that
// the page offers "Keep running in the tray" only then.
inline constexpr const char* MAIN_WINDOW_CLOSE_REQUESTED_EVENT = "main-window-close-requested";
struct MainWindowCloseRequest {
    bool tray_available = false;
};
BOOST_DESCRIBE_STRUCT(MainWindowCloseRequest, (), (tray_available))
boost::json::value main_window_close_request(bool tray_available);

// True when some argument, the program path included, is exactly "--background".
bool has_background_argument(const std::vector<std::string>& arguments);

// The setup hook: opens the main window and the store, starts the services
// and registers the managed states. Its error text ends start-up.
Result<void, std::string> setup_application(shell::WindowShell& shell, const std::vector<std::string>& arguments);

}  // namespace qm::app
