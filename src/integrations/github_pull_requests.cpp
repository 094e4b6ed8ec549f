/*
 * Opens a pull request with `gh` and finds its record in the list read afterwards, or returns that
 * list as it is. Both functions first resolve the workspace id to the folder in which `gh` runs.
 * Failures come back as errors under one common heading, and no state is kept between calls.
 */
#include "integrations/github_pull_requests.h"

#include "common/log.h"
#include "common/text.h"
#include "integrations/github_addresses.h"
#include "integrations/integration_services.h"
#include "workspaces/workspace_listings.h"

namespace qm {

namespace {

constexpr int CREATE_SECONDS = 120;
// The limits count bytes, so a title with accented letters reaches its limit with fewer
// characters.
constexpr std::size_t TITLE_LIMIT = 256;
constexpr std::size_t BODY_LIMIT = 65536;
constexpr std::size_t BASE_LIMIT = 256;

tl::unexpected<CommandError> pull_request_failed(std::string_view what)
{
    return integration_failure("GitHub pull request", what);
}

// A NUL would cut a command-line argument short, so text that holds one is refused.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<GitHubPullRequest, CommandError> github_pull_request_create(IntegrationServices& services,
                                                                   const CreatePullRequestRequest& request)
{
    auto workspace = TRY(resolve_integration_workspace(services.database(), request.workspace_id));
    if (!is_existing_directory(workspace.path))
        return pull_request_failed("the workspace folder is missing");
    // All input is checked before `gh` runs, so a refused request opens nothing. An empty body is
    // allowed, but a base that is given must not be empty.
    if (trim(request.title).empty() || request.title.size() > TITLE_LIMIT || has_nul(request.title) ||
        request.body.size() > BODY_LIMIT || has_nul(request.body) ||
        (request.base && (request.base->empty() || request.base->size() > BASE_LIMIT || has_nul(*request.base))))
        return pull_request_failed("the title, body or base is not usable");
    // Each value is an argument of its own, so spaces and quotes in the title or body need no
    // escaping.
    std::vector<std::string> arguments{"pr", "create", "--title", request.title, "--body", request.body};
    if (request.base) {
        arguments.push_back("--base");
        arguments.push_back(*request.base);
    }
    if (request.draft)
        arguments.push_back("--draft");
    auto created = run_gh_command(arguments, workspace.path, CREATE_SECONDS, new_cancel_flag());
    if (!created)
        return pull_request_failed("gh could not create the pull request");
    // The command prints an address, not a full record, so the record is looked up in the list. An
    // error from here on does not mean that no pull request was opened.
    auto address = first_github_url(created->stdout_text);
    auto listed = view_pull_request(workspace.path);
    if (!listed)
        return pull_request_failed("the pull requests could not be listed");
    // The title serves when no address could be read from the output or none in the list equals
    // it.
    for (const auto& pr : *listed)
        if ((address && pr.url == *address) || pr.title == request.title)
            return pr;
    return pull_request_failed("the new pull request is not in the list");
}

Result<std::vector<GitHubPullRequest>, CommandError> github_pull_requests_list(IntegrationServices& services,
                                                                               const WorkspaceRequest& request)
{
    auto workspace = TRY(resolve_integration_workspace(services.database(), request.workspace_id));
    auto listed = view_pull_request(workspace.path);
    if (!listed)
        return pull_request_failed("the pull requests could not be listed");
    return *std::move(listed);
}

}  // namespace qm
