#pragma once
// The command rows of team runs, verification and pull requests.

#include <vector>

namespace qm::app {
struct CommandRow;
}  // namespace qm::app

namespace qm {

std::vector<app::CommandRow> team_run_command_rows();

}  // namespace qm
