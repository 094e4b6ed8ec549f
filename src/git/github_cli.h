#pragma once
// GitHub through its command-line program `gh`: finding it, running it with
// the process runner's mechanics, listing and creating pull requests.

#include "common/command_error.h"
#include "common/result.h"
#include "process/process.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class GitHubCliError {
    cli_missing,
    invalid_arguments,
    invalid_output,
    command_failed,
    timed_out,
    cancelled,
    repository_missing,
    not_authenticated,
};

struct GitHubPullRequest {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
    std::string url;
    std::string head_ref_name;
    std::string base_ref_name;
    bool is_draft = false;
    std::optional<std::string> review_decision;
    std::string merge_state_status;
    // "success", "failure", "pending" or "none".
    std::string checks_status;
    std::uint64_t checks_total = 0;
};
// Members in the order of the pull request's JSON form.
BOOST_DESCRIBE_STRUCT(GitHubPullRequest, (),
                      (base_ref_name, checks_status, checks_total, head_ref_name, is_draft, merge_state_status, number,
                       review_decision, state, title, url))

// The first regular file named "gh" in a directory of PATH.
std::optional<std::filesystem::path> resolve_gh_executable();

Result<ProcessOutput, GitHubCliError> run_gh_command(const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& working_directory,
                                                     int timeout_seconds, const CancelFlag& cancel,
                                                     const OutputObserver& observer = nullptr);

// Up to 50 pull requests of the repository, malformed entries left out.
Result<std::vector<GitHubPullRequest>, GitHubCliError> list_pull_requests(const std::filesystem::path& repository);

// The name other subsystems know the listing by.
inline Result<std::vector<GitHubPullRequest>, GitHubCliError> view_pull_request(const std::filesystem::path& folder)
{
    return list_pull_requests(folder);
}

// Opens a pull request for `head` and returns it as GitHub lists it; when
// the listing does not show it, the record is made from the address that
// `gh pr create` printed.
Result<GitHubPullRequest, CommandError> create_pull_request(const std::filesystem::path& repository,
                                                            const std::string& repository_name, const std::string& head,
                                                            const std::string& title, const std::string& body);

std::optional<GitHubPullRequest> parse_pull_request_entry(const boost::json::value& entry);

// The value's text when it is a JSON string, else the fallback; at most the
// first 65,536 characters either way.
std::string clip_text_chars(const boost::json::value* value, std::string_view fallback);

}  // namespace qm
