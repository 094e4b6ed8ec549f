/*
 * Stores team boards in SQLite: the cards, one synchronisation row per team, and an outbox of card
 * moves waiting to be sent. A refresh replaces or adds cards and stamps the board as synchronised
 * in one transaction, while a local move updates the card and is queued separately. Functions
 * given a Database take the storage lock themselves; those given a Connection rely on the caller
 * holding it.
 */
#include "teams/team_board.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/storage_error.h"

#include "common/log.h"
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

namespace qm {

namespace {

// map_team_board_row reads these columns by position, so both change together. SQLite treats NULL
// as smallest, so with the descending order cards without an issue number come last, sorted among
// themselves by title.
const std::string LOAD_ITEMS_SQL =
    "SELECT id, team_id, issue_number, repository, title, body, url, column_name, labels_json, assignee, source, "
    "run_id, pending_sync, github_updated_at FROM team_board_items WHERE team_id = ? ORDER BY issue_number DESC, "
    "title COLLATE NOCASE";
const std::string LOAD_SYNC_SQL = "SELECT last_synced_at, error, syncing FROM team_board_sync WHERE team_id = ?";
// The 14 placeholders are bound by number in write_items_and_mark_synced. This constant has to
// stay above ADD_ITEM_SQL, which is built from its text when the globals are initialised in order
// of definition.
const std::string INSERT_ITEM_SQL =
    "INSERT INTO team_board_items (id, team_id, issue_number, repository, title, body, url, column_name, "
    "labels_json, assignee, source, run_id, pending_sync, github_updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?)";
// The card sync's own cards win over a copy a refresh fetched meanwhile.
const std::string ADD_ITEM_SQL = "INSERT OR REPLACE" + INSERT_ITEM_SQL.substr(std::string_view("INSERT").size());
const std::string MARK_SYNCED_SQL =
    "INSERT INTO team_board_sync (team_id, last_synced_at, error, syncing) VALUES (?, ?, ?, 0) ON CONFLICT(team_id) "
    "DO UPDATE SET last_synced_at = excluded.last_synced_at, error = excluded.error, syncing = 0";
// On an existing row last_synced_at is left alone, since only MARK_SYNCED_SQL may advance it; the
// bound value matters just for a first insert.
const std::string SAVE_SYNC_SQL =
    "INSERT INTO team_board_sync (team_id, last_synced_at, error, syncing) VALUES (?, ?, ?, ?) ON CONFLICT(team_id) "
    "DO UPDATE SET error = excluded.error, syncing = excluded.syncing";
const std::string READ_ITEM_SQL =
    "SELECT column_name, pending_sync, run_id FROM team_board_items WHERE team_id = ? AND id = ?";
const std::string UPDATE_ITEM_SQL =
    "UPDATE team_board_items SET column_name = ?, pending_sync = ?, run_id = ? WHERE team_id = ? AND id = ?";
// A conflict replaces the waiting entry and gives it a fresh start with zero attempts, but keeps
// created_at, so the entry holds its place in the order of LOAD_OUTBOX_SQL.
const std::string ENQUEUE_SQL =
    "INSERT INTO team_github_outbox (id, team_id, kind, payload_json, attempts, last_error, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, 0, NULL, ?, ?) ON CONFLICT(team_id, id) DO UPDATE SET kind = excluded.kind, payload_json = "
    "excluded.payload_json, attempts = 0, last_error = NULL, updated_at = excluded.updated_at";
const std::string LOAD_OUTBOX_SQL =
    "SELECT id, team_id, kind, payload_json, attempts, updated_at FROM team_github_outbox ORDER BY created_at";

constexpr std::size_t MAX_OUTBOX_ERROR_CHARS = 4000;

// Builds a card from the current row of LOAD_ITEMS_SQL. The first column that cannot be read or
// parsed fails the whole card, and load_team_board decides what becomes of it.
Result<TeamBoardItem, StorageError> map_team_board_row(const Statement& row)
{
    TeamBoardItem item;
    item.id = TRY(row.text(0));
    item.team_id = TRY(row.text(1));
    item.issue_number = TRY(row.optional_int64(2));
    item.repository = TRY(row.optional_text(3));
    item.title = TRY(row.text(4));
    item.body = TRY(row.text(5));
    item.url = TRY(row.optional_text(6));
    // The parsers report plain strings; this wraps them as storage errors so that TRY can pass
    // them up.
    auto as_json = [](std::string error) { return StorageError::json(std::move(error)); };
    item.column = TRY(parse_board_column(TRY(row.text(7))).map_error(as_json));
    auto labels = TRY(row.text(8));
    boost::system::error_code error;
    auto parsed = boost::json::parse(labels, error);
    if (error)
        return tl::unexpected(StorageError::json(error.message()));
    item.labels = TRY(record::read<std::vector<std::string>>(parsed).map_error(as_json));
    item.assignee = TRY(row.optional_text(9));
    item.source = TRY(parse_board_item_source(TRY(row.text(10))).map_error(as_json));
    item.run_id = TRY(row.optional_text(11));
    item.pending_sync = TRY(row.int64(12)) != 0;
    item.github_updated_at = TRY(row.optional_text(13));
    return item;
}

}  // namespace

Result<TeamBoardColumn, std::string> parse_board_column(std::string_view text)
{
    // Reading through a JSON string accepts the same names the record writer produces, so
    // board_column_text and this function are inverses. An unknown name is an error.
    return record::read<TeamBoardColumn>(boost::json::string(text));
}

Result<TeamBoardItemSource, std::string> parse_board_item_source(std::string_view text)
{
    return record::read<TeamBoardItemSource>(boost::json::string(text));
}

std::string board_column_text(TeamBoardColumn column) { return record::enum_name(column); }

boost::json::value serialize_team_board(const TeamBoard& board) { return record::write(board); }

// The id depends on the card alone, so a second move of the same card meets the first one's row in
// ENQUEUE_SQL. Card "a7" gives "move:a7"; moved twice before sending, it has one entry, holding
// the later column.
std::string board_move_entry_id(std::string_view item_id) { return "move:" + std::string(item_id); }

Result<BoardSyncState, StorageError> load_board_sync_state(Database& database, const std::string& team_id)
{
    auto guard = TRY(lock_storage(database));
    return load_board_sync_state(*guard, team_id);
}

Result<BoardSyncState, StorageError> load_board_sync_state(Connection& connection, const std::string& team_id)
{
    auto statement = TRY(connection.prepare_cached(LOAD_SYNC_SQL));
    statement.bind(1, team_id);
    // A team without a row yet gets this default state, not an error.
    BoardSyncState state;
    if (TRY(statement.step())) {
        state.last_synced_at = TRY(statement.optional_text(0));
        state.error = TRY(statement.optional_text(1));
        state.syncing = TRY(statement.int64(2)) != 0;
    }
    return state;
}

Result<TeamBoard, StorageError> load_team_board(Database& database, const std::string& team_id)
{
    auto guard = TRY(lock_storage(database));
    return load_team_board(*guard, team_id);
}

Result<TeamBoard, StorageError> load_team_board(Connection& connection, const std::string& team_id)
{
    TeamBoard board;
    board.team_id = team_id;
    {
        auto statement = TRY(connection.prepare_cached(LOAD_ITEMS_SQL));
        statement.bind(1, team_id);
        while (TRY(statement.step())) {
            // Deliberately without TRY: one damaged card is logged and left out while the rest of
            // the board still loads. A failure of step itself does end the load.
            auto item = map_team_board_row(statement);
            if (item)
                board.items.push_back(std::move(*item));
            else
                log::warn("teams", fmt::format("a stored card of team {} was skipped: {}", team_id,
                                               item.error().debug_string()));
        }
    }
    auto sync = TRY(load_board_sync_state(connection, team_id));
    board.last_synced_at = std::move(sync.last_synced_at);
    board.error = std::move(sync.error);
    board.syncing = sync.syncing;
    return board;
}

Result<std::vector<TeamBoard>, StorageError> load_team_boards(Database& database, const std::vector<TeamSummary>& teams)
{
    std::vector<TeamBoard> boards;
    // The lock is taken anew for each team, so a write can land between two boards. One failing
    // board fails the whole call.
    for (const auto& team : teams)
        boards.push_back(TRY(load_team_board(database, team.id)));
    return boards;
}

namespace {

// Writes the cards with `sql` and marks the board synchronised now, inside
// the caller's transaction.
Result<void, StorageError> write_items_and_mark_synced(Connection& connection, const std::string& sql,
                                                       const std::string& team_id,
                                                       const std::vector<TeamBoardItem>& items)
{
    for (const auto& item : items) {
        auto insert = TRY(connection.prepare_cached(sql));
        // The team comes from the parameter, not from item.team_id, so the cards land on the board
        // that is being marked as synchronised.
        insert.bind(1, item.id).bind(2, team_id);
        if (item.issue_number)
            insert.bind(3, *item.issue_number);
        else
            insert.bind(3, std::nullopt);
        insert.bind(4, item.repository)
            .bind(5, item.title)
            .bind(6, item.body)
            .bind(7, item.url)
            .bind(8, board_column_text(item.column))
            .bind(9, to_json_text(record::write(item.labels)))
            .bind(10, item.assignee)
            .bind(11, record::enum_name(item.source))
            .bind(12, item.run_id)
            .bind(13, item.pending_sync ? 1 : 0)
            .bind(14, item.github_updated_at);
        TRY(insert.run());
    }
    // Reached with an empty card list too: a refresh that found nothing still counts as a
    // synchronisation. Binding NULL as the error clears an earlier failure.
    auto synced = TRY(connection.prepare_cached(MARK_SYNCED_SQL));
    synced.bind(1, team_id).bind(2, now_rfc3339()).bind(3, std::nullopt);
    return synced.run();
}

}  // namespace

Result<void, StorageError> replace_team_board_items(Database& database, const std::string& team_id,
                                                    const std::vector<TeamBoardItem>& items)
{
    auto guard = TRY(lock_storage(database));
    // Delete and inserts share one transaction, so that a failed insert does not leave the board
    // emptied. Cards missing from items are gone afterwards, including ones with pending_sync set,
    // so the caller must pass whatever is to survive.
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        auto remove = TRY(connection.prepare("DELETE FROM team_board_items WHERE team_id = ?"));
        remove.bind(1, team_id);
        TRY(remove.run());
        return write_items_and_mark_synced(connection, INSERT_ITEM_SQL, team_id, items);
    });
}

