/*
 * Checks the stored team board: its cards, its sync state and the outbox of moves waiting to go to
 * GitHub. Cards are written as a whole list per team, then changed one at a time and read back
 * through load_team_board. Moves go into the outbox separately, where a repeated move of one card
 * replaces the waiting one. Where the functions offer no way to damage a row, the tests do it with
 * plain SQL.
 */
#include "teams/team_board.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::exec;
using testing::query_value;

class TeamBoardStore : public testing::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // Two teams are needed to show that one card id can sit on two boards.
        for (const char* team : {"t1", "t2"})
            exec(*database_, std::string("INSERT INTO teams (id, workspace_id, name, definition_json, created_at, "
                                         "updated_at) VALUES ('") +
                                 team + "', 'w', 'T', '{}', 'c', 'u')");
    }
    TeamBoardItem card(const std::string& id, std::optional<std::int64_t> number, const std::string& title)
    {
        TeamBoardItem item;
        item.id = id;
        item.issue_number = number;
        item.title = title;
        item.labels = {"bug"};
        return item;
    }
};

TEST_F(TeamBoardStore, LoadsInOrderAndSkipsUnreadableRows)
{
    // A team that has never been synced is not an error: it has an empty board and no sync time.
    auto empty = load_team_board(*database_, "t1");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->syncing);
    EXPECT_FALSE(empty->last_synced_at);

    ASSERT_TRUE(replace_team_board_items(*database_, "t1",
                                         {card("c", 3, "x"), card("n", std::nullopt, "x"), card("a", 12, "x"),
                                          card("b1", 5, "Beta"), card("b2", 5, "alpha")}));
    // No column has this name, so the card becomes unreadable and is left out while the others
    // still load.
    exec(*database_, "UPDATE team_board_items SET column_name = 'blocked' WHERE id = 'n'");
    auto board = load_team_board(*database_, "t1");
    ASSERT_TRUE(board);
    std::vector<std::string> ids;
    for (const auto& item : board->items)
        ids.push_back(item.id);
    // Higher issue numbers come first. Both cards numbered 5 are then ordered by title regardless
    // of case: "alpha" goes before "Beta", though a plain byte comparison would put the capital
    // first.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b2", "b1", "c"}));
    EXPECT_TRUE(board->last_synced_at);
    EXPECT_EQ(board->items[0].labels, std::vector<std::string>{"bug"});
}

TEST_F(TeamBoardStore, CardsAreKeyedByTeamAndItem)
{
    ASSERT_TRUE(replace_team_board_items(*database_, "t1", {card("PVTI_1", 1, "x")}));
    ASSERT_TRUE(replace_team_board_items(*database_, "t2", {card("PVTI_1", 1, "x")}));
    ASSERT_TRUE(update_board_item_column(*database_, "t2", "PVTI_1", TeamBoardColumn::done, true, std::nullopt));
    // The change made for t2 must not reach the card with the same id on t1, which keeps its
    // starting column.
    EXPECT_EQ(load_team_board(*database_, "t1")->items[0].column, TeamBoardColumn::backlog);
    EXPECT_EQ(load_team_board(*database_, "t2")->items[0].column, TeamBoardColumn::done);
    // Changing a card that does not exist is an error, even when no new column is given.
    EXPECT_EQ(update_board_item_column(*database_, "t1", "gone", std::nullopt, true, std::nullopt).error().kind(),
              StorageError::Kind::Validation);

    ASSERT_TRUE(enqueue_board_move(*database_, "t1", "PVTI_1", TeamBoardColumn::ready));
    ASSERT_TRUE(enqueue_board_move(*database_, "t2", "PVTI_1", TeamBoardColumn::review));
    // The outbox also keeps teams apart, so the two moves do not overwrite each other.
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM team_github_outbox"), "2");
}

TEST_F(TeamBoardStore, SyncStateAndOutbox)
{
    ASSERT_TRUE(save_board_sync_state(*database_, "t1", std::optional<std::string>("broken"), true));
    EXPECT_EQ(query_value(*database_, "SELECT last_synced_at FROM team_board_sync"), std::nullopt);
    // Passing no error here leaves the stored one in place, so "broken" is still there afterwards,
    // while the syncing mark is replaced.
    ASSERT_TRUE(save_board_sync_state(*database_, "t1", std::nullopt, false));
    auto state = load_board_sync_state(*database_, "t1");
    EXPECT_EQ(state->error, "broken");
    EXPECT_FALSE(state->syncing);

    ASSERT_TRUE(enqueue_board_move(*database_, "t1", "card", TeamBoardColumn::ready));
    auto first_created = query_value(*database_, "SELECT created_at FROM team_github_outbox");
    // The entry's id is "move:" followed by the card id. The 5,000-character error is cut to 4,000
    // when stored, and the attempt count rises to 1.
    ASSERT_TRUE(record_outbox_failure(*database_, "t1", "move:card", std::string(5000, 'e')));
    EXPECT_EQ(query_value(*database_, "SELECT length(last_error) || ',' || attempts FROM team_github_outbox"),
              "4000,1");
    // A new move of the same card takes over the waiting entry: the payload changes, attempts
    // return to 0 and the error is cleared, but the creation time stays that of the first move.
    ASSERT_TRUE(enqueue_board_move(*database_, "t1", "card", TeamBoardColumn::done));
    // The three columns are read as one string: the payload, then 0 attempts, then a dash for the
    // missing error.
    EXPECT_EQ(query_value(*database_, "SELECT payload_json || attempts || COALESCE(last_error, '-') FROM "
                                      "team_github_outbox"),
              R"({"column":"done","itemId":"card"}0-)");
    EXPECT_EQ(query_value(*database_, "SELECT created_at FROM team_github_outbox"), first_created);

    // One unreadable payload does not hide the others.
    exec(*database_, "INSERT INTO team_github_outbox (id, team_id, kind, payload_json, created_at, updated_at) "
                     "VALUES ('move:bad', 't1', 'move-item', 'not json', 'a', 'a')");
    auto outbox = load_github_outbox(*database_);
    ASSERT_TRUE(outbox);
    ASSERT_EQ(outbox->size(), 1u);
    EXPECT_EQ(outbox->front().id, "move:card");
}

}  // namespace
}  // namespace qm
