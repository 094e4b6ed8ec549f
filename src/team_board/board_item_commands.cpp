/*
 * Carries out what a user does with a card on a team board: move it, start a team run from it, or
 * dismiss it. Each command loads the team and its board, checks the card against that copy, writes
 * to the database, and answers with a fresh snapshot of the workspace. Moving and starting store
 * the new column locally first and then push it to GitHub, where a failed delivery is queued;
 * dismissing goes the other way and deletes on GitHub first. The loaded board is not updated by
 * these writes, so it must not be read as the current state after them.
 */
#include "team_board/board_item_commands.h"

#include "common/text.h"
#include "common/time.h"
#include "runs/run_frame.h"
#include "storage/database.h"
#include "storage/storage_error.h"
#include "team_board/board_github.h"
#include "team_planning/team_planning.h"
#include "team_run_store/team_run_store.h"

#include "agents/agent_errors.h"
#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm {

namespace {

constexpr const char* BOARD_START_FAILED = "The team run could not be started from its board card.";

// The looser of two id checks: it turns away unusable input as an invalid argument before anything
// is loaded. An id such as "a b" passes here and is refused later by is_board_key.
bool is_valid_board_item_id(std::string_view id)
{
    auto trimmed = trim(id);
    return !trimmed.empty() && trimmed.size() <= 200 && !has_nul_or_line_break(id);
}

bool is_board_key(std::string_view id)
{
    return !id.empty() && id.size() <= 256 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

// The card's position; INVALID_STATE for any refusal.
Result<std::size_t, CommandError> locate_board_item(const TeamBoard& board, const std::string& team_id,
                                                    const std::string& item_id)
{
    if (!is_board_key(team_id) || !is_board_key(item_id) || board.team_id != team_id ||
        board.items.size() > MAX_BOARD_ITEMS)
        return tl::unexpected(AGENT_INVALID_STATE);
    // Ids are compared exactly, without trimming, and the first match wins.
    for (std::size_t i = 0; i < board.items.size(); ++i)
        if (board.items[i].id == item_id)
            return i;
    return tl::unexpected(AGENT_INVALID_STATE);
}

// The team and its board as read at the start of a command. It owns both, so a command may keep
// using them after the database has changed.
struct BoardContext {
    TeamSummary team;
    TeamBoard board;
};

Result<BoardContext, CommandError> open_board(const TeamServices& services, const std::string& team_id,
                                              const std::string& item_id)
{
    if (!is_valid_board_item_id(item_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto team = TRY(find_team(services, team_id));
    auto board = TRY(load_team_board(services.database(), team.id).map_error(command_error_from_storage_error));
    return BoardContext{std::move(team), std::move(board)};
}

Result<bool, StorageError> has_active_team_run(Database& database, const std::string& team_id)
{
    // The guard lives until the function returns, so the list of ids and the runs behind them are
    // read under one lock.
    auto guard = TRY(lock_storage(database));
    // The ids are not limited to this team, hence the team check in the loop; the 500 places are
    // shared with the runs of other teams.
    auto ids = TRY(recent_team_run_ids(*guard, 500));
    for (const auto& id : ids) {
        auto run = TRY(load_team_run(*guard, id));
        if (run && run->team_id == team_id && !is_final_team_run_status(run->status))
            return true;
    }
    return false;
}

// A started card whose run cannot plan leaves no run waiting for a planner
// that never comes.
void fail_board_run(const TeamServices& services, const std::string& run_id)
{
    TeamRunUpdate failed;
    failed.status = TeamRunStatus::failed;
    failed.error = std::optional<std::string>(BOARD_START_FAILED);
    failed.completed_at = std::optional<std::string>(now_rfc3339());
    // A failed update is only logged, because the caller is already returning the error that
    // stopped the start, and that one matters more to the user.
    if (auto updated = update_team_run(services.database(), run_id, failed); !updated)
        log::warn("teams",
                  fmt::format("team run {} could not be marked failed: {}", run_id, updated.error().debug_string()));
}

}  // namespace

// A GitHub failure is not an error to the caller: the move is queued and the result says so.
// Errors come from the workspace, the team's link or the database, and a missing workspace or
// unusable link returns before anything is sent or queued.
Result<BoardMovePush, CommandError> push_board_move(const TeamServices& services, const TeamSummary& team,
                                                    const std::string& item_id, TeamBoardColumn column)
{
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), team.workspace_id));
    auto target = TRY(github_board_target(team));
    auto& database = services.database();
    auto delivered = gh_set_project_item_status(workspace.path, target, item_id, column);
    if (delivered) {
        // An earlier move of this card may still wait in the outbox. It goes first, so that it
        // cannot be sent later and undo the column just delivered.
        TRY(delete_github_outbox_entry(database, team.id, board_move_entry_id(item_id))
                .map_error(command_error_from_storage_error));
        TRY(update_board_item_column(database, team.id, item_id, column, false, std::nullopt)
                .map_error(command_error_from_storage_error));
        // The empty optional clears the sentence that an earlier failed delivery left behind.
        TRY(save_board_sync_state(database, team.id, std::optional<std::string>{}, false)
                .map_error(command_error_from_storage_error));
        return BoardMovePush::delivered;
    }
    // Queued before the failure is recorded: if the second write fails, the move is still waiting
    // to be sent.
    TRY(enqueue_board_move(database, team.id, item_id, column));
    TRY(save_board_sync_state(database, team.id,
                              std::optional<std::string>(github_sync_failure_message(delivered.error())), false)
            .map_error(command_error_from_storage_error));
    return BoardMovePush::queued;
}

