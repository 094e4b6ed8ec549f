#pragma once
// The plugin, skill, binding, background-runner and routine-removal commands.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> connector_command_rows();

}  // namespace qm
