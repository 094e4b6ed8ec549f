#pragma once
// The personal-agent command.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> personal_agent_command_rows();

}  // namespace qm
