/*
 * Runs the gh command line tool to list and create pull requests, and turns its JSON and printed
 * text into GitHubPullRequest records. Listing goes through run_gh_command, which checks the
 * arguments and sorts failures into GitHubCliError values; parse_pull_request_entry then checks
 * each entry. Creation starts gh directly, finds the new address in its output and looks it up
 * through list_pull_requests, building a record by hand when the listing has no match.
 */
#include "git/github_cli.h"

#include "agents/agent_errors.h"
#include "common/ascii.h"
#include "common/json/json_member.h"
#include "common/text_characters.h"
#include "process/discovery_cache.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>

namespace qm {

namespace {

constexpr std::size_t ARGUMENT_LIMIT = 65536;
constexpr std::size_t ARGUMENTS_TOTAL_LIMIT = 1048576;
constexpr std::size_t GH_CAPTURE_LIMIT = 524288;
constexpr std::size_t GH_CREATE_CAPTURE_LIMIT = 262144;
constexpr std::size_t TEXT_CHARACTER_LIMIT = 65536;
constexpr int LIST_TIMEOUT_SECONDS = 30;
constexpr int CREATE_TIMEOUT_SECONDS = 120;
constexpr std::string_view GITHUB_WEB_PREFIX = "https://github.com/";
// The names must match the members that parse_pull_request_entry reads: a field missing here
// raises no error there, but falls back to its default or, for number and url, drops the entry.
const char* const LIST_FIELDS =
    "number,title,state,url,headRefName,baseRefName,isDraft,statusCheckRollup,reviewDecision,mergeStateStatus";

std::string upper_ascii(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Folds the check entries into one word: a failure outranks pending, and pending outranks success.
// A completed "SUCCESS" next to an "IN_PROGRESS" entry without a conclusion gives "pending" and a
// total of 2.
std::string checks_status(const boost::json::value* rollup, std::uint64_t& total)
{
    total = 0;
    if (!rollup || !rollup->is_array() || rollup->get_array().empty())
        return "none";
    const auto& entries = rollup->get_array();
    // Set before the loop, so the early return on a failure still reports the full count.
    total = entries.size();
    bool pending = false;
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            pending = true;
            continue;
        }
        auto conclusion = upper_ascii(string_member_text(entry.get_object(), "conclusion"));
        auto status = upper_ascii(string_member_text(entry.get_object(), "status"));
        if (conclusion == "FAILURE" || conclusion == "CANCELLED" || conclusion == "TIMED_OUT" ||
            conclusion == "ACTION_REQUIRED" || conclusion == "STARTUP_FAILURE")
            return "failure";
        // Success needs both a "COMPLETED" status and a conclusion. Conclusions outside the
        // failure list, such as "SKIPPED", do not hold it back.
        if (status != "COMPLETED" || conclusion.empty())
            pending = true;
    }
    return pending ? "pending" : "success";
}

bool is_pull_request_url(std::string_view url)
{
    return url.size() > GITHUB_WEB_PREFIX.size() && url.starts_with(GITHUB_WEB_PREFIX);
}

// The last pull-request address that `gh pr create` printed, with its number.
std::optional<std::pair<std::string, std::uint64_t>> printed_pull_request(std::string_view output)
{
    // Overwritten by each later match, so the last valid address wins.
    std::optional<std::pair<std::string, std::uint64_t>> found;
    std::size_t at = 0;
    while ((at = output.find(GITHUB_WEB_PREFIX, at)) != std::string_view::npos) {
        auto end = output.find_first_of(" \t\r\n", at);
        auto url = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Moves past the prefix before any continue; otherwise the next find would stop at the
        // same place for ever.
        at += GITHUB_WEB_PREFIX.size();
        auto marker = url.rfind("/pull/");
        if (marker == std::string_view::npos)
            continue;
        auto digits = url.substr(marker + 6);
        // Nothing may follow the number: ".../pull/12" gives 12, while ".../pull/12/files" is
        // passed over. At most 19 digits keeps the value below the 64-bit maximum of
        // 18446744073709551615, so stoull cannot throw for overflow.
        if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        found = std::pair{std::string(url), std::stoull(std::string(digits))};
    }
    return found;
}

}  // namespace

