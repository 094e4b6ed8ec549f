#pragma once
// Projects: folders or git repositories that group workspaces. Looking a
// project up, and the bodies of the commands that create, remove, rename and
// reorder projects; each answers with the desktop snapshot.

#include "common/command_error.h"
#include "common/result.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "storage/storage_error.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_services.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

struct CreateProjectRequest {
    std::optional<std::string> kind;
    std::optional<bool> create_initial_commit;
    bool initialize_git = false;
    std::string name;
    std::string path;
};
BOOST_DESCRIBE_STRUCT(CreateProjectRequest, (), (kind, create_initial_commit, initialize_git, name, path))

struct ProjectIdRequest {
    std::string project_id;
};
BOOST_DESCRIBE_STRUCT(ProjectIdRequest, (), (project_id))

struct RenameProjectRequest {
    std::string name;
    std::string project_id;
};
BOOST_DESCRIBE_STRUCT(RenameProjectRequest, (), (name, project_id))

struct ReorderProjectsRequest {
    std::vector<std::string> project_ids;
};
BOOST_DESCRIBE_STRUCT(ReorderProjectsRequest, (), (project_ids))

// The project of `id` (compared exactly); none when there is no such row.
Result<std::optional<ProjectSummary>, StorageError> load_project(Database& database, std::string_view id);
// INVALID_ARGUMENT unless `id` parses as a UUID; PROJECT_NOT_FOUND when no
// project has exactly that text.
Result<ProjectSummary, CommandError> require_project(Database& database, std::string_view id);

// Trimmed to 1 to 80 characters; the folder made canonical; a "git" project
// inside a repository (or one initialised on request, with an empty first
// commit on request); one project per folder.
Result<DesktopSnapshot, CommandError> create_project(const WorkspaceServices& services,
                                                     const CreateProjectRequest& request, DocumentForm form);
// Closes the terminals of the project's visible workspaces, then deletes the
// project and hides those workspaces (and deletes their transcripts) in one
// transaction, all under the workspace runtime lock.
Result<DesktopSnapshot, CommandError> remove_project(const WorkspaceServices& services, const ProjectIdRequest& request,
                                                     DocumentForm form);
// Trimmed to 1 to 80 bytes.
Result<DesktopSnapshot, CommandError> rename_project(const WorkspaceServices& services,
                                                     const RenameProjectRequest& request, DocumentForm form);
// The request must name exactly the stored projects; stored as `project_order`.
Result<DesktopSnapshot, CommandError> reorder_projects(const WorkspaceServices& services,
                                                       const ReorderProjectsRequest& request, DocumentForm form);

}  // namespace qm
