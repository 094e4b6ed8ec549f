/*
 * Checks what the worker pool does before any job starts: it refuses a bad worker count or a
 * repeated work item, and a cancel flag raised beforehand leaves each job unstarted. The jobs
 * carry nothing but an id, which is enough because none of them gets to run.
 */
#include "team_runs/team_worker_pool.h"

#include "team_run_fixture.h"

namespace qm::testing {
namespace {

class WorkerPool : public TeamRunTest {};

TEST_F(WorkerPool, RefusesABadWorkerCountOrTwoJobsForOneItemBeforeStartingAnything)
{
    auto workspace = load_workspace_for_agent_request(*services_, workspace_id_);
    ASSERT_TRUE(workspace);
    std::vector<WorkerJob> jobs(2);
    jobs[0].work_item_id = "a";
    jobs[1].work_item_id = "b";
    // Both values lie outside the accepted range, while the count of 2 used below lies inside it.
    for (std::int64_t count : {0, 5}) {
        auto refused = run_worker_pool(jobs, count, new_cancel_flag(), *services_, *workspace);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, WorkerPoolFailure::Kind::invalid_worker_count);
    }
    jobs[1].work_item_id = "a";
    auto duplicate = run_worker_pool(jobs, 2, new_cancel_flag(), *services_, *workspace);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind, WorkerPoolFailure::Kind::duplicate_job);
    // The detail names the work item that occurs twice.
    EXPECT_EQ(duplicate.error().detail, "a");

    // A raised flag starts nothing: every job is reported not started.
    jobs[1].work_item_id = "b";
    auto cancel = new_cancel_flag();
    cancel->store(true);
    auto results = run_worker_pool(jobs, 2, cancel, *services_, *workspace);
    ASSERT_TRUE(results);
    // Cancelling is not a failure of the pool: the call succeeds and still has an entry for both
    // jobs.
    ASSERT_EQ(results->size(), 2u);
    for (const auto& [id, result] : *results)
        EXPECT_EQ(result.kind, WorkerResult::Kind::not_started) << id;
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace qm::testing