// The fallback replaces a null pointer or a value that is not a string; an empty string stays
// empty. The limit applies to the fallback as well.
std::string clip_text_chars(const boost::json::value* value, std::string_view fallback)
{
    std::string_view text = value && value->is_string() ? std::string_view(value->get_string()) : fallback;
    return first_characters(text, TEXT_CHARACTER_LIMIT);
}

std::optional<std::filesystem::path> resolve_gh_executable()
{
    // Absolute PATH entries only: an empty or relative one would let the
    // folder the application runs in choose the program.
    auto found = find_program_in(process_path_directories(), current_working_directory(), "gh", false);
    if (!found)
        return std::nullopt;
    return std::filesystem::path(*found);
}

// The arguments are checked before any process starts, but after gh is looked up, so a missing gh
// is reported even when the arguments are bad too.
Result<ProcessOutput, GitHubCliError> run_gh_command(const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& working_directory,
                                                     int timeout_seconds, const CancelFlag& cancel,
                                                     const OutputObserver& observer)
{
    auto gh = resolve_gh_executable();
    if (!gh)
        return tl::unexpected(GitHubCliError::cli_missing);
    std::size_t total = 0;
    for (const auto& argument : arguments) {
        total += argument.size();
        // A NUL would end the argument early when it is handed to the system as a C string. The
        // total already includes the current argument, so the one that crosses the limit is
        // refused.
        if (argument.find('\0') != std::string::npos || argument.size() > ARGUMENT_LIMIT ||
            total > ARGUMENTS_TOTAL_LIMIT)
            return tl::unexpected(GitHubCliError::invalid_arguments);
    }
    auto request = process_request_new(working_directory);
    request.timeout = std::chrono::seconds(timeout_seconds);
    request.capture_limit = GH_CAPTURE_LIMIT;
    auto output = run_process(gh->string(), arguments, request, cancel, observer);
    if (output)
        return std::move(*output);
    const auto& failure = output.error();
    // The cancel and timeout flags and the error text are consulted for an unsuccessful run alone;
    // other kinds of failure are answered here.
    if (failure.kind != ProcessFailure::Kind::unsuccessful)
        return tl::unexpected(GitHubCliError::command_failed);
    // Cancelling is tested before the timeout and the error text, so a cancelled run is reported
    // as such whatever else it left behind.
    if (failure.output.cancelled)
        return tl::unexpected(GitHubCliError::cancelled);
    if (failure.output.timed_out)
        return tl::unexpected(GitHubCliError::timed_out);
    auto error = ascii_lower(failure.output.stderr_text);
    if (error.find("not logged") != std::string::npos || error.find("not authenticated") != std::string::npos)
        return tl::unexpected(GitHubCliError::not_authenticated);
    return tl::unexpected(GitHubCliError::command_failed);
}

// Only a non-negative whole number and a GitHub web address are required; without them the entry
// is dropped. Other members that are missing or of the wrong type get defaults.
std::optional<GitHubPullRequest> parse_pull_request_entry(const boost::json::value& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const auto& object = entry.get_object();
    auto* number = object.if_contains("number");
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so an
    // ordinary number such as 42 arrives signed and both kinds must be accepted.
    if (!number || !(number->is_uint64() || (number->is_int64() && number->get_int64() >= 0)))
        return std::nullopt;
    auto url = string_member_text(object, "url");
    if (!is_pull_request_url(url))
        return std::nullopt;
    GitHubPullRequest pr;
    pr.number = number->is_uint64() ? number->get_uint64() : static_cast<std::uint64_t>(number->get_int64());
    pr.title = clip_text_chars(object.if_contains("title"), "Pull request #" + std::to_string(pr.number));
    pr.state = clip_text_chars(object.if_contains("state"), "UNKNOWN");
    pr.url = std::move(url);
    pr.head_ref_name = clip_text_chars(object.if_contains("headRefName"), "");
    pr.base_ref_name = clip_text_chars(object.if_contains("baseRefName"), "");
    auto* draft = object.if_contains("isDraft");
    pr.is_draft = draft && draft->is_bool() && draft->get_bool();
    // An empty decision counts as none, and leaves the field as the new record has it.
    auto decision = string_member_text(object, "reviewDecision");
    if (!decision.empty())
        pr.review_decision = clip_text_chars(object.if_contains("reviewDecision"), "");
    pr.merge_state_status = clip_text_chars(object.if_contains("mergeStateStatus"), "UNKNOWN");
    pr.checks_status = checks_status(object.if_contains("statusCheckRollup"), pr.checks_total);
    return pr;
}

