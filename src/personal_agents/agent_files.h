#pragma once
// Opening a file that an agent or the user names inside the agent's `files`
// folder, and nowhere else. The path is resolved by the kernel beneath the
// folder's descriptor: links that stay inside are followed, anything that
// would leave the folder is refused, and the file that is checked is the
// file that is read (no resolve-then-open race).

#include "common/result.h"
#include "common/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// An open regular file inside `files_folder`, or the sentence for the user.
Result<UniqueFd, std::string> open_agent_file(const std::filesystem::path& files_folder, std::string_view relative);

// The canonical path of that file.
Result<std::filesystem::path, std::string> resolve_agent_file(const std::filesystem::path& files_folder,
                                                              std::string_view relative);

// At most the first `max` bytes; none on a read failure.
Result<std::string, int> read_agent_file_prefix(const UniqueFd& file, std::size_t max);

}  // namespace qm
