#pragma once
// The one set of rules for every file that a request names inside a workspace
// (or a thread's worktree, a run's folder): the path text is checked, then
// resolved one component at a time beneath an open descriptor of the root.
// Every component is looked at without following it; a symbolic link is read
// and its target resolved the same way, so nothing outside the root is ever
// opened. The resolution hands back the open folder that holds the target:
// reads and writes go through that descriptor and refuse a link found at the
// last step, so a link swapped in between the check and the use cannot lead
// them out of the root either.

#include "common/command_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

// The error of every workspace file operation: one of the workspace file
// errors of the common table (INVALID_WORKSPACE_PATH, WORKSPACE_FILE_IO,
// WORKSPACE_FILE_STALE, FILE_NOT_FOUND, WORKSPACE_PATH_ESCAPE,
// WORKSPACE_FILE_NOT_REGULAR, WORKSPACE_FILE_TOO_LARGE).
using WorkspaceFileError = CommandError;

// FILE_NOT_FOUND for ENOENT, WORKSPACE_FILE_IO for any other errno value.
WorkspaceFileError workspace_io_error(int error_number);

// The folder made canonical (every link resolved); it must be a directory:
// FILE_NOT_FOUND when it is missing, INVALID_WORKSPACE_PATH when it is not a
// directory, WORKSPACE_FILE_IO otherwise.
Result<std::filesystem::path, WorkspaceFileError> canonical_workspace_root(const std::filesystem::path& folder);

// A file or folder found inside a root, held open through its folder.
class ResolvedWorkspacePath {
public:
    // The canonical path of the target (every link resolved); for display and
    // for naming, never for opening.
    std::filesystem::path absolute_path;
    // The request's path with "\" made "/" and outer "/" removed; echoed back.
    std::string relative_path;

    // Opens the target through its folder with `flags`; O_NOFOLLOW and
    // O_CLOEXEC are always added, so a link found there now fails (ELOOP).
    // The errno value on failure.
    Result<UniqueFd, int> open(int flags) const;
    // The open folder that holds the target (an O_PATH descriptor), and the
    // target's name in it. For the root itself, the root and ".".
    int folder_fd() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    // Metadata of the target itself (a link there is reported as a link).
    Result<struct ::stat, int> stat() const;

private:
    friend Result<ResolvedWorkspacePath, WorkspaceFileError> resolve_workspace_file_path(const std::filesystem::path&,
                                                                                         std::string_view, bool);
    UniqueFd folder_;
    std::string name_;
};

// Checks the text and finds the target beneath `root` (the output of
// `canonical_workspace_root`). INVALID_WORKSPACE_PATH for text that is empty
// (unless `allow_empty`, where it names the root), longer than 4096 bytes,
// absolute, holds a ".." piece or a drive letter; FILE_NOT_FOUND when a
// component is missing; WORKSPACE_PATH_ESCAPE when a link leads outside the
// root; WORKSPACE_FILE_IO for any other failure (a loop of links, a NUL byte,
// no permission).
Result<ResolvedWorkspacePath, WorkspaceFileError> resolve_workspace_file_path(const std::filesystem::path& root,
                                                                              std::string_view text, bool allow_empty);

}  // namespace qm