Result<void, StorageError> add_team_board_items(Database& database, const std::string& team_id,
                                                const std::vector<TeamBoardItem>& items)
{
    auto guard = TRY(lock_storage(database));
    // Nothing is deleted here: cards not named in items stay as they are, while the board is still
    // stamped as synchronised.
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        return write_items_and_mark_synced(connection, ADD_ITEM_SQL, team_id, items);
    });
}

// The two levels of optional in error tell three cases apart: an absent outer value keeps the
// stored error, an outer value holding nullopt clears it, and a text replaces it.
Result<void, StorageError> save_board_sync_state(Database& database, const std::string& team_id,
                                                 const std::optional<std::optional<std::string>>& error, bool syncing)
{
    // Held over both the read and the write, so that no other holder of the lock can change the
    // row in between.
    auto guard = TRY(lock_storage(database));
    auto read = TRY(guard->prepare_cached(LOAD_SYNC_SQL));
    read.bind(1, team_id);
    std::optional<std::string> last_synced_at;
    std::optional<std::string> stored_error;
    if (TRY(read.step())) {
        last_synced_at = TRY(read.optional_text(0));
        stored_error = TRY(read.optional_text(1));
    }
    // Ends the read before the same row is written; the values needed were already copied out.
    read.reset();
    auto statement = TRY(guard->prepare_cached(SAVE_SYNC_SQL));
    statement.bind(1, team_id).bind(2, last_synced_at).bind(3, error ? *error : stored_error).bind(4, syncing ? 1 : 0);
    return statement.run();
}

