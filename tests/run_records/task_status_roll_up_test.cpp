#include "run_records/task_status_roll_up.h"

#include "storage/database.h"
#include "storage/recovery.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using testing::query;

constexpr const char* START = "2025-06-01T10:00:00.000Z";

TEST(TaskRollUp, FollowsTheFirstRuleThatHolds)
{
    using T = TaskStatus;
    struct Case {
        std::vector<std::string> runs;
        bool task_cancelled;
        std::optional<T> expected;
    };
    const Case cases[] = {
        // No runs: nothing to derive from, the task keeps its status.
        {{}, false, std::nullopt},
        {{}, true, std::nullopt},
        {{"failed", "queued"}, false, T::running},
        {{"completed", "preparing"}, false, T::running},
        {{"completed", "hibernated"}, false, T::hibernated},
        {{"failed", "hibernated"}, false, T::hibernated},
        {{"completed", "completed"}, false, T::completed},
        {{"cancelled"}, false, T::cancelled},
        {{"completed", "cancelled"}, false, T::failed},
        {{"completed", "failed"}, false, T::failed},
        // A status outside the vocabulary is neither completed nor cancelled.
        {{"completed", "Weird"}, false, T::failed},
        {{"Weird", "running"}, false, T::running},
        // A task the user cancelled stays cancelled once its runs have ended.
        {{"completed", "cancelled"}, true, T::cancelled},
        {{"completed"}, true, T::completed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roll_up_task_status(c.runs, c.task_cancelled), c.expected)
            << c.runs.size() << " runs, cancelled " << c.task_cancelled;
}

class TaskRecovery : public testing::StoreTest {
protected:
    void add_task(const std::string& id, const std::string& status, const std::vector<std::string>& run_statuses)
    {
        testing::insert_task_with_runs(*database_, id, status, run_statuses);
    }
};

// The start-up order: cut-off runs fail first, then their tasks follow the
// rule; a task still queued or running with no run at all can never get
// one, so it fails rather than stay running or pass as completed.
TEST_F(TaskRecovery, TasksFollowTheRuleAfterCutOffRunsFail)
{
    struct Case {
        const char* task_status;
        std::vector<std::string> runs;
        const char* expected;
    };
    const Case cases[] = {
        {"running", {"running"}, "failed"},
        {"running", {"hibernated", "running"}, "hibernated"},
        {"running", {"completed", "running"}, "failed"},
        // A launch cut off before its run left the queue.
        {"running", {"queued", "running"}, "failed"},
        {"running", {"completed", "queued"}, "failed"},
        {"running", {"completed", "completed"}, "completed"},
        {"queued", {"cancelled"}, "cancelled"},
        {"running", {"preparing"}, "failed"},
        {"queued", {}, "failed"},
        {"running", {}, "failed"},
        {"completed", {"running"}, "completed"},
        {"hibernated", {}, "hibernated"},
        {"cancelled", {}, "cancelled"},
    };
    int n = 0;
    for (const auto& c : cases)
        add_task("t" + std::to_string(n++), c.task_status, c.runs);

    ASSERT_TRUE(recover_interrupted_work(*database_, START));
    ASSERT_TRUE(recover_interrupted_tasks(*database_, START));
    n = 0;
    for (const auto& c : cases) {
        auto id = "t" + std::to_string(n++);
        auto row = query(*database_, "SELECT status, updated_at FROM tasks WHERE id = '" + id + "'");
        EXPECT_EQ(row[0][0], c.expected) << id;
        bool touched = std::string(c.task_status) == "queued" || std::string(c.task_status) == "running";
        EXPECT_EQ(row[0][1], touched ? START : "old") << id;
    }
}

}  // namespace
}  // namespace qm
