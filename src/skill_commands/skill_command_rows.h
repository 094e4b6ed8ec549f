#pragma once
// The skill commands: saving and removing a skill.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> skill_command_rows();

}  // namespace qm
