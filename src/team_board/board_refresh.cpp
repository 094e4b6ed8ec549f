/*
 * Checks or refreshes one team's board and answers with the workspace snapshot. Without an enabled
 * GitHub link the stored board is only validated. With one, control runs in a fixed order: queued
 * moves are replayed, the project's cards fetched, merged with the stored ones, aligned with
 * recent team runs and then stored as the new board. The stored board, the outbox and the board's
 * sync state are shared through the database, and a store failure in any of these steps ends the
 * refresh with an error.
 */
#include "team_board/board_refresh.h"

#include "runs/run_frame.h"
#include "storage/database.h"
#include "storage/storage_error.h"
#include "team_board/board_github.h"
#include "team_run_store/team_run_store.h"

#include "common/log.h"
#include "common/web_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace qm {

namespace {

// The limit is not per team: recent_team_run_ids gets no team id, and align_with_runs filters by
// team later. A card whose run falls outside the newest 500 keeps the column it was fetched with.
constexpr std::int64_t RECENT_TEAM_RUN_LIMIT = 500;

// Accepts 1 to 256 letters, digits, hyphens, dots or underscores, so an empty id or one with a
// slash or space is refused.
bool is_board_id(std::string_view id)
{
    return !id.empty() && id.size() <= 256 && std::all_of(id.begin(), id.end(), [](char c) {
        // The cast matters because std::isalnum has undefined behaviour for a negative char, which
        // bytes above 127 can be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

// A board that no link refreshes is only checked.
Result<void, CommandError> check_stored_board(const TeamBoard& board)
{
    // Every card must carry the board's own team id, so one stray card from another team fails the
    // whole board. Titles need at least one character, while a body may be empty and is limited by
    // its size in bytes.
    bool sound = is_board_id(board.team_id) && board.items.size() <= MAX_BOARD_ITEMS &&
                 std::all_of(board.items.begin(), board.items.end(), [&](const TeamBoardItem& item) {
                     return is_board_id(item.id) && item.team_id == board.team_id &&
                            is_valid_bounded_text(item.title, 512, 1) && item.body.size() <= 32'000;
                 });
    // A bad board is refused as a whole; nothing is repaired or dropped, and the stored rows stay
    // as they are.
    if (!sound)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    return {};
}

// Delivers the team's queued moves; a store failure stops the refresh.
Result<void, StorageError> replay_outbox(const TeamServices& services, const TeamSummary& team,
                                         const std::filesystem::path& folder, const GitHubBoardTarget& target)
{
    auto& database = services.database();
    auto entries = load_github_outbox(database);
    if (!entries) {
        log::warn("teams", fmt::format("the board outbox could not be read: {}", entries.error().debug_string()));
        return tl::unexpected(entries.error());
    }
    // The outbox is read for all teams at once, so entries of other teams and of other kinds are
    // passed over here. Entries whose payload lacks a text itemId or a known column are passed
    // over too and stay in the outbox.
    for (const auto& entry : *entries) {
        if (entry.team_id != team.id || entry.kind != "move-item")
            continue;
        const auto* payload = entry.payload.if_object();
        const auto* item = payload ? payload->if_contains("itemId") : nullptr;
        const auto* column_text = payload ? payload->if_contains("column") : nullptr;
        if (!item || !item->is_string() || !column_text || !column_text->is_string())
            continue;
        auto column = parse_board_column(std::string_view(column_text->get_string()));
        if (!column)
            continue;
        std::string item_id(item->get_string());
        auto delivered = gh_set_project_item_status(folder, target, item_id, *column);
        if (delivered) {
            // The entry goes only after GitHub took the move. If the delete fails, the refresh
            // stops and the entry can be sent again later, which just sets the same column once
            // more. The local column update may fail unnoticed, because a refresh that completes
            // replaces the board's cards anyway.
            TRY(delete_github_outbox_entry(database, team.id, entry.id));
            (void)update_board_item_column(database, team.id, item_id, *column, false, std::nullopt);
        } else {
            // A refused move stays queued with its failure noted, and the loop goes on to the next
            // entry; only failing to record the refusal ends the refresh.
            TRY(record_outbox_failure(database, team.id, entry.id, github_sync_failure_message(delivered.error())));
        }
    }
    return {};
}

// The fetched cards, with the run ids the application itself stored and
// their addresses only when they are web links. A run
// marker in a body is trusted only on a card the application created and
// stored: anyone who can edit an issue can write a marker.
std::vector<TeamBoardItem> merge_github_board_items(const TeamSummary& team, const GitHubBoardTarget& target,
                                                    std::vector<TeamBoardItem> fetched,
                                                    const std::vector<TeamBoardItem>& local)
{
    // The map points into `local` rather than copying cards, so `local` must stay unchanged until
    // the merge returns.
    std::map<std::string, const TeamBoardItem*> stored;
    for (const auto& card : local)
        stored.emplace(card.id, &card);
    for (auto& card : fetched) {
        card.team_id = team.id;
        if (!card.repository)
            card.repository = target.repository;
        auto found = stored.find(card.id);
        const TeamBoardItem* mine = found == stored.end() ? nullptr : found->second;
        // The proof of origin is the source field of the stored card, never anything in the
        // fetched one. A card seen for the first time therefore loses whatever run id it arrived
        // with.
        bool marker_trusted = mine && mine->source == TeamBoardItemSource::quillmarrow;
        if (!marker_trusted)
            card.run_id.reset();
        // Runs after the reset above, so an untrusted run id is replaced by the stored one if
        // there is one. A trusted card keeps its fetched id and falls back to the stored id only
        // when the fetched one is absent.
        if (!card.run_id && mine)
            card.run_id = mine->run_id;
        card.pending_sync = false;
        // The page shows a card's address as a link: anyone who can edit the
        // project can put any text there, so only web addresses are kept.
        if (card.url) {
            auto address = web_link_address(*card.url);
            if (!address)
                log::warn("teams",
                          fmt::format("the board card {} has an address that is no web link; it is left out", card.id));
            card.url = std::move(address);
        }
    }
    return fetched;
}

// Moves run cards to the column their run implies; a move GitHub refuses is
// queued. A failure to queue is the refresh's answer.
Result<void, CommandError> align_with_runs(const TeamServices& services, const TeamSummary& team,
                                           const std::filesystem::path& folder, const GitHubBoardTarget& target,
                                           const std::vector<TeamRun>& runs, std::vector<TeamBoardItem>& cards)
{
    for (auto& card : cards) {
        if (!card.run_id)
            continue;
        // Both ids must match, so a card that names a run of another team is left where it is.
        auto run = std::find_if(runs.begin(), runs.end(), [&](const TeamRun& candidate) {
            return candidate.id == *card.run_id && candidate.team_id == team.id;
        });
        if (run == runs.end())
            continue;
        // The run's own status gives the default column. A work item marker narrows it to that
        // item's status: in a running run, the card of a finished item follows the item, not the
        // run. If the run has no item with that id, the run's column stands.
        auto column = team_run_board_column(run->status);
        if (auto work_item_id = parse_work_item_marker(card.body)) {
            auto item = std::find_if(run->work_items.begin(), run->work_items.end(),
                                     [&](const TeamWorkItemSummary& candidate) {
                                         return candidate.id == *work_item_id;
                                     });
            if (item != run->work_items.end())
                column = work_item_board_column(item->status);
        }
        // Cards already in the right column cost no GitHub call.
        if (column == card.column)
            continue;
        if (gh_set_project_item_status(folder, target, card.id, column)) {
            card.pending_sync = false;
        } else {
            // If the move cannot even be queued, the function returns at once and the caller never
            // reaches the step that replaces the stored board.
            TRY(enqueue_board_move(services.database(), team.id, card.id, column));
            card.pending_sync = true;
        }
        // The card takes the implied column even when GitHub refused it; pending_sync is what
        // tells the two cases apart.
        card.column = column;
    }
    return {};
}

// Reads the ids and the runs under one hold of the store lock. The lock is released on return, so
// it is not held during the GitHub calls in align_with_runs. An id whose run no longer loads is
// skipped.
Result<std::vector<TeamRun>, StorageError> recent_team_runs(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto ids = TRY(recent_team_run_ids(*guard, RECENT_TEAM_RUN_LIMIT));
    std::vector<TeamRun> runs;
    for (const auto& id : ids)
        if (auto run = TRY(load_team_run(*guard, id)))
            runs.push_back(std::move(*run));
    return runs;
}

}  // namespace

Result<JsonReplyText, CommandError> refresh_team_board(const TeamServices& services, const std::string& team_id,
                                                       DocumentForm form)
{
    auto team = TRY(find_team(services, team_id));
    auto& database = services.database();
    auto answer = [&]() { return agent_command_snapshot_text(services.runs(), team.workspace_id, form); };
    if (!has_enabled_github_link(team)) {
        auto board = TRY(load_team_board(database, team.id).map_error(command_error_from_storage_error));
        TRY(check_stored_board(board));
        return answer();
    }
    // Loaded before the replay changes any columns, which does no harm: the merge takes only the
    // source and run id from these cards.
    auto board = TRY(load_team_board(database, team.id).map_error(command_error_from_storage_error));
    // The workspace and the target are settled before the board is marked as syncing, so an error
    // in either returns without leaving that mark behind.
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), team.workspace_id));
    auto target = TRY(github_board_target(team));
    TRY(save_board_sync_state(database, team.id, std::optional<std::string>{}, true)
            .map_error(command_error_from_storage_error));
    const std::filesystem::path folder = workspace.path;

