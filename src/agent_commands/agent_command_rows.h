#pragma once
// The command rows of the agent catalogue.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> agent_command_rows();

}  // namespace qm
