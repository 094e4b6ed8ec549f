#pragma once
// The project and workspace commands, each answering with the desktop snapshot.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> project_command_rows();

}  // namespace qm
