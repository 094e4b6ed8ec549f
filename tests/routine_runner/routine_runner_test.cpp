// The runner's passes on injected times: following runs to their end,
// counting results once, firing due routines by their catch-up and overlap
// policies, disabling after three failures, and stopping at once.

#include "process/discovery_cache.h"
#include "routine_fixture.h"

#include "support/wait.h"

#include <sqlite3.h>

namespace qm::testing {
namespace {

const std::string RUNNER_NOW = "2026-05-04T10:00:00+00:00";

// Every reconciliation rule on one run each. 100 finished runs of another
// routine, all newer, do not hide the in-flight runs from the pass.
TEST_F(RoutineRunnerTest, EveryRunInFlightIsFollowedToItsResultAndCountedOnce)
{
    struct Case {
        std::string label;
        std::string status;
        std::string task;    // a task status, "gone", or empty
        std::string thread;  // a thread status, "gone", or empty
        std::optional<std::string> started_at;
        std::string expected_status;
        std::optional<std::string> expected_error;
        std::int64_t expected_failures;  // the routine had 1 before
    };
    const std::string long_ago = "2026-05-04T09:57:59+00:00";  // 121 s
    const std::string lately = "2026-05-04T09:58:30+00:00";    // 90 s
    const std::vector<Case> cases = {
        {"interrupted launch", "starting", "", "", long_ago, "failed",
         "The routine launch was interrupted before a task was created.", 2},
        {"launch within its grace", "starting", "", "", lately, "starting", std::nullopt, 1},
        {"starting without a start time", "starting", "", "", std::nullopt, "starting", std::nullopt, 1},
        {"running without task or thread", "running", "", "", lately, "failed",
         "The routine run has no result to reconcile.", 2},
        {"task gone", "running", "gone", "", lately, "failed", "The routine task no longer exists.", 2},
        {"task completed", "running", "completed", "", lately, "completed", std::nullopt, 0},
        {"task failed", "running", "failed", "", lately, "failed", "The routine agent run failed.", 2},
        {"task cancelled", "needs-review", "cancelled", "", lately, "cancelled", "The routine agent run was cancelled.",
         2},
        {"task asks", "running", "running+input", "", lately, "needs-review",
         "The agent paused for an action that requires user review.", 1},
        {"task goes on after review", "needs-review", "running", "", lately, "running", std::nullopt, 1},
        {"task still running", "running", "running", "", lately, "running", std::nullopt, 1},
        {"task wins over thread", "running", "completed", "failed", lately, "completed", std::nullopt, 0},
        {"thread gone", "running", "", "gone", lately, "failed", "The routine thread no longer exists.", 2},
        {"thread idle", "running", "", "idle", lately, "completed", std::nullopt, 0},
        {"thread running after review", "needs-review", "", "running", lately, "running", std::nullopt, 1},
        {"thread waits", "running", "", "waiting-input", lately, "needs-review",
         "The thread paused for input or approval.", 1},
        {"thread failed", "running", "", "failed", lately, "failed", "The routine thread failed.", 2},
        {"thread archived", "running", "", "archived", lately, "cancelled", "The routine thread was stopped.", 2},
        {"thread stopped", "needs-review", "", "stopped", lately, "cancelled", "The routine thread was stopped.", 2},
    };
    struct Added {
        std::string routine;
        std::string run;
    };
    std::vector<Added> added;
    for (const auto& c : cases) {
        auto routine = add_routine(c.label, [](Routine& r) { r.consecutive_failures = 1; });
        std::optional<std::string> task, thread;
        if (c.task == "gone")
            task = "00000000-0000-4000-8000-00000000dead";
        else if (c.task == "running+input")
            task = add_task("running", true);
        else if (!c.task.empty())
            task = add_task(c.task);
        if (c.thread == "gone")
            thread = "00000000-0000-4000-8000-00000000beef";
        else if (!c.thread.empty())
            thread = add_thread(c.thread);
        added.push_back(
            {routine.id, add_run(routine.id, c.status, task, thread, c.started_at, "2026-05-04T09:00:00+00:00")});
    }
    auto filler = add_routine("zz filler");
    for (int i = 0; i < 100; ++i)
        add_run(filler.id, "completed", std::nullopt, std::nullopt, lately,
                "2026-05-04T09:59:" + std::to_string(10 + i % 40) + "+00:00");

    for (int pass = 0; pass < 2; ++pass) {
        runner_->run_one_pass(at(RUNNER_NOW));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            auto runs = runs_of(added[i].routine);
            ASSERT_EQ(runs.size(), 1u) << c.label;
            EXPECT_EQ(runs[0].status, c.expected_status) << c.label;
            EXPECT_EQ(runs[0].error, c.expected_error) << c.label;
            EXPECT_EQ(runs[0].finished_at.has_value(), c.expected_status == "completed" ||
                                                           c.expected_status == "failed" ||
                                                           c.expected_status == "cancelled")
                << c.label;
            // The second pass sees the same results and counts nothing again.
            EXPECT_EQ(stored_routine(added[i].routine).consecutive_failures, c.expected_failures)
                << c.label << " pass " << pass;
        }
    }
}

// A result is counted only by the update that ended the run: a run that
// another process already ended is not counted again.
TEST_F(RoutineRunnerTest, AResultIsCountedOnlyByTheUpdateThatEndsTheRun)
{
    auto routine = add_routine("Nightly");
    auto run = add_run(routine.id, "running", std::nullopt, std::nullopt, RUNNER_NOW, RUNNER_NOW);
    auto first = finish_routine_run(database(), run, "failed", std::string("x"), RUNNER_NOW);
    auto again = finish_routine_run(database(), run, "failed", std::string("x"), RUNNER_NOW);
    ASSERT_TRUE(first && again);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*again);
    EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 1);
    // An ended run cannot be moved back in flight either.
    EXPECT_FALSE(*update_routine_run_task(database(), run, "running", std::string("t"), std::nullopt));
}

