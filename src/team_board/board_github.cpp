/*
 * Runs the `gh` command line tool to read and change the GitHub project behind a team board, and
 * turns its failures, team run states and issue markers into the board's own terms. A caller finds
 * the team, makes a GitHubBoardTarget from its stored link, and passes that with a workspace
 * folder to the calls that edit, list, add or delete items. Those calls check the folder and their
 * arguments before run_gh starts a process, and check the output before they return anything from
 * it. No state is kept between calls, so each one can be made on its own.
 */
#include "team_board/board_github.h"

#include "agents/agent_errors.h"
#include "common/text.h"
#include "common/uuid.h"
#include "git/github_cli.h"
#include "integrations/github_project_items.h"
#include "storage/storage_error.h"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

// Used for the short edits: setting a status, creating a label and deleting an item. Listing
// items, creating an issue and adding an item get the longer limit below.
constexpr int STATUS_EDIT_SECONDS = 30;
constexpr int LONG_CALL_SECONDS = 120;
// fetch_github_project_items doubles this until the list is complete, so the limits asked for are
// 200, 400, 800, 1600 and at last 2001.
constexpr std::size_t FIRST_PAGE_LIMIT = 200;
// Applied to the item list, whose output grows with the project; a larger answer is refused before
// it is parsed.
constexpr std::size_t MAX_GH_OUTPUT_BYTES = 524'288;
constexpr std::size_t MAX_ITEM_ID_BYTES = 200;

bool folder_exists(const std::filesystem::path& folder)
{
    // The overload with an error code does not throw: a path that cannot be examined counts as no
    // folder.
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}

GitHubSyncFailure sync_failure(GitHubCliError error)
{
    switch (error) {
    case GitHubCliError::cli_missing: return GitHubSyncFailure::missing_cli;
    case GitHubCliError::invalid_arguments: return GitHubSyncFailure::invalid_argument;
    case GitHubCliError::invalid_output: return GitHubSyncFailure::unsupported_response;
    case GitHubCliError::timed_out: return GitHubSyncFailure::timed_out;
    case GitHubCliError::cancelled: return GitHubSyncFailure::cancelled;
    case GitHubCliError::not_authenticated: return GitHubSyncFailure::not_signed_in;
    // Errors without a case of their own end here, and so does an error added later until it gets
    // a case. They share the general sentence that asks the user to check access and try again.
    default: return GitHubSyncFailure::command_failed;
    }
}

Result<ProcessOutput, GitHubSyncFailure> run_gh(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& folder, int seconds)
{
    // The flag is made here and not handed back, so a caller of run_gh has no means to cancel the
    // call; the seconds it passes are what bounds the wait.
    auto output = run_gh_command(arguments, folder, seconds, new_cancel_flag());
    if (!output)
        return tl::unexpected(sync_failure(output.error()));
    return std::move(*output);
}

bool is_item_id(std::string_view id)
{
    // A process argument ends at its first NUL, so an id that holds one would reach `gh`
    // shortened, as a different id from the one checked here.
    return !id.empty() && id.size() <= MAX_ITEM_ID_BYTES && id.find('\0') == std::string_view::npos;
}

// A label never starts with "-", so `gh` cannot read it as a flag.
bool is_label_name(std::string_view name)
{
    if (name.empty() || name.size() > 80 || name.front() == '-')
        return false;
    // No comma passes, which gh_create_issue relies on when it joins labels with commas. The cast
    // is needed because isalnum is undefined for negative values, which bytes above 0x7F have
    // where char is signed.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
    });
}

