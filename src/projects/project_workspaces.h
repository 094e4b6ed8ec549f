#pragma once
// Workspaces inside a project: a git worktree of the project's repository on
// a new branch (or a hidden one reopened), or a shared subfolder of the
// project folder.

#include "common/command_error.h"
#include "common/result.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct CreateProjectWorkspaceRequest {
    std::string project_id;
    std::string name;
    std::optional<std::string> kind;
    std::optional<std::string> branch;
    std::vector<TerminalSelection> terminals;
    std::optional<bool> start_workspace;
    std::optional<std::string> permission_mode;
};
BOOST_DESCRIBE_STRUCT(CreateProjectWorkspaceRequest, (),
                      (project_id, name, kind, branch, terminals, start_workspace, permission_mode))

// A branch segment made from any text: ASCII letters lower-cased, digits
// kept, every other character "-", outer "-" removed; "workspace" when
// nothing is left.
std::string branch_slug(std::string_view text);

// The branch of the worktree registered at `folder` in the output of
// `git worktree list --porcelain`; none when there is no such worktree or it
// is detached.
std::optional<std::string> registered_worktree_branch(std::string_view porcelain, const std::filesystem::path& folder);

// The project folder made canonical; GIT_OPERATION_FAILED (project) otherwise.
Result<std::filesystem::path, CommandError> canonical_project_folder(const std::string& project_path);

Result<DesktopSnapshot, CommandError> create_project_workspace(const WorkspaceServices& services,
                                                               const CreateProjectWorkspaceRequest& request,
                                                               DocumentForm form);

}  // namespace qm
