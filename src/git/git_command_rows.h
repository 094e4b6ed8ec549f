#pragma once
// The git commands of a workspace: status, diffs, staging, commit, pull, push and checkpoints.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> git_command_rows();

}  // namespace qm
