#pragma once
// The desktop shell commands: paths, first run, dialogs, notifications, theme export, URLs, clipboard, UI scale;
// the terminal clipboard, showing a workspace folder, and saving where the user picks.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> desktop_shell_command_rows();

}  // namespace qm