// Due routines fire by their catch-up policy; every handled fire moves
// `last_fire_at` to the pass and `next_fire_at` to the next fire after it.
TEST_F(RoutineRunnerTest, DueRoutinesFireByTheirCatchUpPolicy)
{
    struct Case {
        std::string label;
        std::string next_fire_at;
        std::string catchup;
        std::string kind, value;
        bool fires;
        std::optional<std::string> next_after;  // none: unchanged
    };
    const std::vector<Case> cases = {
        {"30 s late coalesce", "2026-05-04T09:59:30+00:00", "coalesce", "interval", "60", true,
         "2026-05-04T11:00:00+00:00"},
        {"30 s late skip", "2026-05-04T09:59:30+00:00", "skip", "interval", "60", true, "2026-05-04T11:00:00+00:00"},
        {"90 s late coalesce", "2026-05-04T09:58:30+00:00", "coalesce", "interval", "60", true,
         "2026-05-04T11:00:00+00:00"},
        {"90 s late skip", "2026-05-04T09:58:30+00:00", "skip", "interval", "60", false, "2026-05-04T11:00:00+00:00"},
        {"three days closed, daily", "2026-05-01T07:00:00+00:00", "coalesce", "daily", "07:00", true,
         "2026-05-05T05:00:00+00:00"},
        {"not a time", "yesterday", "coalesce", "interval", "60", false, std::nullopt},
        {"not yet due", "2026-05-04T10:00:01+00:00", "coalesce", "interval", "60", false, std::nullopt},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(add_routine(c.label, [&](Routine& r) {
                          r.next_fire_at = c.next_fire_at;
                          r.catchup_policy = c.catchup;
                          r.schedule_kind = c.kind;
                          r.schedule_value = c.value;
                          r.timezone = "Europe/Berlin";
                      }).id);
    runner_->run_one_pass(at(RUNNER_NOW));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto runs = runs_of(ids[i]);
        EXPECT_EQ(runs.size(), c.fires ? 1u : 0u) << c.label;
        if (c.fires) {
            EXPECT_EQ(runs[0].status, "running") << c.label;
            EXPECT_EQ(runs[0].trigger_reason, "schedule");
            EXPECT_EQ(runs[0].scheduled_at, c.next_fire_at);
            EXPECT_TRUE(runs[0].task_id);
        }
        auto stored = stored_routine(ids[i]);
        EXPECT_EQ(stored.next_fire_at, c.next_after.value_or(c.next_fire_at)) << c.label;
        EXPECT_EQ(stored.last_fire_at, c.next_after ? std::optional<std::string>(RUNNER_NOW) : std::nullopt) << c.label;
    }
}

