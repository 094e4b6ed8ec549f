#pragma once
// The agent-run review commands: review, file, diff, apply and repair, and the
// listing of a run's worktree folder.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> run_review_command_rows();

}  // namespace qm