bool is_label_color(std::string_view color)
{
    // The digits come without a leading "#": "d73a4a" passes, while "#d73a4a" has seven characters
    // and is refused.
    return color.size() == 6 &&
           std::all_of(color.begin(), color.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An https address on github.com without user, password, query or
// fragment whose path is /owner/name/issues/<number ≥ 1>; the number.
std::optional<std::int64_t> issue_number_of(std::string_view text)
{
    auto url = boost::urls::parse_absolute_uri(text);
    // The host is compared as a whole, so a longer name that only begins or ends with github.com
    // fails. A written port is refused even when it is the usual one.
    if (!url || url->scheme() != "https" || url->host() != "github.com" || url->has_userinfo() || url->has_query() ||
        url->has_fragment() || url->has_port())
        return std::nullopt;
    std::vector<std::string> segments;
    for (auto segment : url->segments())
        segments.emplace_back(segment);
    // The path /owner/name/issues/12 gives four segments; a slash at its end adds an empty fifth
    // and is refused. At most 18 digits keep the value below 10^18, so stoll below can neither
    // overflow nor throw.
    if (segments.size() != 4 || segments[2] != "issues" || segments[3].empty() || segments[3].size() > 18 ||
        !std::all_of(segments[3].begin(), segments[3].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto number = std::stoll(segments[3]);
    // Digits alone still allow "0", which is no issue. Leading zeros are accepted: "007" gives 7.
    if (number < 1)
        return std::nullopt;
    return number;
}

// Turns stored text keys into columns, all or nothing: one unknown key or unusable value refuses
// the whole map, so a target never carries a partial one.
Result<std::map<TeamBoardColumn, std::string>, CommandError> read_board_status_map(
    const std::map<std::string, std::string>& stored)
{
    std::map<TeamBoardColumn, std::string> map;
    for (const auto& [key, value] : stored) {
        auto column = parse_board_column(key);
        if (!column || value.empty() || value.size() > 200 || value.find('\0') != std::string::npos)
            return tl::unexpected(AGENT_INVALID_STATE);
        map[*column] = value;
    }
    // Counts the columns found, not the stored entries: two keys that parse to the same column
    // fill one place, and the column left without a text shows up here as a missing one.
    if (map.size() != ALL_BOARD_COLUMNS.size())
        return tl::unexpected(AGENT_INVALID_STATE);
    return map;
}

}  // namespace

// The sentences are literals, so the pointer stays valid and nobody frees it. push_board_move
// stores the sentence as the board's sync error, so it must make sense to a user.
const char* github_sync_failure_message(GitHubSyncFailure kind)
{
    switch (kind) {
    case GitHubSyncFailure::missing_cli: return "Install GitHub CLI to synchronize this team board.";
    case GitHubSyncFailure::unsupported_response: return "GitHub returned an unsupported Project response.";
    case GitHubSyncFailure::timed_out: return "GitHub Project synchronization timed out. Try again.";
    case GitHubSyncFailure::cancelled: return "GitHub Project synchronization was cancelled.";
    case GitHubSyncFailure::workspace_unavailable:
        return "The team workspace is unavailable for GitHub synchronization.";
    case GitHubSyncFailure::not_signed_in: return "Sign in to GitHub CLI to synchronize this team board.";
    case GitHubSyncFailure::invalid_argument:
    case GitHubSyncFailure::command_failed:
        return "GitHub Project synchronization could not be completed. Check Projects access and try again.";
    }
    // Every enumerator has a case above; this line serves a value outside the enumeration and
    // keeps the function from ending without a result.
    return "GitHub Project synchronization could not be completed. Check Projects access and try again.";
}

// Note the order of the limits: max comes before min, and swapping them still compiles. Spaces
// around the text do not count, so "  ab  " fits a max of 2.
bool is_valid_bounded_text(std::string_view text, std::size_t max, std::size_t min)
{
    auto size = trim(text).size();
    if (size < min || size > max)
        return false;
    // Bytes from 0x80 up pass, so UTF-8 text is accepted, but its encoding is not checked here.
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
    });
}

Result<TeamSummary, CommandError> find_team(const TeamServices& services, const std::string& team_id)
{
    // Tells a malformed id apart from an unknown one, and does so before the database is read.
    if (!parse_uuid(team_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto teams = list_teams(services.database());
    if (!teams)
        return tl::unexpected(command_error_from_storage_error(teams.error()));
    for (auto& team : *teams)
        if (team.id == team_id)
            return std::move(team);
    return tl::unexpected(AGENT_NOT_FOUND);
}

bool has_enabled_github_link(const TeamSummary& team) { return team.github && team.github->enabled; }

Result<GitHubBoardTarget, CommandError> github_board_target(const TeamSummary& team)
{
    // Must come before the link is dereferenced below, since a team without a link has nothing
    // there.
    if (!has_enabled_github_link(team))
        return tl::unexpected(AGENT_INVALID_STATE);
    const auto& link = *team.github;
    if (link.project_number < 1)
        return tl::unexpected(AGENT_INVALID_STATE);
    GitHubBoardTarget target;
    target.project_id = link.project_id;
    target.project_owner = link.project_owner;
    target.repository = link.repository;
    target.status_field_id = link.status_field_id;
    target.project_number = link.project_number;
    // The two maps serve opposite directions: status_mapping holds the option ids that
    // gh_set_project_item_status writes, status_names the texts by which
    // fetch_github_project_items recognizes a column. Either one incomplete means no target at
    // all.
    target.status_mapping = TRY(read_board_status_map(link.status_mapping));
    target.status_names = TRY(read_board_status_map(link.status_names));
    return target;
}

Result<void, GitHubSyncFailure> gh_set_project_item_status(const std::filesystem::path& folder,
                                                           const GitHubBoardTarget& target, const std::string& item_id,
                                                           TeamBoardColumn column)
{
    if (!folder_exists(folder))
        return tl::unexpected(GitHubSyncFailure::workspace_unavailable);
    // A target from github_board_target has an option for each column; the lookup also covers a
    // target filled in some other way.
    auto option = target.status_mapping.find(column);
    if (option == target.status_mapping.end() || !is_item_id(item_id))
        return tl::unexpected(GitHubSyncFailure::invalid_argument);
    // This call names the project by its id, while listing, adding and deleting name it by number
    // and owner, so a target needs all three.
    TRY(run_gh({"project", "item-edit", "--id", item_id, "--project-id", target.project_id, "--field-id",
                target.status_field_id, "--single-select-option-id", option->second},
               folder, STATUS_EDIT_SECONDS));
    return {};
}

Result<std::vector<TeamBoardItem>, GitHubSyncFailure> fetch_github_project_items(const std::filesystem::path& folder,
                                                                                 const GitHubBoardTarget& target)
{
    if (!folder_exists(folder))
        return tl::unexpected(GitHubSyncFailure::workspace_unavailable);
    std::map<std::string, std::string> names;
    for (const auto& [column, name] : target.status_names)
        names[board_column_text(column)] = name;
    // One more than a board may hold is the last limit asked for: a project
    // that still fills it is refused rather than cut.
    for (std::size_t limit = FIRST_PAGE_LIMIT;; limit = std::min(limit * 2, MAX_BOARD_ITEMS + 1)) {
        // Each round asks for the whole list again from the start, not for the next part. The time
        // limit holds per call, so the largest projects can take five calls of up to 120 seconds
        // each.
        auto output = TRY(run_gh({"project", "item-list", std::to_string(target.project_number), "--owner",
                                  target.project_owner, "--limit", std::to_string(limit), "--format", "json"},
                                 folder, LONG_CALL_SECONDS));
        if (output.truncated || output.stdout_text.size() > MAX_GH_OUTPUT_BYTES)
            return tl::unexpected(GitHubSyncFailure::unsupported_response);
        boost::system::error_code error;
        auto parsed = boost::json::parse(output.stdout_text, error);
        if (error)
            return tl::unexpected(GitHubSyncFailure::unsupported_response);
        // Two shapes are accepted: a bare array, or an object with an array under "items". For
        // anything else the pointer ends up null and the answer is refused below.
        const boost::json::array* items = parsed.if_array();
        if (const auto* object = parsed.if_object())
            if (const auto* listed = object->if_contains("items"))
                items = listed->if_array();
        if (!items || items->size() > limit)
            return tl::unexpected(GitHubSyncFailure::unsupported_response);
        // A full answer cannot be told from a cut one. With exactly 200 items the first call is
        // full, and the second, 200 of 400, proves the list complete.
        if (items->size() == limit) {
            // At 2001 the limit no longer grows; without this exit the loop would repeat the same
            // call for as long as the project stays that large.
            if (limit > MAX_BOARD_ITEMS)
                return tl::unexpected(GitHubSyncFailure::unsupported_response);
            continue;
        }
        // Items that give no card are left out, so there may be fewer cards than items. The test
        // for a full answer must therefore count items, not cards.
        std::vector<TeamBoardItem> cards;
        for (const auto& item : *items)
            if (auto card = parse_github_project_item(names, item))
                cards.push_back(std::move(*card));
        return cards;
    }
}

Result<void, GitHubSyncFailure> gh_create_label(const std::filesystem::path& folder, const std::string& repository,
                                                const std::string& name, const std::string& color)
{
    if (!folder_exists(folder))
        return tl::unexpected(GitHubSyncFailure::workspace_unavailable);
    auto repo = parse_github_repository(repository);
    if (!repo || !is_label_name(name) || !is_label_color(color))
        return tl::unexpected(GitHubSyncFailure::invalid_argument);
    // With --force `gh` updates a label that already exists instead of failing, so this call can
    // be repeated.
    TRY(run_gh({"label", "create", name, "--repo", *repo, "--color", color, "--force"}, folder, STATUS_EDIT_SECONDS));
    return {};
}

Result<CreatedIssue, GitHubSyncFailure> gh_create_issue(const std::filesystem::path& folder,
                                                        const std::string& repository, const std::string& title,
                                                        const std::string& body, const std::vector<std::string>& labels)
{
    if (!folder_exists(folder))
        return tl::unexpected(GitHubSyncFailure::workspace_unavailable);
    auto repo = parse_github_repository(repository);
    // The title's length is taken untrimmed, yet it must hold more than white space. The body may
    // be empty, and so may the list of labels.
    if (!repo || title.size() > MAX_ISSUE_TITLE_BYTES || trim(title).empty() || title.find('\0') != std::string::npos ||
        body.size() > 65'536 || body.find('\0') != std::string::npos ||
        !std::all_of(labels.begin(), labels.end(), is_label_name))
        return tl::unexpected(GitHubSyncFailure::invalid_argument);
    std::vector<std::string> arguments{"issue", "create", "--repo", *repo, "--title", title, "--body", body};
    std::string joined;
    for (const auto& label : labels)
        joined += (joined.empty() ? "" : ",") + label;
    // The labels travel as one argument: "bug" and "area:ui" become "bug,area:ui". With no labels
    // the flag is left out rather than given an empty value.
    if (!joined.empty()) {
        arguments.push_back("--label");
        arguments.push_back(joined);
    }
    auto output = TRY(run_gh(arguments, folder, LONG_CALL_SECONDS));
    auto url = first_github_url(output.stdout_text);
    auto number = url ? issue_number_of(*url) : std::nullopt;
    // By now `gh` has reported success, so this failure does not mean that no issue was made; a
    // caller that simply tries again may create a second one.
    if (!number)
        return tl::unexpected(GitHubSyncFailure::unsupported_response);
    return CreatedIssue{*url, *number};
}

Result<std::string, GitHubSyncFailure> gh_add_project_item(const std::filesystem::path& folder,
                                                           const GitHubBoardTarget& target, const std::string& url)
{
    if (!folder_exists(folder))
        return tl::unexpected(GitHubSyncFailure::workspace_unavailable);
    // Besides the form of the address, this ensures that the argument begins with "https" and
    // cannot be taken for a flag.
    if (!issue_number_of(url))
        return tl::unexpected(GitHubSyncFailure::invalid_argument);
    auto output = TRY(run_gh({"project", "item-add", std::to_string(target.project_number), "--owner",
                              target.project_owner, "--url", url, "--format", "json"},
                             folder, LONG_CALL_SECONDS));
    boost::system::error_code error;
    auto parsed = boost::json::parse(output.stdout_text, error);
    auto id = error ? std::nullopt : json_id_field(parsed);
    // The same test guards the status and delete calls, so an id returned from here is accepted by
    // both.
    if (!id || !is_item_id(*id))
        return tl::unexpected(GitHubSyncFailure::unsupported_response);
    return std::move(*id);
}

Result<void, GitHubSyncFailure> gh_delete_project_item(const std::filesystem::path& folder,
                                                       const GitHubBoardTarget& target, const std::string& item_id)
{
    if (!folder_exists(folder))
        return tl::unexpected(GitHubSyncFailure::workspace_unavailable);
    if (!is_item_id(item_id))
        return tl::unexpected(GitHubSyncFailure::invalid_argument);
    TRY(run_gh({"project", "item-delete", std::to_string(target.project_number), "--owner", target.project_owner,
                "--id", item_id},
               folder, STATUS_EDIT_SECONDS));
    return {};
}

TeamBoardColumn team_run_board_column(TeamRunStatus status)
{
    switch (status) {
    case TeamRunStatus::awaiting_review:
    case TeamRunStatus::ready_to_apply:
    case TeamRunStatus::completed: return TeamBoardColumn::review;
    // This includes failed runs, whose cards stay in progress. No run status leads to done, so
    // finishing a run never makes its card dismissible by itself.
    default: return TeamBoardColumn::in_progress;
    }
}

TeamBoardColumn work_item_board_column(TeamWorkItemStatus status)
{
    switch (status) {
    case TeamWorkItemStatus::queued: return TeamBoardColumn::ready;
    case TeamWorkItemStatus::completed: return TeamBoardColumn::review;
    // Only a queued item is ready and only a completed one is up for review; the other states,
    // whatever their outcome, count as in progress.
    default: return TeamBoardColumn::in_progress;
    }
}

std::optional<std::string> parse_work_item_marker(std::string_view body)
{
    auto marker = body.find("<!-- quillmarrow-run:");
    if (marker == std::string_view::npos)
        return std::nullopt;
    constexpr std::string_view WORK_ITEM = ";work-item:";
    // The search starts at the marker, so the same words earlier in the body are ignored.
    auto found = body.find(WORK_ITEM, marker);
    if (found == std::string_view::npos)
        return std::nullopt;
    auto rest = body.substr(found + WORK_ITEM.size());
    std::size_t end = 0;
    while (end < rest.size()) {
        auto start = end;
        char32_t c = next_code_point(rest, end);
        // next_code_point has already moved end past the delimiter, so end is set back to keep it
        // out of the id. From "<!-- quillmarrow-run:r1;work-item:w7 -->" the space after w7 ends
        // the id and the result is "w7".
        if (c == '>' || is_white_space(c)) {
            end = start;
            auto id = rest.substr(0, end);
            if (id.empty())
                return std::nullopt;
            return std::string(id);
        }
    }
    // The text ended before any delimiter, so the id may be cut short and is not returned.
    return std::nullopt;
}

}  // namespace qm
