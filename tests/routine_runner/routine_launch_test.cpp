// Launching a routine's run: the task path with its prompt, policy,
// skills, connectors and snapshot; the thread path; refusals while a run is
// in flight; the retried "running" write; a task stored only with its run's
// link; and a launch killed half-way.

#include "routine_fixture.h"

#include "agent_launch/mcp_launch.h"
#include "skills/skill_store.h"
#include "support/wait.h"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

extern char** environ;

namespace qm::testing {
namespace {

namespace json = boost::json;

const std::string NOW = "2026-05-04T10:00:00+00:00";

// This test program again, running only the tests of `suite`: a routine
// launch of `routine_id` on the store in `data`, for a test to kill. Its
// process id, or 0 when it could not be started.
pid_t start_launch_child(const std::string& suite, const std::filesystem::path& data, const std::string& routine_id)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry)
        variables.emplace_back(*entry);
    variables.push_back("QM_ROUTINE_CHILD_DATA=" + data.string());
    variables.push_back("QM_ROUTINE_CHILD_ROUTINE=" + routine_id);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + suite + ".*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return 0;
    return child;
}

// What a child of `start_launch_child` works on: the store and the routine
// to launch. None in a test program not started as such a child (or whose
// store cannot be opened).
struct LaunchChild {
    ApplicationState state;
    std::shared_ptr<WorkspaceServices> workspaces;
    std::string routine_id;
};
std::optional<LaunchChild> launch_child()
{
    const char* data = std::getenv("QM_ROUTINE_CHILD_DATA");
    const char* id = std::getenv("QM_ROUTINE_CHILD_ROUTINE");
    if (!data || !id)
        return std::nullopt;
    auto state = open_application_state(data);
    if (!state)
        return std::nullopt;
    auto workspaces = std::make_shared<WorkspaceServices>(
        *state, std::make_shared<RegistryWorkspaceTerminals>(state->terminal_registry(), WorkspaceTerminalHooks{}));
    return LaunchChild{*state, std::move(workspaces), id};
}

// In a child of `start_launch_child`: launches the stored routine `id`.
void launch_stored_routine(const RoutineServices& services, const std::string& id)
{
    auto routines = load_routines(services.database());
    ASSERT_TRUE(routines);
    for (const auto& routine : *routines)
        if (routine.id == id)
            (void)launch_routine_run(services, routine, "schedule", SystemTime(std::chrono::system_clock::now()));
}

std::string launch_text(const Result<RoutineLaunchOutcome, std::string>& outcome)
{
    if (!outcome)
        return outcome.error();
    switch (*outcome) {
    case RoutineLaunchOutcome::launched: return "launched";
    case RoutineLaunchOutcome::queued: return "queued";
    case RoutineLaunchOutcome::skipped: return "skipped";
    }
    return "?";
}

