// Each part's last change beside the store's revision: kept by the triggers
// of a store of an earlier version once it is opened, by the changes from
// memory, and never above a revision set back after the upgrades.

#include "storage/database.h"
#include "storage/snapshot_revision.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

    std::vector<std::string> tasks_changed_since(std::int64_t since)
    {
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        auto changed = read_tasks_changed_since(**guard, since);
        EXPECT_TRUE(changed);
        auto ids = changed ? *changed : std::vector<std::string>{};
        std::sort(ids.begin(), ids.end());
        return ids;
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

// Each change a task's text shows marks that task alone (a run's, its
// verification's and checks' through their run), so that one run's flag
// does not send every task again.
TEST_F(SnapshotPartsTest, EachChangeATaskShowsMarksThatTaskAlone)
{
    exec(*database_, "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES "
                     "('t1','w','Fix','running','t','t'),('t2','w','Fix','running','t','t');"
                     "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('r1','t1','claude','running'),"
                     "('r2','t2','claude','running');");
    struct Case {
        const char* change;
        std::string sql;
        std::vector<std::string> marked;
    };
    const std::vector<Case> cases = {
        {"a task's row", "UPDATE tasks SET status = 'completed' WHERE id = 't1'", {"t1"}},
        {"a run's flag", "UPDATE agent_runs SET unread = 1 WHERE id = 'r2'", {"t2"}},
        {"a run added", "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('r3','t1','codex','queued')", {"t1"}},
        {"a run moved", "UPDATE agent_runs SET task_id = 't2' WHERE id = 'r3'", {"t1", "t2"}},
        {"a verification",
         "INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('r1','running','f')",
         {"t1"}},
        {"a check",
         "INSERT INTO foundry_check_results (run_id,check_id,label,command,required,status,output) "
         "VALUES ('r2','c','C','true',1,'running','')",
         {"t2"}},
        {"a run's output",
         "INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) "
         "VALUES ('o1','r1',1,'t','stdout','x')",
         {}},
        {"a task removed", "DELETE FROM tasks WHERE id = 't2'", {"t2"}},
    };
    for (const auto& c : cases) {
        auto before = revision();
        exec(*database_, c.sql);
        EXPECT_EQ(tasks_changed_since(before), c.marked) << c.change;
    }
}

TEST_F(SnapshotPartsTest, AStoreOfAnEarlierVersionMarksEveryTaskOnceAndARevisionSetBackLowersTheMarks)
{
    exec(*database_, "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES "
                     "('t1','w','Fix','running','t','t');"
                     "DROP TABLE snapshot_task_revisions;");
    ASSERT_TRUE(with_connection([](Connection& connection) { return ensure_snapshot_revision(connection); }));
    auto opened = revision();
    EXPECT_EQ(tasks_changed_since(opened - 1), std::vector<std::string>{"t1"});
    EXPECT_TRUE(tasks_changed_since(opened).empty());

    exec(*database_, "UPDATE tasks SET prompt = 'Fix it'");
    ASSERT_TRUE(with_connection([&](Connection& connection) { return keep_snapshot_revision(connection, opened); }));
    EXPECT_TRUE(tasks_changed_since(opened).empty());
}

// The revision as a new connection of this process reads it from the store
// in `data`.
std::int64_t revision_of_store_in(const std::filesystem::path& data)
{
    auto store = open_store(data);
    EXPECT_TRUE(store) << (store ? "" : store.error().debug_string());
    if (!store)
        return -1;
    auto guard = lock_storage(*store->database);
    EXPECT_TRUE(guard);
    return guard ? read_snapshot_revision(**guard).value_or(-1) : -1;
}

// A run counts changes from memory on a full disk, where the store cannot
// take them, tells the pages of each, and is killed: the next start's
// revision exceeds every one the pages were told, or a page would drop each
// answer of the new run as older than what it shows. A start after an
// orderly end stays where the store stood.
TEST(SnapshotRevisionAfterACrash, TheNextStartIsAboveEveryRiseCountedOnAFullDisk)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    const auto data = disk.path() / "data";
    const auto stored = revision_of_store_in(data);
    EXPECT_EQ(revision_of_store_in(data), stored);

    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = open_store(data);
        char go = 0;
        if (!store || ::write(to_parent[1], "r", 1) != 1 || ::read(to_child[0], &go, 1) != 1)
            ::_exit(1);
        std::int64_t told = -1;
        {
            auto guard = lock_storage(*store->database);
            bool unstored = static_cast<bool>(guard);
            for (int i = 0; unstored && i < 3; ++i)
                unstored = !raise_snapshot_revision(**guard, TERMINAL_PARTS);
            if (unstored)
                told = read_snapshot_revision(**guard).value_or(-1);
        }
        if (::write(to_parent[1], &told, sizeof told) == sizeof told)
            for (;;)
                ::pause();
        ::_exit(1);
    }
    char ready = 0;
    std::int64_t told = -1;
    const bool opened = ::read(to_parent[0], &ready, 1) == 1;
    if (opened) {
        disk.fill();
        (void)!::write(to_child[1], "g", 1);
        (void)!::read(to_parent[0], &told, sizeof told);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        ::close(fd);
    disk.make_room();
    ASSERT_TRUE(opened);
    ASSERT_GE(told, stored + 3) << "the rises were stored, or the child did not get that far";

    const auto after_the_crash = revision_of_store_in(data);
    EXPECT_GT(after_the_crash, told);
    // Counted once: the start after it stands where it stood.
    EXPECT_EQ(revision_of_store_in(data), after_the_crash);
}

}  // namespace
}  // namespace qm::testing
