#pragma once
// One folder of a run's worktree (an agent run's own, or a team run's
// integration worktree while it waits for review), listed folders first
// without leaving the worktree.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <string>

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

// Each entry as {"absolutePath","isSymbolicLink","kind","name","relativePath"};
// a link is listed as a file and never followed. PATH_UNAVAILABLE when the
// run has no worktree to list.
Result<boost::json::value, CommandError> list_agent_run_directory(Database& database,
                                                                  const AgentRunDirectoryRequest& request);
Result<boost::json::value, CommandError> list_team_run_directory(Database& database,
                                                                 const AgentRunDirectoryRequest& request);

Result<boost::json::value, CommandError> phase_ten_list_team_run_directory(RunReviewServices& services,
                                                                           const AgentRunDirectoryRequest& request);
Result<boost::json::value, CommandError> phase_ten_list_agent_run_directory(RunReviewServices& services,
                                                                            const AgentRunDirectoryRequest& request);

}  // namespace qm