// An absent column keeps the stored one. run_id follows the same three cases as error in
// save_board_sync_state: absent keeps the link, nullopt removes it, a value sets it. pending_sync
// has no such "keep" case and is written on each call.
Result<void, StorageError> update_board_item_column(Database& database, const std::string& team_id,
                                                    const std::string& item_id, std::optional<TeamBoardColumn> column,
                                                    bool pending_sync,
                                                    const std::optional<std::optional<std::string>>& run_id)
{
    auto guard = TRY(lock_storage(database));
    auto read = TRY(guard->prepare_cached(READ_ITEM_SQL));
    read.bind(1, team_id).bind(2, item_id);
    // An UPDATE matching no row would succeed silently, so an unknown card is reported here.
    if (!TRY(read.step()))
        return tl::unexpected(StorageError::validation());
    // Kept as raw text and written back unparsed when no new column is given.
    auto stored_column = TRY(read.text(0));
    auto stored_run = TRY(read.optional_text(2));
    read.reset();
    auto update = TRY(guard->prepare_cached(UPDATE_ITEM_SQL));
    update.bind(1, column ? board_column_text(*column) : stored_column)
        .bind(2, pending_sync ? 1 : 0)
        .bind(3, run_id ? *run_id : stored_run)
        .bind(4, team_id)
        .bind(5, item_id);
    return update.run();
}