// "selected": the task gets the prompt with the policy line, every skill id
// (disabled ones too), only the usable connectors, and the run keeps a
// snapshot with sorted keys. A second launch meets the run in flight.
TEST_F(RoutineRunnerTest, ATaskRoutineStartsItsAgentWithPolicySkillsAndConnectors)
{
    ASSERT_TRUE(write_skill(database(), {std::nullopt, "review", "Review", "", "# Review twice"}));
    ASSERT_TRUE(write_skill(database(), {std::nullopt, "unused", "Unused", "", "# Not now"}));
    auto skills = *load_skills(database());
    sql("UPDATE skills SET enabled=0 WHERE slug='unused'");
    const std::string usable = "00000000-0000-4000-8000-0000000000a1";
    for (auto [id, connected, policy] :
         {std::tuple{usable, 1, "allow"}, std::tuple{std::string("00000000-0000-4000-8000-0000000000a2"), 1, "deny"},
          std::tuple{std::string("00000000-0000-4000-8000-0000000000a3"), 0, "allow"}})
        sql("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, enabled, "
            "tool_policy, created_at, updated_at) VALUES ('" +
            id +
            "', 'docs', 'Docs', 'http', "
            "'{\"url\":\"https://docs.example/mcp\"}', " +
            std::to_string(connected) + ", 1, '" + policy + "', 'c', 'u')");
    auto routine = add_routine("Nightly", [&](Routine& r) {
        r.permission_mode = "selected";
        r.next_fire_at = "2026-05-05T10:00:00+00:00";
        r.skill_ids = {skills[0].id, skills[1].id};
        r.plugin_ids = {usable, "00000000-0000-4000-8000-0000000000a2", "00000000-0000-4000-8000-0000000000a3"};
    });
    routine = stored_routine(routine.id);
    // The runner reads a due routine alone, with the same ids in the same order.
    auto alone = load_routine(database(), routine.id);
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ((*alone)->skill_ids, routine.skill_ids);
    EXPECT_EQ((*alone)->plugin_ids, routine.plugin_ids);
    EXPECT_EQ((*alone)->next_fire_at, routine.next_fire_at);

    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "manual", at(NOW))), "launched");
    auto runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    EXPECT_EQ(run.status, "running");
    EXPECT_EQ(run.trigger_reason, "manual");
    EXPECT_EQ(run.scheduled_at, "2026-05-05T10:00:00+00:00");
    EXPECT_EQ(run.started_at, NOW);
    ASSERT_TRUE(run.task_id);

    auto task = load_task(*run.task_id);
    const std::string policy =
        "\n\n[Quillmarrow routine policy: You may edit files in the isolated worktree and use only the selected "
        "plugins according to each plugin's configured approval policy. Stop for any other external or elevated "
        "action.]";
    EXPECT_EQ(task.prompt, routine.prompt + policy);
    ASSERT_EQ(task.runs.size(), 1u);
    EXPECT_EQ(task.runs[0].agent, AgentKind::codex);
    auto arguments = recorded_arguments(task.runs[0].id);
    std::string everything;
    for (const auto& argument : arguments)
        everything += argument + "\n";
    EXPECT_NE(everything.find("[Quillmarrow routine policy: You may edit files"), std::string::npos);
    EXPECT_NE(everything.find(plugin_mcp_server_name("docs", usable)), std::string::npos);
    EXPECT_EQ(query_value(database(), "SELECT group_concat(capability_id, ',') FROM capability_bindings WHERE "
                                      "target_kind='task' AND target_id='" +
                                          *run.task_id + "'"),
              skills[0].id + "," + skills[1].id + "," + usable);

    // The snapshot: compact, keys in ascending order at every level.
    auto text = query_value(database(), "SELECT snapshot_json FROM routine_runs WHERE id='" + run.id + "'");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json::serialize(with_sorted_keys(json::parse(*text))));
    auto snapshot = json::parse(*text).as_object();
    EXPECT_EQ(snapshot.size(), 4u);
    EXPECT_EQ(snapshot.at("pluginApprovalMode"), "configured-policy");
    ASSERT_EQ(snapshot.at("plugins").as_array().size(), 1u);
    EXPECT_EQ(snapshot.at("plugins").at(0), (json::object{{"id", usable},
                                                          {"name", "Docs"},
                                                          {"pluginId", "docs"},
                                                          {"toolPolicy", "allow"},
                                                          {"transport", "http"},
                                                          {"updatedAt", "u"}}));
    EXPECT_EQ(snapshot.at("skills").as_array().size(), 2u);
    EXPECT_EQ(snapshot.at("skills").at(0).at("version"), 1);
    EXPECT_EQ(snapshot.at("skills").at(0).at("digest"), json::value(skills[0].content_digest));
    EXPECT_EQ(snapshot.at("routine").as_object().size(), 23u);
    EXPECT_EQ(snapshot.at("routine").at("nextFireAt"), "2026-05-05T10:00:00+00:00");
    EXPECT_EQ(snapshot.at("routine").at("model"), nullptr);

    // While the run is in flight nothing more is written.
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "manual", at(NOW))), "skipped");
    routine.overlap_policy = "queue-one";
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "schedule", at(NOW))), "queued");
    EXPECT_EQ(runs_of(routine.id).size(), 1u);

    // An agent text that names no agent writes no run.
    auto odd = add_routine("Odd", [](Routine& r) { r.agent = "nobody"; });
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, odd, "manual", at(NOW))), "The routine agent is unsupported.");
    EXPECT_TRUE(runs_of(odd.id).empty());
    ASSERT_EQ(outcome(cancel_task(*services_, {*run.task_id}, DocumentForm::whole)), "ok");
}

