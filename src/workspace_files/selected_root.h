#pragma once
// The path checks of the desktop commands that act inside a folder the user
// or a run selected (a workspace, a run's worktree): the folder made
// canonical, a request's relative path normalised, and a path kept inside
// the folder. Their refusals are the desktop file errors of the common table.

#include "common/command_error.h"
#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// The absolute folder with every link resolved: INVALID_WORKSPACE_PATH for a
// text that is empty or relative, PATH_UNAVAILABLE when it is missing or not a
// directory.
Result<std::filesystem::path, CommandError> canonical_selected_root(std::string_view path);

// The text with "\" made "/": INVALID_WORKSPACE_PATH when it is longer than
// 4096 bytes, holds a NUL byte, is absolute, has an empty or ".." piece, or
// is empty (unless `allow_empty`, where it names the folder itself).
Result<std::string, CommandError> normalize_relative_request_path(std::string_view text, bool allow_empty);

// The path with every link resolved, inside `root` (canonical):
// PATH_UNAVAILABLE when it is missing, WORKSPACE_PATH_ESCAPE when it leads
// outside, FILE_OPERATION_FAILED for any other failure.
Result<std::filesystem::path, CommandError> canonical_path_inside_root(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path);

}  // namespace qm
