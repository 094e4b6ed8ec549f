/*
 * Turns the worktree of a team run into a GitHub pull request. The publishing function first
 * derives the branch name and checks the repository name, the number of new commits and the title,
 * none of which changes the remote; then it pushes, and only after a good push asks for the pull
 * request. The text helpers keep no state, so the same run and team name give the same branch on a
 * repeated call.
 */
#include "team_runs/team_run_pull_request.h"

#include "agents/agent_errors.h"
#include "common/ascii.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "git/git.h"
#include "process/process.h"
#include "run_review/run_context.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace qm {

namespace {

bool is_segment_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool valid_segment(std::string_view segment)
{
    // The length is tested in bytes, which equal characters here because anything outside ASCII is
    // refused below.
    if (segment.empty() || segment.size() > 100)
        return false;
    for (char c : segment)
        if (!is_segment_char(c))
            return false;
    return true;
}

}  // namespace

std::string slugify(std::string_view text)
{
    std::string mapped;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Reading whole code points makes a multi-byte character count as one separator. "Équipe
        // Nº1" maps to "-quipe-n-1", and the trim below leaves "quipe-n-1".
        auto code_point = next_code_point(text, pos);
        if (code_point >= '0' && code_point <= '9')
            mapped += static_cast<char>(code_point);
        else if ((code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z'))
            mapped += ascii_lower(static_cast<char>(code_point));
        else if (mapped.empty() || mapped.back() != '-')
            mapped += '-';
    }
    auto first = mapped.find_first_not_of('-');
    // Text without a single ASCII letter or digit ends here as an empty slug, which callers have
    // to handle.
    if (first == std::string::npos)
        return {};
    auto last = mapped.find_last_not_of('-');
    auto slug = mapped.substr(first, last - first + 1);
    // Everything in the slug is ASCII by now, so cutting by bytes cannot split a character.
    if (slug.size() > 80)
        slug.resize(80);
    return slug;
}

std::string team_pull_request_branch(std::string_view team_name, std::string_view run_id)
{
    auto slug = slugify(team_name);
    // An empty slug would put two slashes in a row into the branch name, which git does not accept
    // as a ref.
    if (slug.empty())
        slug = "team";
    // The id part keeps runs of one team on separate branches; an id shorter than 8 characters is
    // used whole.
    return "quillmarrow/" + slug + "/" + std::string(run_id.substr(0, 8));
}

std::string team_pull_request_title(std::string_view prompt)
{
    std::string_view line = prompt.substr(0, prompt.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The test looks at the whole prompt, not at its first line: a prompt that starts with a line
    // break gives an empty title, and publishing refuses that.
    if (prompt.empty())
        line = "Quillmarrow team run";
    return first_characters(trim(line), 256);
}

std::string team_pull_request_body(std::string_view run_id, std::string_view summary)
{
    // The closing HTML comment carries the run id in the body's source without showing in the
    // rendered Markdown.
    return "Quillmarrow team run `" + std::string(run_id) + "`.\n\n" + std::string(summary) +
           "\n\n<!-- quillmarrow-run:" + std::string(run_id) + " -->";
}

std::optional<std::string> parse_repository_name(std::string_view text)
{
    auto trimmed = trim(text);
    // This limit matters only when both segments are at their longest: 100 + 1 + 100 is 201 bytes,
    // one too many.
    if (trimmed.size() > 200)
        return std::nullopt;
    auto slash = trimmed.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    // The split is at the first slash, so "a/b/c" gives the name "b/c", which is refused because a
    // slash is no segment character.
    auto owner = trimmed.substr(0, slash);
    auto name = trimmed.substr(slash + 1);
    if (!valid_segment(owner) || !valid_segment(name))
        return std::nullopt;
    return std::string(trimmed);
}

bool is_commit_id_text(std::string_view text)
{
    if (text.size() < 7 || text.size() > 64)
        return false;
    for (char c : text)
        if (hex_digit_value(c) < 0)
            return false;
    return true;
}

Result<GitHubPullRequest, CommandError> publish_team_pull_request(const TeamPullRequestInput& input)
{
    auto branch = team_pull_request_branch(input.team_name, input.run_id);
    auto repository = parse_repository_name(input.repository);
    if (!repository)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    GitOptions count_options;
    count_options.timeout_seconds = 15;
    count_options.capture_limit = 32'768;
    // The range counts commits reachable from HEAD but not from the base, that is, what the run
    // has added.
    std::vector<std::string> count_arguments{"rev-list", "--count", input.base_commit + "..HEAD"};
    auto counted = run_git_process(input.worktree, count_arguments, count_options, new_cancel_flag());
    if (!counted) {
        qm::log::warnf("pull request of team run {}: commits could not be counted: {}", input.run_id,
                       git_failure_text(input.worktree, count_arguments, counted.error()));
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    auto count_text = trim(counted->stdout_text);
    std::uint64_t count = 0;
    auto [end, error] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    // The whole trimmed output has to be one number; trailing text, an overflow or a count of 0
    // all end as an invalid state, before anything is pushed.
    if (count_text.empty() || error != std::errc() || end != count_text.data() + count_text.size() || count == 0)
        return tl::unexpected(AGENT_INVALID_STATE);

    // The title is settled before the push: a request that is refused for
    // its title must not leave a branch behind on the remote.
    auto title = team_pull_request_title(input.prompt);
    if (title.empty())
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    GitOptions push_options;
    push_options.timeout_seconds = 120;
    push_options.capture_limit = 131'072;
    push_options.cut_off_fails = false;
    // The full ref on the right lets the push create the remote branch whatever the local branch
    // is called, even from a detached HEAD. Without a force option, git refuses to overwrite
    // commits that HEAD does not contain.
    std::vector<std::string> push_arguments{"push", "--set-upstream", "origin", "HEAD:refs/heads/" + branch};
    auto pushed = run_git_process(input.worktree, push_arguments, push_options, new_cancel_flag());
    if (!pushed) {
        qm::log::warnf("pull request of team run {}: push failed: {}", input.run_id,
                       git_failure_text(input.worktree, push_arguments, pushed.error()));
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    return create_pull_request(input.worktree, *repository, branch, title,
                               team_pull_request_body(input.run_id, input.summary));
}

}  // namespace qm
