/*
 * Gives each routine test a fresh set of services wired to fakes, plus helpers that put rows
 * straight into the store and read them back. Setup builds the thread services first, then the
 * dispatcher on top of them, then the routine services that join task and thread launching, and
 * last the runner; teardown goes the opposite way. Tests either launch a routine directly or call
 * the runner's pass with a chosen time, then compare the stored rows and the turns the dispatcher
 * kept.
 */
#pragma once
// A real store, a real git repository as the workspace, fake agent programs
// for routine tasks (no model can run here) and a fake thread runtime that
// records turns, with the routine runner driven by injected times.

#include "run_fixture.h"
#include "thread_fixture.h"

#include "common/uuid.h"
#include "plugins/plugin_connection.h"
#include "routine_runner/routine_runner.h"
#include "routines/routine_store.h"
#include "skills/skill_store.h"

#include <boost/json.hpp>

namespace qm::testing {

// The text must be valid RFC 3339, as the parse result is dereferenced without a check.
inline SystemTime at(const std::string& text) { return parse_rfc3339(text)->time; }
inline std::string text_of(SystemTime time)
{
    // The offset suffix writes UTC as "+00:00", the form used by the time literals in these tests,
    // so results can be compared as plain text.
    return format_rfc3339(time, FractionDigits::AsNeeded, UtcSuffix::Offset);
}

class RoutineRunnerTest : public RunStoreTest {
protected:
    void SetUp() override
    {
        // The base goes first, because the steps below use its temporary directory, state and
        // workspaces.
        RunStoreTest::SetUp();
        std::filesystem::create_directories(temp_.path() / "tmp");
        ::setenv("TMPDIR", (temp_.path() / "tmp").c_str(), 1);
        ::setenv("FAKE_RUN_MODE", "ask", 1);
        add_repository_workspace();
        threads_ = std::make_shared<ThreadServices>(*state_, workspaces_);
        dispatcher_ = std::make_shared<FakeDispatcher>(*threads_);
        // Looks the member up on each call instead of holding its own reference, so the thread
        // services do not keep the dispatcher alive.
        threads_->find_dispatcher = [this] { return dispatcher_; };
        // Every agent kind resolves to the same harmless program, so thread launches need no
        // installed agent.
        threads_->resolve_agent_executable = [](AgentKind) { return std::optional<std::string>("/bin/true"); };
        // The base fixture keeps ownership of `services_`; the empty deleter only lends it out.
        // The routine services must therefore be gone before the base releases it.
        routines_ = std::make_shared<RoutineServices>(
            RoutineServices{*state_, std::shared_ptr<const RunServices>(services_.get(), [](const RunServices*) {}),
                            threads_});
        runner_ = std::make_unique<RoutineRunner>(routines_);
    }

    void TearDown() override
    {
        // Users are dropped before what they use, and all of them before the base fixture is torn
        // down.
        runner_.reset();
        routines_.reset();
        dispatcher_.reset();
        threads_.reset();
        RunStoreTest::TearDown();
        ::unsetenv("TMPDIR");
    }

    // A stored routine: a task routine of Codex, every 60 minutes in UTC,
    // not due, with the changes of `edit`.
    Routine add_routine(const std::string& name, const std::function<void(Routine&)>& edit = {})
    {
        Routine routine;
        routine.id = new_uuid_v4()->hyphenated();
        routine.name = name;
        routine.prompt = "Check the nightly build";
        routine.workspace_id = workspace_id_;
        routine.agent = "codex";
        routine.execution_mode = "terminal";
        routine.schedule_kind = "interval";
        routine.schedule_value = "60";
        routine.timezone = "UTC";
        routine.permission_mode = "review";
        routine.overlap_policy = "skip";
        routine.catchup_policy = "coalesce";
        routine.created_at = routine.updated_at = "2026-05-01T00:00:00+00:00";
        // Runs after the defaults and before the write, so it can replace any field, even the id.
        // The returned routine is what was written; later changes, such as the failure count, show
        // only through `stored_routine`.
        if (edit)
            edit(routine);
        auto written = write_routine(database(), routine);
        EXPECT_TRUE(written) << written.error().debug_string();
        return routine;
    }

