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

// A pull request as the commands reply it.
struct PullRequestRow {
    std::string base_ref_name;
    std::string checks_status;
    std::uint64_t checks_total = 0;
    std::string head_ref_name;
    bool is_draft = false;
    std::string merge_state_status;
    std::uint64_t number = 0;
    std::optional<std::string> review_decision;
    std::string state;
    std::string title;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(PullRequestRow, (),
                      (base_ref_name, checks_status, checks_total, head_ref_name, is_draft, merge_state_status, number,
                       review_decision, state, title, url))

PullRequestRow pull_request_row(const GitHubPullRequest& pull_request);

Result<PullRequestRow, CommandError> phase_eight_github_pull_request_create(IntegrationServices& services,
                                                                            const CreatePullRequestRequest& request);
Result<std::vector<PullRequestRow>, CommandError> phase_eight_github_pull_requests_list(
    IntegrationServices& services, const WorkspaceRequest& request);

}  // namespace qm
