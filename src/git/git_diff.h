#pragma once
// The git diff of one workspace file, with a word for its git state.

#include "common/command_error.h"
#include "common/result.h"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// The workspace file errors, returned unchanged as command errors.
namespace workspace_file_errors {
inline constexpr CommandError INVALID_WORKSPACE_PATH{"INVALID_WORKSPACE_PATH",
                                                     "Workspace file paths must stay inside the selected workspace."};
inline constexpr CommandError WORKSPACE_FILE_IO{"WORKSPACE_FILE_IO",
                                                "The workspace file operation could not be completed."};
inline constexpr CommandError FILE_NOT_FOUND{"FILE_NOT_FOUND", "The requested workspace file was not found."};
inline constexpr CommandError WORKSPACE_PATH_ESCAPE{"WORKSPACE_PATH_ESCAPE",
                                                    "Linked files outside the workspace cannot be opened."};
inline constexpr CommandError WORKSPACE_FILE_NOT_REGULAR{"WORKSPACE_FILE_NOT_REGULAR",
                                                         "Only regular files can be opened in the editor."};
inline constexpr CommandError WORKSPACE_FILE_TOO_LARGE{"WORKSPACE_FILE_TOO_LARGE", "This file is too large to open."};
}  // namespace workspace_file_errors

struct WorkspaceFileDiff {
    std::string diff;
    // "clean", "modified", "untracked" or "unavailable".
    std::string status;
};

// The workspace folder made canonical; it must be a directory.
Result<std::filesystem::path, CommandError> canonical_workspace_root(const std::string& folder);

// Reads the file first (so a bad, escaping or missing path fails before git
// is asked), then asks git about that same normalised path.
Result<WorkspaceFileDiff, CommandError> get_workspace_file_diff(const std::filesystem::path& root,
                                                                std::string_view relative_path);

// The diff that shows a whole untracked text file as added.
std::string new_file_diff(std::string_view path, std::string_view text);

boost::json::value workspace_file_diff_to_json(const WorkspaceFileDiff& diff);

}  // namespace qm
