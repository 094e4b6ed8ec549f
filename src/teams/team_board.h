#pragma once
// A team's board: the cards that mirror its GitHub project, the board's
// sync state, and the outbox of card moves still to be delivered to GitHub.
// Cards and queued moves are keyed by team and item, since two teams may
// follow one project.

#include "common/command_error.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "teams/team_model.h"

#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

enum class TeamBoardColumn : std::uint8_t { backlog, ready, in_progress, review, done };
BOOST_DESCRIBE_ENUM(TeamBoardColumn, backlog, ready, in_progress, review, done)
template <>
struct EnumTraits<TeamBoardColumn> {
    static constexpr NameStyle style = NameStyle::kebab;
};

inline constexpr std::array<TeamBoardColumn, 5> ALL_BOARD_COLUMNS = {TeamBoardColumn::backlog, TeamBoardColumn::ready,
                                                                     TeamBoardColumn::in_progress,
                                                                     TeamBoardColumn::review, TeamBoardColumn::done};

enum class TeamBoardItemSource : std::uint8_t { github, quillmarrow };
BOOST_DESCRIBE_ENUM(TeamBoardItemSource, github, quillmarrow)

struct TeamBoardItem {
    std::optional<std::string> assignee;
    std::string body;
    TeamBoardColumn column = TeamBoardColumn::backlog;
    std::optional<std::string> github_updated_at;
    std::string id;
    std::optional<std::int64_t> issue_number;
    std::vector<std::string> labels;
    bool pending_sync = false;
    std::optional<std::string> repository;
    std::optional<std::string> run_id;
    TeamBoardItemSource source = TeamBoardItemSource::github;
    std::string team_id;
    std::string title;
    std::optional<std::string> url;
    friend bool operator==(const TeamBoardItem&, const TeamBoardItem&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamBoardItem, (),
                      (assignee, body, column, github_updated_at, id, issue_number, labels, pending_sync, repository,
                       run_id, source, team_id, title, url))

struct TeamBoard {
    std::optional<std::string> error;
    std::vector<TeamBoardItem> items;
    std::optional<std::string> last_synced_at;
    bool syncing = false;
    std::string team_id;
};
BOOST_DESCRIBE_STRUCT(TeamBoard, (), (error, items, last_synced_at, syncing, team_id))

struct BoardSyncState {
    std::optional<std::string> last_synced_at;
    std::optional<std::string> error;
    bool syncing = false;
};

struct GitHubOutboxEntry {
    std::string id;
    std::string team_id;
    std::string kind;
    boost::json::value payload;
    std::int64_t attempts = 0;
    std::string updated_at;
};

Result<TeamBoardColumn, std::string> parse_board_column(std::string_view text);
Result<TeamBoardItemSource, std::string> parse_board_item_source(std::string_view text);
std::string board_column_text(TeamBoardColumn column);
boost::json::value serialize_team_board(const TeamBoard& board);

// A row that cannot be read is left out and logged, so one damaged card
// never hides the rest of the board or the desktop snapshot.
Result<TeamBoard, StorageError> load_team_board(Database& database, const std::string& team_id);
// The same on a connection whose lock the caller holds.
Result<TeamBoard, StorageError> load_team_board(Connection& connection, const std::string& team_id);
Result<std::vector<TeamBoard>, StorageError> load_team_boards(Database& database,
                                                              const std::vector<TeamSummary>& teams);
Result<BoardSyncState, StorageError> load_board_sync_state(Database& database, const std::string& team_id);
Result<BoardSyncState, StorageError> load_board_sync_state(Connection& connection, const std::string& team_id);

// Replaces the team's cards in one transaction and marks the board
// synchronised now, with no error and not syncing.
Result<void, StorageError> replace_team_board_items(Database& database, const std::string& team_id,
                                                    const std::vector<TeamBoardItem>& items);
// Adds cards beside the stored ones, which stay as they are now, in one
// transaction, and marks the board synchronised as the replacement does. A
// card whose id is stored already is replaced by the one given.
Result<void, StorageError> add_team_board_items(Database& database, const std::string& team_id,
                                                const std::vector<TeamBoardItem>& items);
// An absent error update keeps the stored error; a given one sets or clears it.
Result<void, StorageError> save_board_sync_state(Database& database, const std::string& team_id,
                                                 const std::optional<std::optional<std::string>>& error, bool syncing);
// A card that is not stored is Validation.
Result<void, StorageError> update_board_item_column(Database& database, const std::string& team_id,
                                                    const std::string& item_id, std::optional<TeamBoardColumn> column,
                                                    bool pending_sync,
                                                    const std::optional<std::optional<std::string>>& run_id);
// Cards that named the team run name none any more (the caller's
// transaction, before the run's row goes).
Result<void, StorageError> detach_board_items_from_run(Connection& connection, const std::string& run_id);
// Deletes one card; whether a row went.
Result<bool, StorageError> delete_board_item(Database& database, const std::string& team_id,
                                             const std::string& item_id);

// Queues the card's move; one pending move per card, the newest target wins.
Result<void, CommandError> enqueue_board_move(Database& database, const std::string& team_id,
                                              const std::string& item_id, TeamBoardColumn column);
// Every entry, oldest first; an entry whose payload does not read is left out
// and logged.
Result<std::vector<GitHubOutboxEntry>, StorageError> load_github_outbox(Database& database);
Result<void, StorageError> delete_github_outbox_entry(Database& database, const std::string& team_id,
                                                      const std::string& entry_id);
Result<void, StorageError> record_outbox_failure(Database& database, const std::string& team_id,
                                                 const std::string& entry_id, std::string_view message);

std::string board_move_entry_id(std::string_view item_id);

}  // namespace qm
