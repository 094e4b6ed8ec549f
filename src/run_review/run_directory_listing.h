#pragma once
// One folder of a run's worktree (an agent run's own, or a team run's
// integration worktree while it waits for review), listed folders first
// without leaving the worktree.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "workspace_files/workspace_files.h"

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

namespace qm {

class Database;
class RunReviewServices;

struct AgentRunDirectoryRequest {
    std::string relative_path;
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(AgentRunDirectoryRequest, (), (relative_path, run_id))

template <>
struct RecordTraits<AgentRunDirectoryRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// Each entry as the workspace's own listing gives it; a link is listed as a
// file and never followed. PATH_UNAVAILABLE when the
// run has no worktree to list.
Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_agent_run_directory(
    Database& database, const AgentRunDirectoryRequest& request);
Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_team_run_directory(
    Database& database, const AgentRunDirectoryRequest& request);

Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_team_run_directory_command(
    RunReviewServices& services, const AgentRunDirectoryRequest& request);
Result<std::vector<WorkspaceDirectoryEntry>, CommandError> list_agent_run_directory_command(
    RunReviewServices& services, const AgentRunDirectoryRequest& request);

}  // namespace qm
