#pragma once
// The voice dictation commands' rows of the command table.

#include "commands/dispatch.h"

#include <vector>

namespace qm {

std::vector<app::CommandRow> voice_command_rows();

}  // namespace qm
