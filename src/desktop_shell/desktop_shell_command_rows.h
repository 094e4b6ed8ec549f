#pragma once
// The desktop shell commands: paths, first run, dialogs, notifications, theme export, URLs, clipboard, UI scale.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> desktop_shell_command_rows();

}  // namespace qm
