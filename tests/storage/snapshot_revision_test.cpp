// Each part's last change beside the store's revision: kept by the triggers
// of a store of an earlier version once it is opened, by the changes from
// memory, and never above a revision set back after the upgrades.

#include "storage/database.h"
#include "storage/snapshot_revision.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::testing {
namespace {

class SnapshotPartsTest : public StoreTest {
protected:
    std::vector<std::string> changed_since(std::int64_t since)
    {
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        auto changed = read_parts_changed_since(**guard, since);
        EXPECT_TRUE(changed);
        return changed ? *changed : std::vector<std::string>{};
    }

    std::int64_t revision() { return std::stoll(*query_value(*database_, "SELECT revision FROM snapshot_revision")); }

    std::vector<std::string> every_part() { return {counted_snapshot_parts().begin(), counted_snapshot_parts().end()}; }

    Result<void, StorageError> with_connection(auto body)
    {
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        return body(**guard);
    }
};

TEST_F(SnapshotPartsTest, AStoreOfAnEarlierVersionCountsItsPartsOnceOpened)
{
    // As an earlier version left it: the counter alone, raised by a trigger
    // that marks no part.
    exec(*database_, "DROP TABLE snapshot_part_revisions; DROP TRIGGER snapshot_revision_events_insert;"
                     "CREATE TRIGGER snapshot_revision_events_insert AFTER INSERT ON events BEGIN "
                     "UPDATE snapshot_revision SET revision = revision + 1 WHERE id = 1; END;"
                     "UPDATE snapshot_revision SET revision = 7");
    ASSERT_TRUE(with_connection([](Connection& connection) { return ensure_snapshot_revision(connection); }));
    // A page that shows a revision from before the parts were counted reads
    // them all; one that shows the revision they began at reads none.
    EXPECT_EQ(changed_since(6), every_part());
    EXPECT_TRUE(changed_since(7).empty());

    exec(*database_, "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) "
                     "VALUES ('e1',NULL,1,'t','run.started','agent','s','{}')");
    EXPECT_EQ(revision(), 8);
    EXPECT_EQ(changed_since(7), std::vector<std::string>{"events"});
    // Opening again leaves what was counted as it is.
    ASSERT_TRUE(with_connection([](Connection& connection) { return ensure_snapshot_revision(connection); }));
    EXPECT_EQ(changed_since(7), std::vector<std::string>{"events"});
}

TEST_F(SnapshotPartsTest, AChangeFromMemoryMarksOnlyItsParts)
{
    auto before = revision();
    ASSERT_TRUE(
        with_connection([](Connection& connection) { return raise_snapshot_revision(connection, TERMINAL_PARTS); }));
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(changed_since(before), (std::vector<std::string>{"terminals", "runningWorkspaceIds"}));
    // A change every read shows anyway raises the revision alone.
    ASSERT_TRUE(with_connection([](Connection& connection) { return raise_snapshot_revision(connection, {}); }));
    EXPECT_EQ(revision(), before + 2);
    EXPECT_TRUE(changed_since(before + 1).empty());
}

TEST_F(SnapshotPartsTest, ARevisionSetBackLeavesNoPartAboveIt)
{
    auto before = revision();
    exec(*database_, "INSERT INTO projects (id,path,name,repository_path,created_at) VALUES ('p','/p','P','/p','t')");
    ASSERT_TRUE(with_connection([&](Connection& connection) { return keep_snapshot_revision(connection, before); }));
    EXPECT_TRUE(changed_since(before).empty());
    exec(*database_, "UPDATE projects SET name = 'Q'");
    EXPECT_EQ(changed_since(before), std::vector<std::string>{"projects"});
}

}  // namespace
}  // namespace qm::testing