    // Every way out below clears `syncing`; a store failure is the answer,
    // never a snapshot that looks like success.
    auto finish = [&](std::optional<CommandError> failure) -> Result<JsonReplyText, CommandError> {
        // The sync state is saved before the failure is looked at, so the mark is cleared on both
        // paths. When both the step and this save fail, the step's failure is the one reported.
        auto saved = save_board_sync_state(database, team.id, std::nullopt, false);
        if (failure)
            return tl::unexpected(*failure);
        if (!saved)
            return tl::unexpected(command_error_from_storage_error(saved.error()));
        return answer();
    };

    // The replay must come before the fetch. Otherwise the fetched cards would still show the
    // columns from before the queued moves, and storing them would undo those moves on the board.
    if (auto replayed = replay_outbox(services, team, folder, target); !replayed)
        return finish(command_error_from_storage_error(replayed.error()));
    auto fetched = fetch_github_project_items(folder, target);
    if (!fetched) {
        // This path does not use `finish`, because the failure message and the cleared mark are
        // saved in the same call.
        auto saved = save_board_sync_state(database, team.id,
                                           std::optional<std::string>(github_sync_failure_message(fetched.error())),
                                           false);
        if (!saved)
            return tl::unexpected(command_error_from_storage_error(saved.error()));
        return answer();
    }
    auto cards = merge_github_board_items(team, target, std::move(*fetched), board.items);
    auto runs = recent_team_runs(database);
    if (!runs)
        return finish(command_error_from_storage_error(runs.error()));
    if (auto aligned = align_with_runs(services, team, folder, target, *runs, cards); !aligned)
        return finish(aligned.error());
    // The merged list replaces the team's cards, so it has to be complete; this is why it is
    // written only after every earlier step has succeeded.
    if (auto stored = replace_team_board_items(database, team.id, cards); !stored)
        return finish(command_error_from_storage_error(stored.error()));
    return answer();
}

Result<JsonReplyText, CommandError> refresh_team_board_command(TeamServices& services, const TeamIdRequest& request,
                                                               DocumentForm form)
{
    return refresh_team_board(services, request.team_id, form);
}

}  // namespace qm
