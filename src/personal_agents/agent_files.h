#pragma once
// Opening a file that an agent or the user names inside the agent's `files`
// folder, and nowhere else. The path is resolved by the kernel beneath the
// folder's descriptor: links that stay inside are followed, anything that
// would leave the folder is refused, and the file that is checked is the
// file that is read (no resolve-then-open race).

#include "common/result.h"
#include "common/unique_fd.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// An open regular file inside `files_folder`, or the sentence for the user.
Result<UniqueFd, std::string> open_agent_file(const std::filesystem::path& files_folder, std::string_view relative);

// The canonical path of that file.
Result<std::filesystem::path, std::string> resolve_agent_file(const std::filesystem::path& files_folder,
                                                              std::string_view relative);

// The regular files below `files_folder` (seven levels, 500 at most), as
// relative paths with "/" in byte order. Links are never followed.
Result<std::vector<std::string>, std::string> list_agent_files(const std::filesystem::path& files_folder);

// {"content", "mime", "binary"} of one file of at most 8 MiB: images and
// PDFs in Base64, UTF-8 text as it is, anything else as empty binary.
Result<boost::json::object, std::string> read_agent_file(const std::filesystem::path& files_folder,
                                                         std::string_view relative);

// At most the first `max` bytes; none on a read failure.
Result<std::string, int> read_agent_file_prefix(const UniqueFd& file, std::size_t max);

}  // namespace qm
