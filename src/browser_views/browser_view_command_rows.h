#pragma once
// The seven browser view commands' rows of the command table.

#include "commands/dispatch.h"

#include <vector>

namespace qm {

std::vector<app::CommandRow> browser_view_command_rows();

}  // namespace qm
