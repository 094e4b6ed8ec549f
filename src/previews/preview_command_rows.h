#pragma once
// The command rows of the previews.

#include "commands/dispatch.h"

#include <vector>

namespace qm {

std::vector<app::CommandRow> preview_command_rows();

}  // namespace qm