    Routine stored_routine(const std::string& id)
    {
        auto routines = load_routines(database());
        EXPECT_TRUE(routines);
        for (auto& routine : *routines)
            if (routine.id == id)
                return routine;
        // An unknown id fails the test but does not stop it; the caller goes on with an empty
        // routine.
        ADD_FAILURE() << "no routine " << id;
        return {};
    }

    // Every run of the routine, newest first.
    std::vector<RoutineRun> runs_of(const std::string& routine_id)
    {
        auto runs = load_routine_runs(database(), routine_id);
        EXPECT_TRUE(runs);
        return runs ? *runs : std::vector<RoutineRun>{};
    }

    // A run row as a crash or an earlier launch may have left it.
    std::string add_run(const std::string& routine_id, const std::string& status,
                        const std::optional<std::string>& task_id, const std::optional<std::string>& thread_id,
                        const std::optional<std::string>& started_at, const std::string& created_at)
    {
        RoutineRun run;
        run.id = new_uuid_v4()->hyphenated();
        run.routine_id = routine_id;
        run.scheduled_at = created_at;
        run.started_at = started_at;
        run.status = status;
        run.trigger_reason = "schedule";
        run.task_id = task_id;
        run.thread_id = thread_id;
        run.snapshot = boost::json::object{};
        run.created_at = created_at;
        auto inserted = insert_routine_run(database(), run);
        // Both the call and the value it returns must be true, so an insert that reports false
        // without an error also fails the test.
        EXPECT_TRUE(inserted && *inserted);
        return run.id;
    }

    // A stored task in `status` with one Codex run.
    std::string add_task(const std::string& status, bool needs_input = false)
    {
        auto task = insert_task_row(database(), "stored task", workspace_id_, std::nullopt);
        EXPECT_TRUE(task);
        auto run = insert_agent_run_row(database(), task->id, AgentKind::codex, std::nullopt, std::nullopt,
                                        std::nullopt);
        EXPECT_TRUE(run);
        // Sets the state directly, without running an agent. For example, `add_task("running",
        // true)` stores the task as running and its run with needs_input 1, while the run's own
        // status stays as inserted.
        sql("UPDATE tasks SET status='" + status + "' WHERE id='" + task->id +
            "'; UPDATE agent_runs SET needs_input=" + (needs_input ? "1" : "0") + " WHERE id='" + run->id + "'");
        return task->id;
    }

    // A new thread of the workspace's terminal group, then put in `status`.
    std::string add_thread(const std::string& status)
    {
        CreateWorkspaceThreadRequest request;
        request.workspace_id = workspace_id_;
        request.tab_id = terminal_tab();
        auto thread = create_workspace_thread(*threads_, request);
        EXPECT_TRUE(thread) << (thread ? "" : thread.error().code);
        // The request carries no status, so the wanted one is written over whatever creation
        // stored.
        sql("UPDATE workspace_threads SET status='" + status + "' WHERE id='" + thread->id + "'");
        return thread->id;
    }

    // The id of the first terminal tab in the summary's order, passing over other kinds such as
    // browsers; an empty string when there is none, which does not itself fail the test.
    std::string terminal_tab()
    {
        auto summary = load_workspace_summary(database(), workspace_id_);
        EXPECT_TRUE(summary);
        for (const auto& tab : summary->tabs)
            if (const auto* terminal = std::get_if<TerminalTab>(&tab))
                return terminal->id;
        return {};
    }

    std::shared_ptr<ThreadServices> threads_;
    // Tests read its recorded `turns` and set `refuse` to make the next first message fail.
    std::shared_ptr<FakeDispatcher> dispatcher_;
    std::shared_ptr<RoutineServices> routines_;
    std::unique_ptr<RoutineRunner> runner_;
};

}  // namespace qm::testing