// The policy line and the snapshot's approval mode follow the permission mode.
TEST_F(RoutineRunnerTest, ThePolicyLineFollowsThePermissionMode)
{
    Routine routine;
    routine.prompt = "Tidy";
    struct Case {
        std::string mode, ending, approval;
    };
    for (const auto& c : std::vector<Case>{
             {"full-access", "This routine was explicitly granted full access by the user.]", "all-selected"},
             {"review",
              "Selected plugins are available, but do not invoke plugin tools or perform external/elevated actions "
              "without user review.]",
              "review-required"},
             {"anything else",
              "Selected plugins are available, but do not invoke plugin tools or perform external/elevated actions "
              "without user review.]",
              "review-required"}}) {
        routine.permission_mode = c.mode;
        auto prompt = routine_task_prompt(routine);
        EXPECT_TRUE(prompt.starts_with("Tidy\n\n[Quillmarrow routine policy: ")) << prompt;
        EXPECT_EQ(prompt.substr(prompt.size() - c.ending.size()), c.ending) << c.mode;
        EXPECT_EQ(routine_run_snapshot(routine, {}, {}).at("pluginApprovalMode"), json::value(c.approval));
    }
}

// The thread path sends the prompt, without the policy, as the new thread's
// first message; the next pass completes the run when the thread is idle.
// A refused first message leaves the thread and a failed run without it.
TEST_F(RoutineRunnerTest, AThreadRoutineSendsItsPromptAsTheFirstTurn)
{
    auto routine = add_routine("Thread work", [](Routine& r) {
        r.execution_mode = "thread";
        r.permission_mode = "full-access";
        r.consecutive_failures = 2;
    });
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "manual", at(NOW))), "launched");
    ASSERT_EQ(dispatcher_->turns.size(), 1u);
    const auto& turn = dispatcher_->turns[0];
    EXPECT_EQ(turn.prompt.substr(0, routine.prompt.size()), routine.prompt);
    EXPECT_EQ(turn.prompt.find("routine policy"), std::string::npos);
    EXPECT_EQ(turn.thread.title, "Thread work");
    EXPECT_EQ(turn.thread.permission_mode, ThreadPermissionMode::yolo);
    auto runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "running");
    EXPECT_EQ(runs[0].thread_id, turn.thread.id);
    runner_->run_one_pass(at("2026-05-04T10:00:20+00:00"));
    EXPECT_EQ(runs_of(routine.id)[0].status, "completed");
    EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 0);

    dispatcher_->refuse = true;
    auto threads_before = query_value(database(), "SELECT COUNT(*) FROM workspace_threads");
    auto refused = launch_routine_run(*routines_, routine, "manual", at("2026-05-04T10:01:00+00:00"));
    ASSERT_FALSE(refused);
    runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].error, refused.error());
    EXPECT_EQ(runs[0].thread_id, std::nullopt);
    EXPECT_TRUE(runs[0].finished_at);
    EXPECT_EQ(std::stoi(*query_value(database(), "SELECT COUNT(*) FROM workspace_threads")),
              std::stoi(*threads_before) + 1);
    EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 1);
}