Result<JsonReplyText, CommandError> move_team_board_item(TeamServices& services,
                                                         const MoveTeamBoardItemRequest& request, DocumentForm form)
{
    auto context = TRY(open_board(services, request.team_id, request.item_id));
    TRY(locate_board_item(context.board, request.team_id, request.item_id));
    // The move is stored before GitHub is asked, and an error from the push below does not take it
    // back. The flag is true here and is set to false by push_board_move once the move is
    // delivered.
    TRY(update_board_item_column(services.database(), context.team.id, request.item_id, request.column, true,
                                 std::nullopt)
            .map_error(command_error_from_storage_error));
    if (has_enabled_github_link(context.team))
        TRY(push_board_move(services, context.team, request.item_id, request.column));
    return agent_command_snapshot_text(services.runs(), context.team.workspace_id, form);
}

Result<JsonReplyText, CommandError> start_team_board_item(TeamServices& services, const TeamBoardItemRequest& request,
                                                          DocumentForm form)
{
    auto context = TRY(open_board(services, request.team_id, request.item_id));
    auto& items = context.board.items;
    auto card = std::find_if(items.begin(), items.end(),
                             [&](const TeamBoardItem& c) { return c.id == request.item_id; });
    // Searched here rather than by locate_board_item, so that a missing card is reported as not
    // found and not as an invalid state.
    if (card == items.end())
        return tl::unexpected(AGENT_NOT_FOUND);
    // A card that already has a run is refused even in the ready column, so it cannot be started
    // twice.
    if (card->column != TeamBoardColumn::ready || card->run_id || card->source != TeamBoardItemSource::github)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto& database = services.database();
    if (TRY(has_active_team_run(database, context.team.id).map_error(command_error_from_storage_error)))
        return tl::unexpected(AGENT_INVALID_STATE);
    // Repeats the search for the sake of its stricter checks on the ids and the board's size, and
    // does so before a run is inserted that would have to be failed again.
    TRY(locate_board_item(context.board, request.team_id, request.item_id));

    // The goal comes from GitHub, where others may write: its plan always
    // waits for the user's approval, whatever the team's policy says.
    auto team = context.team;
    // Changes the local copy, which goes into the new run; the team's stored policy stays as it
    // is.
    team.policy.auto_dispatch_valid_plans = false;
    // Trimming matters for a card without a body: the title "Fix login" would otherwise end in two
    // line breaks.
    auto goal = std::string(trim(card->title + "\n\n" + card->body));
    auto run = TRY(
        insert_team_run(database, goal, team, team.workspace_id).map_error(command_error_from_storage_error));

    // From here on a run exists. The lambda gathers the remaining steps so that an early return
    // from any of them lands in the one check below, which marks the run failed.
    auto started = [&]() -> Result<void, CommandError> {
        TRY(update_board_item_column(database, team.id, request.item_id, TeamBoardColumn::in_progress, true,
                                     std::optional<std::string>(run.id))
                .map_error(command_error_from_storage_error));
        if (has_enabled_github_link(team))
            TRY(push_board_move(services, team, request.item_id, TeamBoardColumn::in_progress));
        auto workspace = TRY(load_workspace_for_agent_request(services.runs(), team.workspace_id));
        // Comes last, so the card already points to its run when planning begins.
        if (spawn_team_planning(services, run.id, workspace, std::nullopt) != TeamThreadStart::started)
            return tl::unexpected(AGENT_OPERATION_FAILED);
        return {};
    }();
    if (!started) {
        fail_board_run(services, run.id);
        return tl::unexpected(started.error());
    }
    return agent_command_snapshot_text(services.runs(), team.workspace_id, form);
}

Result<JsonReplyText, CommandError> dismiss_team_board_item(TeamServices& services, const TeamBoardItemRequest& request,
                                                            DocumentForm form)
{
    auto context = TRY(open_board(services, request.team_id, request.item_id));
    auto position = TRY(locate_board_item(context.board, request.team_id, request.item_id));
    // Only finished cards can be dismissed; position is valid because locate_board_item took it
    // from this same board.
    if (context.board.items[position].column != TeamBoardColumn::done)
        return tl::unexpected(AGENT_INVALID_STATE);
    if (has_enabled_github_link(context.team)) {
        auto workspace = TRY(load_workspace_for_agent_request(services.runs(), context.team.workspace_id));
        auto target = TRY(github_board_target(context.team));
        // GitHub comes first: were the card deleted only here, the project would still list it. On
        // failure the local card stays, and the user can try again.
        if (auto deleted = gh_delete_project_item(workspace.path, target, request.item_id); !deleted) {
            log::warn("teams", fmt::format("board card {} could not be deleted on GitHub: {}", request.item_id,
                                           github_sync_failure_message(deleted.error())));
            return tl::unexpected(AGENT_OPERATION_FAILED);
        }
    }
    auto deleted = TRY(delete_board_item(services.database(), context.team.id, request.item_id)
                           .map_error(command_error_from_storage_error));
    // The card was on the board when it was loaded, so it has been removed in the meantime.
    if (!deleted)
        return tl::unexpected(AGENT_NOT_FOUND);
    return agent_command_snapshot_text(services.runs(), context.team.workspace_id, form);
}

}  // namespace qm
