#pragma once
// What the board refresh, the card sync and the board item commands share:
// finding a team, the GitHub project a team follows, the `gh` calls with
// their argument checks, the failure sentences, and the columns that a team
// run's progress implies.

#include "common/command_error.h"
#include "team_planning/team_services.h"
#include "team_runs/team_run_record.h"
#include "teams/team_board.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct GitHubBoardTarget {
    std::string project_id;
    std::string project_owner;
    std::string repository;
    std::string status_field_id;
    std::int64_t project_number = 0;
    std::map<TeamBoardColumn, std::string> status_mapping;
    std::map<TeamBoardColumn, std::string> status_names;
};

enum class GitHubSyncFailure : std::uint8_t {
    missing_cli,
    invalid_argument,
    unsupported_response,
    command_failed,
    timed_out,
    cancelled,
    workspace_unavailable,
    not_signed_in,
};

const char* github_sync_failure_message(GitHubSyncFailure kind);

// The trimmed text is min..max bytes; the whole text holds no NUL and no
// control character other than tab and line breaks.
bool is_valid_bounded_text(std::string_view text, std::size_t max, std::size_t min);

Result<TeamSummary, CommandError> find_team(const TeamServices& services, const std::string& team_id);
bool has_enabled_github_link(const TeamSummary& team);
// INVALID_STATE for a team without an enabled link, a status map that is not
// all five columns with usable option texts, or a project number below 1
// (which `gh` would take for a flag).
Result<GitHubBoardTarget, CommandError> github_board_target(const TeamSummary& team);

Result<void, GitHubSyncFailure> gh_set_project_item_status(const std::filesystem::path& folder,
                                                           const GitHubBoardTarget& target, const std::string& item_id,
                                                           TeamBoardColumn column);
// Every item of the project: the item list is asked for with a growing limit
// until GitHub lists fewer items than asked for, so no item is cut off.
Result<std::vector<TeamBoardItem>, GitHubSyncFailure> fetch_github_project_items(const std::filesystem::path& folder,
                                                                                 const GitHubBoardTarget& target);
Result<void, GitHubSyncFailure> gh_create_label(const std::filesystem::path& folder, const std::string& repository,
                                                const std::string& name, const std::string& color);
struct CreatedIssue {
    std::string url;
    std::int64_t number = 0;
};
Result<CreatedIssue, GitHubSyncFailure> gh_create_issue(const std::filesystem::path& folder,
                                                        const std::string& repository, const std::string& title,
                                                        const std::string& body,
                                                        const std::vector<std::string>& labels);
Result<std::string, GitHubSyncFailure> gh_add_project_item(const std::filesystem::path& folder,
                                                           const GitHubBoardTarget& target, const std::string& url);
// `gh project item-delete`; any failure is a sync failure.
Result<void, GitHubSyncFailure> gh_delete_project_item(const std::filesystem::path& folder,
                                                       const GitHubBoardTarget& target, const std::string& item_id);

TeamBoardColumn team_run_board_column(TeamRunStatus status);
TeamBoardColumn work_item_board_column(TeamWorkItemStatus status);
// The work item id of a "<!-- quillmarrow-run:…;work-item:… -->" marker.
std::optional<std::string> parse_work_item_marker(std::string_view body);

inline constexpr std::size_t MAX_BOARD_ITEMS = 2000;
inline constexpr std::size_t MAX_ISSUE_TITLE_BYTES = 256;

}  // namespace qm
