#pragma once
// Publishing a team run's integrated result as a GitHub pull request: the
// branch named after the team and the run, the title and body, the push of
// the integration worktree's HEAD and the pull request through `gh`.

#include "common/command_error.h"
#include "common/result.h"
#include "git/github_cli.h"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Lower-case ASCII letters and digits, every other character "-", runs of
// "-" folded, "-" trimmed from both ends, at most 80 characters.
std::string slugify(std::string_view text);

// "quillmarrow/<slug or team>/<first 8 of the run id>".
std::string team_pull_request_branch(std::string_view team_name, std::string_view run_id);

// The prompt's first line, trimmed and cut to 256 characters; "Quillmarrow
// team run" for an empty prompt. May come out empty.
std::string team_pull_request_title(std::string_view prompt);

std::string team_pull_request_body(std::string_view run_id, std::string_view summary);

// The trimmed "owner/name" when both segments are 1 to 100 bytes of ASCII
// letters, digits, ".", "_" and "-" and the whole is at most 200 bytes.
std::optional<std::string> parse_repository_name(std::string_view text);

// 7 to 64 hexadecimal digits.
bool is_commit_id_text(std::string_view text);

struct TeamPullRequestInput {
    std::string run_id;
    std::string prompt;
    // The plan's summary, or the prompt when the run has no plan.
    std::string summary;
    std::string team_name;
    std::string repository;
    std::filesystem::path worktree;
    std::string base_commit;
};

// Counts the commits past the base, checks the title, pushes HEAD to the
// run's branch on origin and opens the pull request. The title is checked
// before anything is pushed, so a refused request leaves the remote as it was.
Result<GitHubPullRequest, CommandError> publish_team_pull_request(const TeamPullRequestInput& input);

}  // namespace qm
