#pragma once
// The application's presence in the tray and the end of its life: the tray
// menu, showing the main window, quitting, and the run events that stop the
// services in a fixed order.

#include "common/result.h"

#include <string>
#include <string_view>

namespace qm::shell {
class ShellHandle;
class WindowShell;
struct RunEvent;
}  // namespace qm::shell

namespace qm::app {

inline constexpr std::string_view TRAY_ID = "quillmarrow-main";
inline constexpr std::string_view TRAY_TOOLTIP = "Quillmarrow \u2014 routines and agent work";
inline constexpr std::string_view TRAY_OPEN_ITEM = "quillmarrow-open";
inline constexpr std::string_view TRAY_QUIT_ITEM = "quillmarrow-quit";

// Builds the tray icon with its two-item menu; the shell's error otherwise.
Result<void, std::string> build_tray(shell::WindowShell& shell);

void handle_tray_menu_event(shell::WindowShell& shell, std::string_view item_id);

// Shows, restores and focuses the main window; each failure is ignored.
void show_main_window(shell::WindowShell& shell);

// Asks the event loop to exit with status 0; the exit handling stops the
// services. Without a shell to ask, the process ends at once with status 0.
void quit_application(shell::ShellHandle* app);

// The run-event callback: exit requested, exit, reopen.
void handle_run_event(shell::WindowShell& shell, shell::RunEvent& event);

}  // namespace qm::app
