#pragma once
// The team commands: teams, plans, guidance messages and the team board.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> team_command_rows();

}  // namespace qm