Result<bool, StorageError> delete_board_item(Database& database, const std::string& team_id, const std::string& item_id)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached("DELETE FROM team_board_items WHERE team_id = ? AND id = ?"));
    statement.bind(1, team_id).bind(2, item_id);
    TRY(statement.run());
    // The change count belongs to the connection's latest write, so it is read while the lock is
    // still held. False means there was no such card.
    return guard->changes() > 0;
}

// Queues the move only; the card's own row is changed by update_board_item_column.
Result<void, CommandError> enqueue_board_move(Database& database, const std::string& team_id,
                                              const std::string& item_id, TeamBoardColumn column)
{
    boost::json::object payload{{"column", board_column_text(column)}, {"itemId", item_id}};
    auto now = now_rfc3339();
    // The lambda gives TRY a StorageError result to return into, so that every failure inside is
    // converted to a CommandError in one place below.
    auto queued = [&]() -> Result<void, StorageError> {
        auto guard = TRY(lock_storage(database));
        auto statement = TRY(guard->prepare_cached(ENQUEUE_SQL));
        statement.bind(1, board_move_entry_id(item_id))
            .bind(2, team_id)
            .bind(3, "move-item")
            .bind(4, to_json_text(payload))
            .bind(5, now)
            .bind(6, now);
        return statement.run();
    }();
    return queued.map_error(command_error_from_storage_error);
}

// Returns entries of all teams, oldest created_at first. Unlike a bad payload, an unreadable
// column or a failed step ends the load.
Result<std::vector<GitHubOutboxEntry>, StorageError> load_github_outbox(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(LOAD_OUTBOX_SQL));
    std::vector<GitHubOutboxEntry> entries;
    while (TRY(statement.step())) {
        GitHubOutboxEntry entry;
        entry.id = TRY(statement.text(0));
        entry.team_id = TRY(statement.text(1));
        entry.kind = TRY(statement.text(2));
        auto payload = parse_stored_json_value(TRY(statement.text(3)));
        if (!payload) {
            log::warn("teams", fmt::format("queued board move {} of team {} was skipped: {}", entry.id, entry.team_id,
                                           payload.error().debug_string()));
            // The skipped row stays in the table, so it is logged again at the next load unless it
            // is replaced or deleted.
            continue;
        }
        entry.payload = std::move(*payload);
        entry.attempts = TRY(statement.int64(4));
        entry.updated_at = TRY(statement.text(5));
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<void, StorageError> delete_github_outbox_entry(Database& database, const std::string& team_id,
                                                      const std::string& entry_id)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached("DELETE FROM team_github_outbox WHERE team_id = ? AND id = ?"));
    statement.bind(1, team_id).bind(2, entry_id);
    return statement.run();
}

// Adds one to attempts and keeps the entry queued: after two failures a third makes it 3, and a
// new move of the same card sets it back to 0. If the entry is already gone, no row matches and
// the call still succeeds.
Result<void, StorageError> record_outbox_failure(Database& database, const std::string& team_id,
                                                 const std::string& entry_id, std::string_view message)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(
        "UPDATE team_github_outbox SET attempts = attempts + 1, last_error = ?, updated_at = ? WHERE team_id = ? AND "
        "id = ?"));
    statement.bind(1, first_characters(message, MAX_OUTBOX_ERROR_CHARS))
        .bind(2, now_rfc3339())
        .bind(3, team_id)
        .bind(4, entry_id);
    return statement.run();
}

// Clears the link on cards of whichever team refers to the run; the cards themselves stay. Taking
// a Connection lets the caller make this part of its own transaction.
Result<void, StorageError> detach_board_items_from_run(Connection& connection, const std::string& run_id)
{
    auto detach = TRY(connection.prepare("UPDATE team_board_items SET run_id = NULL WHERE run_id = ?"));
    detach.bind(1, run_id);
    return detach.run();
}

}  // namespace qm
