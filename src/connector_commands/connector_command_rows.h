#pragma once
// The plugin, binding and background-runner commands, with the connectors
// snapshot itself.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> connector_command_rows();

}  // namespace qm