// A thread routine needs a terminal group: in a workspace whose only tab is
// a browser, the launch writes a failed run and counts it.
TEST_F(RoutineRunnerTest, AThreadRoutineWithoutATerminalGroupFails)
{
    auto summary = load_workspace_summary(database(), workspace_id_);
    ASSERT_TRUE(summary);
    summary->tabs = {BrowserTab{"browser-1", "Docs", "https://example.invalid/", std::nullopt}};
    summary->active_tab_id = "browser-1";
    ASSERT_TRUE(save_workspace_summary(database(), *summary));
    auto routine = add_routine("Thread work", [](Routine& r) { r.execution_mode = "thread"; });
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "manual", at(NOW))),
              "Thread routines require a terminal group in the selected workspace.");
    auto runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].error, "Thread routines require a terminal group in the selected workspace.");
    EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 1);
    EXPECT_TRUE(dispatcher_->turns.empty());
}

// The write that marks a started run "running" is tried again when the
// store refuses it for a moment, so the run keeps its task.
int refusals_left = 0;

TEST_F(RoutineRunnerTest, ARefusedRunningWriteIsTriedAgain)
{
    {
        auto guard = lock_storage(database());
        ASSERT_TRUE(guard);
        ASSERT_EQ(sqlite3_create_function((*guard)->handle(), "refuse_running", 0, SQLITE_UTF8, nullptr,
                                          [](sqlite3_context* context, int, sqlite3_value**) {
                                              sqlite3_result_int(context, refusals_left > 0 ? refusals_left-- : 0);
                                          },
                                          nullptr, nullptr),
                  SQLITE_OK);
    }
    sql("CREATE TEMP TRIGGER refuse_running BEFORE UPDATE OF status ON routine_runs "
        "WHEN NEW.status='running' AND refuse_running() BEGIN SELECT RAISE(ABORT, 'refused for a moment'); END");
    refusals_left = 2;
    auto routine = add_routine("Nightly");
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "manual", at(NOW))), "launched");
    EXPECT_EQ(refusals_left, 0);
    auto runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "running");
    EXPECT_TRUE(runs[0].task_id);
    ASSERT_EQ(outcome(cancel_task(*services_, {*runs[0].task_id}, DocumentForm::whole)), "ok");
}

// The task's row and the run's link to it are one write: a link the store
// refuses, standing for a launch cut off between the two, leaves no task
// behind that the run would not name, and the run fails as not launched
// rather than later as interrupted before a task was created.
TEST_F(RoutineRunnerTest, ATaskIsStoredOnlyTogetherWithItsRunsLink)
{
    sql("CREATE TEMP TRIGGER refuse_link BEFORE UPDATE OF task_id ON routine_runs "
        "WHEN NEW.task_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'cut off'); END");
    auto routine = add_routine("Nightly");
    const std::string not_launched = "The routine agent could not be launched. Persistent agent state could not be "
                                     "updated.";
    EXPECT_EQ(launch_text(launch_routine_run(*routines_, routine, "manual", at(NOW))), not_launched);
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM tasks"), "0");
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM agent_runs"), "0");
    auto runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].error, not_launched);
    EXPECT_EQ(runs[0].task_id, std::nullopt);
}

// A launch in another process, killed with SIGKILL after its thread was
// created and before its run was marked running: the run stays "starting"
// through the grace, then fails once, and later passes count nothing more.
TEST_F(RoutineRunnerTest, ALaunchKilledHalfWayIsFailedOnceAfterItsGrace)
{
    auto routine = add_routine("Killed", [](Routine& r) { r.execution_mode = "thread"; });
    pid_t child = start_launch_child("RoutineLaunchChild", data(), routine.id);
    ASSERT_GT(child, 0);
    bool hung = wait_until(
        [&] {
            auto runs = runs_of(routine.id);
            return runs.size() == 1 && runs[0].status == "starting" &&
                   query_value(database(), "SELECT COUNT(*) FROM workspace_threads WHERE status='running'") == "1";
        },
        std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(hung);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto started = at(*runs_of(routine.id)[0].started_at);
    runner_->run_one_pass(started + std::chrono::seconds(60));
    EXPECT_EQ(runs_of(routine.id)[0].status, "starting");
    for (int seconds : {121, 141, 161}) {
        runner_->run_one_pass(started + std::chrono::seconds(seconds));
        auto runs = runs_of(routine.id);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].status, "failed");
        EXPECT_EQ(runs[0].error, "The routine launch was interrupted before a task was created.");
        EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 1);
    }
}

