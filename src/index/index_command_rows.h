#pragma once
// The repository index commands; their handlers take the RepositoryIndex.

#include <vector>

namespace qm::app {
struct CommandRow;
}

namespace qm {

std::vector<app::CommandRow> index_command_rows();

}  // namespace qm
