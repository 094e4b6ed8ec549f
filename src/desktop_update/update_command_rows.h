#pragma once
// The self-update commands.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> update_command_rows();

}  // namespace qm
