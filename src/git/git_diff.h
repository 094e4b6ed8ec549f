#pragma once
// The git diff of one workspace file, with a word for its git state.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "workspace_files/workspace_paths.h"

#include <boost/describe/class.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

struct WorkspaceFileDiff {
    std::string diff;
    // "clean", "modified", "untracked" or "unavailable".
    std::string status;
};
BOOST_DESCRIBE_STRUCT(WorkspaceFileDiff, (), (diff, status))

// Reads the file first (so a bad, escaping or missing path fails before git
// is asked), then asks git about that same normalised path.
Result<WorkspaceFileDiff, CommandError> get_workspace_file_diff(const std::filesystem::path& root,
                                                                std::string_view relative_path);

// The diff that shows a whole untracked text file as added.
std::string new_file_diff(std::string_view path, std::string_view text);

}  // namespace qm
