#pragma once
// The task and agent run commands.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> run_command_rows();

}  // namespace qm