// An interval routine whose run outlasts its interval: "skip" drops the fire
// that meets the run; "queue-one" keeps it due and starts it on the first
// pass after the run ended, once; with catch-up "skip" a waiting fire is
// dropped once it is more than 60 s late.
TEST_F(RoutineRunnerTest, AFireThatMeetsARunInFlightIsSkippedOrQueued)
{
    auto make = [&](const std::string& name, const std::string& overlap, const std::string& catchup) {
        auto routine = add_routine(name, [&](Routine& r) {
            r.schedule_value = "5";
            r.overlap_policy = overlap;
            r.catchup_policy = catchup;
            r.next_fire_at = "2026-05-04T10:00:00+00:00";
        });
        auto task = add_task("running");
        add_run(routine.id, "running", task, std::nullopt, "2026-05-04T09:55:00+00:00", "2026-05-04T09:55:00+00:00");
        return std::pair{routine.id, task};
    };
    auto [skipping, skipping_task] = make("Skip", "skip", "coalesce");
    auto [queued, queued_task] = make("Queue", "queue-one", "coalesce");
    auto [late, late_task] = make("Queue but drop late", "queue-one", "skip");

    runner_->run_one_pass(at(RUNNER_NOW));
    EXPECT_EQ(runs_of(skipping).size(), 1u);
    EXPECT_EQ(stored_routine(skipping).next_fire_at, "2026-05-04T10:05:00+00:00");
    EXPECT_EQ(stored_routine(skipping).last_fire_at, RUNNER_NOW);
    EXPECT_EQ(runs_of(queued).size(), 1u);
    EXPECT_EQ(stored_routine(queued).next_fire_at, "2026-05-04T10:00:00+00:00");
    EXPECT_EQ(stored_routine(queued).last_fire_at, std::nullopt);

    // The queued fire waits while the run goes on.
    runner_->run_one_pass(at("2026-05-04T10:00:50+00:00"));
    EXPECT_EQ(runs_of(queued).size(), 1u);
    EXPECT_EQ(stored_routine(late).next_fire_at, "2026-05-04T10:00:00+00:00");

    // 90 s late: the catch-up "skip" drops the waiting fire without a run.
    runner_->run_one_pass(at("2026-05-04T10:01:30+00:00"));
    EXPECT_EQ(runs_of(late).size(), 1u);
    EXPECT_EQ(stored_routine(late).next_fire_at, "2026-05-04T10:06:30+00:00");

    // The queued routine's run ends: the same pass completes it and starts
    // the waiting fire, once.
    sql("UPDATE tasks SET status='completed' WHERE id='" + queued_task + "'");
    runner_->run_one_pass(at("2026-05-04T10:02:00+00:00"));
    auto runs = runs_of(queued);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].status, "completed");
    EXPECT_EQ(runs[0].status, "running");
    EXPECT_EQ(runs[0].scheduled_at, "2026-05-04T10:00:00+00:00");
    EXPECT_EQ(stored_routine(queued).next_fire_at, "2026-05-04T10:07:00+00:00");
    runner_->run_one_pass(at("2026-05-04T10:02:20+00:00"));
    EXPECT_EQ(runs_of(queued).size(), 2u);
}

// Three failed launches in a row disable the routine and clear its fire
// time; each failure is counted once.
TEST_F(RoutineRunnerTest, ThreeFailuresInARowDisableTheRoutine)
{
    std::filesystem::remove(bin() / "codex");  // the agent is not installed
    clear_discovery_cache();
    auto routine = add_routine("Nightly", [](Routine& r) { r.next_fire_at = "2026-05-04T10:00:00+00:00"; });
    std::vector<std::string> passes = {RUNNER_NOW, "2026-05-04T11:00:00+00:00", "2026-05-04T12:00:00+00:00"};
    for (std::size_t i = 0; i < passes.size(); ++i) {
        runner_->run_one_pass(at(passes[i]));
        auto runs = runs_of(routine.id);
        ASSERT_EQ(runs.size(), i + 1);
        EXPECT_EQ(runs[0].status, "failed");
        EXPECT_EQ(runs[0].error, "The routine agent could not be launched. Codex is not installed.");
        EXPECT_EQ(stored_routine(routine.id).consecutive_failures, static_cast<std::int64_t>(i + 1));
    }
    auto stored = stored_routine(routine.id);
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.next_fire_at, std::nullopt);
    EXPECT_EQ(stored.last_fire_at, "2026-05-04T12:00:00+00:00");
    runner_->run_one_pass(at("2026-05-04T13:00:00+00:00"));
    EXPECT_EQ(runs_of(routine.id).size(), 3u);
    EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 3);
}

