#pragma once
// The language-server commands: catalogue, sessions, documents, diagnostics,
// feature requests and installs.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> lsp_command_rows();

}  // namespace qm
