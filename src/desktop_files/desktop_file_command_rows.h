#pragma once
// The command rows of the desktop file commands.

#include "commands/dispatch.h"

#include <vector>

namespace qm {

std::vector<app::CommandRow> desktop_file_command_rows();

}  // namespace qm
