#pragma once
// The terminal commands: global terminals, restart, stop, output, resize and input.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> terminal_command_rows();

}  // namespace qm
