#pragma once
// The history timeline commands.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> timeline_command_rows();

}  // namespace qm
