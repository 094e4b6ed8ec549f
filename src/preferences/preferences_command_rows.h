#pragma once
// The runtime preference commands.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> preferences_command_rows();

}  // namespace qm