Result<std::vector<GitHubPullRequest>, GitHubCliError> list_pull_requests(const std::filesystem::path& repository)
{
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be examined is also answered
    // as missing.
    if (!std::filesystem::is_directory(repository, ec))
        return tl::unexpected(GitHubCliError::repository_missing);
    auto output = TRY(run_gh_command({"pr", "list", "--limit", "50", "--json", LIST_FIELDS}, repository,
                                     LIST_TIMEOUT_SECONDS, new_cancel_flag()));
    if (output.stdout_text.size() > GH_CAPTURE_LIMIT)
        return tl::unexpected(GitHubCliError::invalid_output);
    boost::system::error_code parse_error;
    auto parsed = boost::json::parse(output.stdout_text, parse_error);
    if (parse_error || !parsed.is_array())
        return tl::unexpected(GitHubCliError::invalid_output);
    std::vector<GitHubPullRequest> pulls;
    // A bad entry is skipped without failing the list, so the result can hold fewer pull requests
    // than gh returned.
    for (const auto& entry : parsed.get_array())
        if (auto pr = parse_pull_request_entry(entry))
            pulls.push_back(std::move(*pr));
    return pulls;
}

// The repository folder is where gh runs and where the listing is read, while repository_name
// tells gh where to create the pull request. Failures of gh are not told apart here, unlike in
// run_gh_command.
Result<GitHubPullRequest, CommandError> create_pull_request(const std::filesystem::path& repository,
                                                            const std::string& repository_name, const std::string& head,
                                                            const std::string& title, const std::string& body)
{
    auto gh = resolve_gh_executable();
    if (!gh)
        return tl::unexpected(AGENT_UNAVAILABLE);
    auto request = process_request_new(repository);
    request.timeout = std::chrono::seconds(CREATE_TIMEOUT_SECONDS);
    request.capture_limit = GH_CREATE_CAPTURE_LIMIT;
    auto created = run_process(gh->string(),
                               {"pr", "create", "--repo", repository_name, "--head", head, "--title", title, "--body",
                                body},
                               request, new_cancel_flag());
    if (!created)
        return tl::unexpected(AGENT_OPERATION_FAILED);

    auto printed = printed_pull_request(created->stdout_text);
    auto listed = list_pull_requests(repository);
    if (listed) {
        // The whole list is searched by address before the branch name is tried, because several
        // pull requests can share a head branch name and only the address identifies the new one.
        for (auto& pr : *listed)
            if (printed && pr.url == printed->first)
                return std::move(pr);
        for (auto& pr : *listed)
            if (pr.head_ref_name == head)
                return std::move(pr);
    }
    // gh said it created the pull request; the listing may lag behind or
    // stop at 50 entries, which does not make the creation a failure.
    if (!printed)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    GitHubPullRequest pr;
    pr.number = printed->second;
    // With a null value, clip_text_chars simply clips its fallback, which gives the caller's title
    // the same limit as a listed one.
    pr.title = clip_text_chars(nullptr, title);
    pr.state = "OPEN";
    pr.url = printed->first;
    pr.head_ref_name = clip_text_chars(nullptr, head);
    pr.merge_state_status = "UNKNOWN";
    pr.checks_status = "none";
    return pr;
}

}  // namespace qm
