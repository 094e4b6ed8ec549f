#pragma once
// The command rows of the phone companion.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> companion_command_rows();

}  // namespace qm
