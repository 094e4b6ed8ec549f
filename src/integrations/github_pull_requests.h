#pragma once
// Opening a pull request for the branch of a workspace and listing the
// repository's pull requests with their review and check state, through
// `gh` in the workspace's folder.

#include "common/command_error.h"
#include "common/result.h"
#include "git/github_cli.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class IntegrationServices;

struct CreatePullRequestRequest {
    std::optional<std::string> base;
    std::string body;
    bool draft = false;
    std::string title;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(CreatePullRequestRequest, (), (base, body, draft, title, workspace_id))

struct WorkspaceRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceRequest, (), (workspace_id))

Result<GitHubPullRequest, CommandError> github_pull_request_create(IntegrationServices& services,
                                                                   const CreatePullRequestRequest& request);
Result<std::vector<GitHubPullRequest>, CommandError> github_pull_requests_list(IntegrationServices& services,
                                                                               const WorkspaceRequest& request);

}  // namespace qm
