#pragma once
// The routine commands: saving, removing and running one now.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> routine_command_rows();

}  // namespace qm