// A task launch in another process, killed with SIGKILL once its task and
// run are stored and its agent is being started: the run names its task,
// and after the next start (which fails the cut-off run and so its task)
// it ends as that task did, not as a launch that never created one.
TEST_F(RoutineRunnerTest, ATaskLaunchKilledHalfWayFollowsItsTask)
{
    auto routine = add_routine("Killed task");
    pid_t child = start_launch_child("RoutineTaskLaunchChild", data(), routine.id);
    ASSERT_GT(child, 0);
    bool hung = wait_until(
        [&] { return query_value(database(), "SELECT COUNT(*) FROM agent_runs WHERE status='preparing'") == "1"; },
        std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(hung);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto task_id = query_value(database(), "SELECT id FROM tasks");
    ASSERT_TRUE(task_id);
    EXPECT_EQ(runs_of(routine.id)[0].task_id, task_id);
    // The next start.
    ASSERT_TRUE(open_application_state(data()));
    EXPECT_EQ(query_value(database(), "SELECT status FROM tasks"), "failed");

    auto started = at(*runs_of(routine.id)[0].started_at);
    runner_->run_one_pass(started + std::chrono::seconds(121));
    auto runs = runs_of(routine.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].error, "The routine agent run failed.");
    EXPECT_EQ(runs[0].task_id, task_id);
    EXPECT_EQ(stored_routine(routine.id).consecutive_failures, 1);
}

// The process that ATaskLaunchKilledHalfWayFollowsItsTask kills: its agents'
// environment is never ready, so the launch stops inside the task's first
// run. Skipped unless started by that test.
TEST(RoutineTaskLaunchChild, LaunchesATaskWhoseAgentNeverStarts)
{
    auto child = launch_child();
    if (!child)
        GTEST_SKIP() << "started only by ATaskLaunchKilledHalfWayFollowsItsTask";
    auto& [state, workspaces, id] = *child;
    auto runs = std::make_shared<RunServices>(state, workspaces);
    runs->capture_environment = []() -> AgentLaunchEnvironment {
        for (;;)
            ::pause();
    };
    RoutineServices services{state, runs, nullptr};
    launch_stored_routine(services, id);
    FAIL() << "the launch was expected never to end";
}

// The process that ALaunchKilledHalfWayIsFailedOnceAfterItsGrace kills: it
// launches the routine through a thread runtime whose turn never ends.
// Skipped unless started by that test.
TEST(RoutineLaunchChild, LaunchesThroughATurnThatNeverEnds)
{
    auto child = launch_child();
    if (!child)
        GTEST_SKIP() << "started only by ALaunchKilledHalfWayIsFailedOnceAfterItsGrace";
    auto& [state, workspaces, id] = *child;
    auto threads = std::make_shared<ThreadServices>(state, workspaces);
    auto dispatcher = std::make_shared<FakeDispatcher>(*threads);
    dispatcher->agent = [](const ThreadTurn&) {
        for (;;)
            ::pause();
    };
    threads->find_dispatcher = [dispatcher] { return dispatcher; };
    threads->resolve_agent_executable = [](AgentKind) { return std::optional<std::string>("/bin/true"); };
    RoutineServices services{state, nullptr, threads};
    launch_stored_routine(services, id);
    FAIL() << "the launch was expected never to end";
}

}  // namespace
}  // namespace qm::testing
