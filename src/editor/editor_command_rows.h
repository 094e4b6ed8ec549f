#pragma once
// The editor's commands: workspace files, searches, drafts and watchers.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> editor_command_rows();

}  // namespace qm
