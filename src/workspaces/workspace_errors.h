#pragma once
// The project and workspace commands answer with the errors named in
// common/command_error.h, and for workspace roots with the workspace file
// errors.

#include "common/command_error.h"
#include "editor/files/workspace_paths.h"

namespace qm {

// Workspace roots answer with the workspace file errors.
inline constexpr CommandError FILE_NOT_FOUND = workspace_file_errors::FILE_NOT_FOUND;
inline constexpr CommandError INVALID_WORKSPACE_PATH = workspace_file_errors::INVALID_WORKSPACE_PATH;
inline constexpr CommandError WORKSPACE_FILE_IO = workspace_file_errors::WORKSPACE_FILE_IO;

}  // namespace qm
