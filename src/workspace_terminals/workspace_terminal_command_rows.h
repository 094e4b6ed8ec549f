#pragma once
// Starting and pausing a workspace's terminals.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> workspace_terminal_command_rows();

}  // namespace qm
