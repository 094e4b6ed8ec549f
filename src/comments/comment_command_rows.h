#pragma once
// The file comment commands.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> comment_command_rows();

}  // namespace qm
