#pragma once
// The editor's workspace file commands: read, stat, list, write and the
// one-shot search. They answer with the command error.

#include "common/command_error.h"
#include "common/result.h"
#include "git/git_commands.h"
#include "workspace_files/search_engine.h"
#include "workspace_files/workspace_files.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

class EditorServices;

struct WorkspaceWriteRequest {
    std::string content;
    // Any JSON number; checked and rounded by the command.
    double expected_modified_at = 0;
    std::optional<std::string> expected_revision;
    std::string relative_path;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceWriteRequest, (),
                      (content, expected_modified_at, expected_revision, relative_path, workspace_id))

struct SearchWorkspaceRequest {
    std::optional<std::string> mode;
    std::string query;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(SearchWorkspaceRequest, (), (mode, query, workspace_id))

Result<WorkspaceFileContent, CommandError> read_workspace_file_command(EditorServices& services,
                                                                       const WorkspacePathRequest& request);
// A missing file is not a failure.
Result<WorkspaceFileStat, CommandError> stat_workspace_file_command(EditorServices& services,
                                                                    const WorkspacePathRequest& request);
Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_workspace_directory_command(
    EditorServices& services, const WorkspacePathRequest& request);
Result<WorkspaceFileContent, CommandError> write_workspace_file_command(EditorServices& services,
                                                                        const WorkspaceWriteRequest& request);
// At most 100 hits; a query outside its mode's bounds gives no hits.
Result<std::vector<WorkspaceSearchResult>, CommandError> search_workspace_files(EditorServices& services,
                                                                                const SearchWorkspaceRequest& request);

// The bounds of a trimmed query: content 2 to 200 bytes, files 0 to 200,
// mentions 1 to 200.
bool search_query_fits(std::string_view trimmed_query, WorkspaceSearchMode mode);

}  // namespace qm