// A reschedule touches only its own columns: a routine removed during the
// pass is not written back, and the user's edits stay.
TEST_F(RoutineRunnerTest, AReschedulesWritesOnlyItsOwnColumns)
{
    auto removed = add_routine("Removed", [](Routine& r) { r.next_fire_at = "2026-05-04T09:00:00+00:00"; });
    auto edited = add_routine("Edited", [](Routine& r) { r.next_fire_at = "2026-05-04T09:00:00+00:00"; });
    ASSERT_TRUE(delete_routine(database(), removed.id));
    sql("UPDATE routines SET name='Renamed', prompt='A new prompt' WHERE id='" + edited.id + "'");
    auto gone = reschedule_routine(database(), removed.id, at(RUNNER_NOW));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM routines WHERE id='" + removed.id + "'"), "0");
    auto moved = reschedule_routine(database(), edited.id, at(RUNNER_NOW));
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ((*moved)->next_fire_at, "2026-05-04T11:00:00+00:00");
    auto stored = stored_routine(edited.id);
    EXPECT_EQ(stored.name, "Renamed");
    EXPECT_EQ(stored.prompt, "A new prompt");
    EXPECT_EQ(stored.last_fire_at, RUNNER_NOW);
    // A stored schedule that no longer resolves leaves no fire time, and says
    // why.
    sql("UPDATE routines SET timezone='Mars/Base', schedule_kind='daily', schedule_value='07:00' WHERE id='" +
        edited.id + "'");
    auto unresolved = reschedule_routine(database(), edited.id, at(RUNNER_NOW));
    ASSERT_TRUE(unresolved && *unresolved);
    EXPECT_EQ((*unresolved)->schedule_error, "Use a valid IANA timezone, such as Europe/London.");
    EXPECT_EQ(stored_routine(edited.id).next_fire_at, std::nullopt);
}

// With 130 finished runs the trim keeps the newest 100; a run in flight is
// never removed and counts among the newer runs.
TEST_F(RoutineRunnerTest, TheHistoryKeepsTheNewest100RunsOfEachRoutine)
{
    auto routine = add_routine("Busy");
    for (int i = 0; i < 130; ++i)
        add_run(routine.id, "completed", std::nullopt, std::nullopt, std::nullopt, "2026-05-03T10:00:00+00:00");
    auto task = add_task("running");
    auto in_flight = add_run(routine.id, "running", task, std::nullopt, std::nullopt, "2026-05-02T10:00:00+00:00");
    runner_->run_one_pass(at(RUNNER_NOW));
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM routine_runs"), "101");
    EXPECT_EQ(query_value(database(), "SELECT status FROM routine_runs WHERE id='" + in_flight + "'"), "running");
}

// A manual fire of the thread manager's absence: due routines are
// rescheduled without runs.
TEST_F(RoutineRunnerTest, WithoutThreadServicesDueRoutinesAreRescheduledWithoutRuns)
{
    auto routine = add_routine("Nightly", [](Routine& r) { r.next_fire_at = "2026-05-04T09:59:00+00:00"; });
    RoutineRunner runner(std::make_shared<RoutineServices>(RoutineServices{*state_, nullptr, nullptr}));
    runner.run_one_pass(at(RUNNER_NOW));
    EXPECT_TRUE(runs_of(routine.id).empty());
    EXPECT_EQ(stored_routine(routine.id).next_fire_at, "2026-05-04T11:00:00+00:00");
}

// The runner thread passes at once, then waits; stopping it ends the wait
// at once (well within the second that exit allows).
TEST_F(RoutineRunnerTest, StoppingEndsTheWaitingRunnerAtOnce)
{
    auto routine = add_routine("Nightly", [](Routine& r) {
        r.next_fire_at = "2026-05-04T09:59:00+00:00";
        r.execution_mode = "thread";
    });
    RoutineRunner runner(routines_, [] { return at(RUNNER_NOW); });
    runner.start();
    ASSERT_TRUE(
        wait_until([&] { return stored_routine(routine.id).last_fire_at == RUNNER_NOW; }, std::chrono::seconds(30)));
    auto before = std::chrono::steady_clock::now();
    runner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(runner.running());
}

}  // namespace
}  // namespace qm::testing
