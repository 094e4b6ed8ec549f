/*
 * Gives the dispatcher the rows of the workspace thread commands.
 */
#pragma once

#include "commands/dispatch.h"

#include <vector>

namespace qm {

std::vector<app::CommandRow> thread_command_rows();

}  // namespace qm
