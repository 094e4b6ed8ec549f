// What a killed application leaves behind, and what the next start settles:
// worktrees of launches cut off inside or right after `git worktree add`,
// applies and undos cut off before or after they changed the workspace, and
// processes that left their terminal's process group. A `git` wrapper on PATH
// stops at the chosen moment and says so with a marker file; the test then
// kills the real executable with SIGKILL and starts it again.

#include "store_and_output.h"
#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit for a single wait or exit, not for a whole test. Waits poll every 20 ms, so a
// large value costs time when something fails, not when it works.
constexpr auto DEADLINE = 60s;

// Stops the first git call whose arguments hold the pattern in
// $QM_GIT_PAUSE_DIR/rule ("before PATTERN": before git runs; "after
// PATTERN": once git has run), touches "entered" and waits for "release";
// it then exits without answering, as the application is gone by then.
constexpr const char* GIT_WRAPPER = R"sh(#!/bin/sh
dir="$QM_GIT_PAUSE_DIR"
if [ -n "$dir" ] && [ -f "$dir/rule" ]; then
  rule=$(cat "$dir/rule")
  when=${rule%% *}
  pattern=${rule#* }
  case " $* " in
    *" $pattern "*)
      if mkdir "$dir/claimed" 2>/dev/null; then
        if [ "$when" = after ]; then /usr/bin/git "$@"; fi
        : > "$dir/entered"
        while [ ! -e "$dir/release" ]; do sleep 0.02; done
        exit 1
      fi
      ;;
  esac
fi
exec /usr/bin/git "$@"
)sh";

// The shared wait with this file's longer deadline: each step here starts
// or kills the whole application.
bool wait_until(const std::function<bool()>& condition) { return qm::testing::wait_until(condition, DEADLINE, 20ms); }

// Alive and not a zombie waiting for its parent.
bool process_alive(pid_t pid)
{
    // For a pid that no longer exists the file does not open, the text stays empty, and the search
    // for the bracket below then gives false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in brackets and may itself hold spaces or brackets, so the last
    // closing bracket is the one to count from. In "4242 (sleep) Z 1" it is at index 11, and the
    // state letter is at 13: Z, so the process counts as dead although its entry still exists.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Fixed so that the row written by store_blocked_team_run and the later retry request name the
// same run.
constexpr const char* RUN_ID = "5f0e2a9c-1111-4222-8333-444455556666";
constexpr const char* TEAM_ID = "44444444-4444-4444-8444-444444444444";
// Used in the team snapshot, the work item and the plan. The three must agree, or the item would
// be assigned to a member the team does not have.
constexpr const char* WORKER_ID = "22222222-2222-4222-8222-222222222222";

// The role serves as the member's name as well, and it selects the preset: "orchestrator" keeps
// its own, anything else, such as "worker", gets "backend". The arguments go into the JSON
// unescaped, so they must not hold quotes or backslashes.
std::string crash_member(const char* id, const char* role)
{
    return std::string(R"({"agent":"claude","effort":null,"enabled":true,"id":")") + id +
           R"(","instructions":"Keep it small","model":null,"name":")" + role +
           R"(","pluginIds":[],"providerId":null,"role":")" + role + R"(","rolePreset":")" +
           (std::string(role) == "orchestrator" ? "orchestrator" : "backend") + R"(","skillIds":[],"sortOrder":0})";
}

// Builds an item that has already failed, which fits the blocked run it is stored with. The id
// feeds the texts too: "a" gives the title "a" and the instructions "Write a.txt". It is not
// escaped.
std::string work_item(const std::string& id)
{
    return R"({"assigneeMemberId":")" + std::string(WORKER_ID) +
           R"(","agentRunId":null,"completionCriteria":["done"],)"
           R"("dependsOn":[],"fileHints":[],"id":")" +
           id + R"(","instructions":"Write )" + id +
           R"(.txt","finishedAt":null,"startedAt":null,"status":"failed","summary":null,"title":")" + id +
           R"(","userReviewCriteria":[]})";
}

// A repository with one commit, the git wrapper and fake agents on PATH.
struct CrashWorld {
    // The application's data folder, kept apart from the repository. It belongs to the world and
    // not to a process, so a second AppProcess finds what the killed one stored.
    TempDir data;
    TempDir root;
    // Handed to each AppProcess at its start. A test that needs other values has to change them
    // before it creates the process.
    std::map<std::string, std::string> environment;

    // Builds everything an application start relies on. The pause folder has no rule file yet, so
    // the wrapper passes calls straight to git until pause_git is called.
    CrashWorld()
    {
        auto bin = root / "bin";
        fs::create_directories(bin);
        fs::create_directories(pause());
        fs::create_directories(root / "team");
        write_file(bin / "git", GIT_WRAPPER);
        fs::permissions(bin / "git", fs::perms::owner_all);
        // The agent named in a request decides which fake runs: "codex" starts the run agent, and
        // "claude", which crash_member names, starts the team worker.
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "runs" / "fake-run-agent", bin / "codex");
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "team_runs" / "fake-team-worker", bin / "claude");
        // The bin folder comes first on PATH, so a plain `git` finds the wrapper and the agent
        // names find the fakes. The wrapper calls /usr/bin/git by its full path and so never finds
        // itself. The two GIT_CONFIG settings keep the machine's own git configuration from
        // changing results.
        environment = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", (root / "home").string()},
                       {"FAKE_RUN_MODE", "ask"},
                       {"FAKE_TEAM_DIR", (root / "team").string()},
                       {"QM_GIT_PAUSE_DIR", pause().string()},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"}};
        fs::create_directories(repo());
        // This content is the baseline: the apply tests expect a.txt to read "one" again after an
        // interrupted apply.
        write_file(repo() / "a.txt", "one\n");
        // The branch is named here because the launch test compares the branch list with exactly
        // "main"; git's default name can differ between machines.
        git({"init", "-q", "-b", "main"});
        git({"add", "a.txt"});
        // The identity is given on the command line, so the commit does not depend on a configured
        // user.
        git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
    }

    // Setup calls take the real git by its full path and so can neither trigger nor wait on an
    // armed rule. The function returns void because ASSERT_TRUE requires it.
    void git(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), "/usr/bin/git");
        ASSERT_TRUE(run_in_directory(arguments, repo()));
    }

    fs::path repo() const { return root / "repo"; }
    fs::path pause() const { return root / "pause"; }

    // Arms the wrapper for the next matching git call.
    void pause_git(const std::string& rule) const
    {
        // Clears the markers of an earlier pause as well as its rule. An old "claimed" would make
        // the wrapper's mkdir fail and let the call through, and an old "release" would end the
        // pause at once. With the rule "before worktree add", the wrapper takes "before" as the
        // moment and "worktree add" as the pattern, which must appear as neighbouring arguments.
        fs::remove_all(pause());
        fs::create_directories(pause());
        write_file(pause() / "rule", rule);
    }

    // Lets a stopped wrapper end, and disarms it.
    void release_git() const
    {
        // The held wrapper polls for this file and then exits with 1. In the "before" case git has
        // therefore never run for that call. Removing the rule lets the git calls of the next
        // start go straight through.
        write_file(pause() / "release", "");
        fs::remove(pause() / "rule");
    }

    // Gives false when the deadline passes instead of failing the test, so the caller can still
    // clean up.
    bool git_entered() const
    {
        return wait_until([&] { return fs::exists(pause() / "entered"); });
    }

    // The porcelain list opens with the main worktree at position 0, and each further one starts
    // with another "worktree " line. A search from position 1 therefore finds nothing exactly when
    // the main worktree is alone. Like the two readers below, it calls the real git, past the
    // wrapper.
    std::string worktrees() const { return capture({"/usr/bin/git", "worktree", "list", "--porcelain"}, repo()); }
    std::string branches() const { return capture({"/usr/bin/git", "branch", "--format=%(refname:short)"}, repo()); }
    std::string status() const { return capture({"/usr/bin/git", "status", "--porcelain"}, repo()); }

    // Nothing of ours in the data folder's scratch and pending-worktree
    // folders, nor (with `worktrees`) any worktree at all.
    std::vector<std::string> leftovers(bool worktrees = true) const
    {
        std::vector<std::string> found;
        // A folder that was never created sets this error and its loop ends before the first step,
        // so a missing folder counts as empty and does not throw.
        std::error_code ec;
        for (const auto& folder : {data.path() / "scratch", data.path() / "pending-worktrees"})
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                found.push_back(it->path().string());
        // A linked worktree holds `.git` as a file, not a folder, so the check asks for existence
        // alone. With `worktrees` false the loop condition fails at once and this part adds
        // nothing.
        for (fs::recursive_directory_iterator it(data.path() / "worktrees", ec), end; worktrees && !ec && it != end;
             it.increment(ec))
            if (it->is_directory() && fs::exists(it->path() / ".git"))
                found.push_back(it->path().string());
        return found;
    }

    // Writes the run straight into the store, so a retry can be tested without first driving a
    // team into failure. It needs the id of an existing workspace, so open_workspace has to come
    // first.
    void store_blocked_team_run(const std::string& workspace_id) const
    {
        std::string team = R"({"createdAt":"2026-12-13T10:00:00.000Z","description":"","github":{"enabled":false,)"
                           R"("projectId":"","projectNumber":0,"projectOwner":"","projectTitle":"","projectUrl":"",)"
                           R"("repository":"","statusFieldId":"","statusMapping":{},"statusNames":{}},)"
                           R"("id":")" +
                           std::string(TEAM_ID) + R"(","members":[)" +
                           crash_member("11111111-1111-4111-8111-111111111111", "orchestrator") + "," +
                           crash_member(WORKER_ID, "worker") +
                           R"(],"name":"Builders","policy":{"autoDispatchValidPlans":false,"maxConcurrentWorkers":2,)"
                           R"("maxRevisionRounds":1,"maxWorkItems":5},"updatedAt":"2026-12-13T10:00:00.000Z",)"
                           R"("workspaceId":")" +
                           workspace_id + R"("})";
        std::string items = "[" + work_item("a") + "]";
        // The plan repeats the id, assignee, title and instructions of work_item("a"); change both
        // together.
        std::string plan = R"({"items":[{"assigneeMemberId":")" + std::string(WORKER_ID) +
                           R"(","completionCriteria":["done"],"dependsOn":[],"fileHints":[],"id":"a",)"
                           R"("instructions":"Write a.txt","title":"a","userReviewCriteria":[]}],"summary":"One"})";
        // Adds the quotes without escaping, so none of the texts passed here may hold a single
        // quote.
        auto quote = [](const std::string& text) { return "'" + text + "'"; };
        sql(data.path(), "INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, "
                         "plan_json, work_items_json, error, created_at, updated_at) VALUES (" +
                             quote(RUN_ID) + "," + quote(TEAM_ID) + "," + quote(workspace_id) +
                             ", 'One file', 'blocked', " + quote(team) + "," + quote(plan) + "," + quote(items) +
                             ", 'A team worker did not complete successfully.', '2026-12-13T10:00:00.000Z', "
                             "'2026-12-13T10:00:00.000Z')");
    }
};

struct Opened {
    std::string workspace;
    std::string tab;
};

// Asks for one terminal, which gives the tab at index 0 that the thread requests need later. Git
// is not initialised because CrashWorld has already made the repository.
Opened open_workspace(Bridge& bridge, const CrashWorld& world)
{
    auto created = bridge.ok("phase_five_create_workspace", R"({"name":"Crash","path":)" +
                                                                json_text(world.repo().string()) +
                                                                R"(,"terminals":["bash"],"initializeGit":false})");
    return {std::string(created.at("workspace").at("id").as_string()),
            std::string(created.at("workspace").at("tabs").at(0).at("id").as_string())};
}

// Kills the application while its call is held by the wrapper; the call
// itself never gets its answer.
void kill_while_held(AppProcess& app, CrashWorld& world, const std::string& command, const std::string& request)
{
    // The call blocks for as long as the wrapper holds git, so it runs on its own thread while
    // this one waits and kills. The strings are copied; the application is captured by reference,
    // which holds because the thread is joined before the function returns.
    std::thread caller([&app, command, request] { (void)app.call(command, R"({"request":)" + request + "}"); });
    bool entered = world.git_entered();
    // An expectation and not an assertion: if git is never reached, the kill, the release and the
    // join below still have to happen.
    EXPECT_TRUE(entered) << command;
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    app.wait_exit(DEADLINE);
    // Comes after the application's exit. Released earlier, the wrapper would report a failed git
    // call to a living application, which could then tidy up by itself, and the next start would
    // have nothing to settle.
    world.release_git();
    caller.join();
}

enum class Owner { task_run, team_run, thread };

struct LaunchCase {
    Owner owner;
    // "before": git has made nothing yet; "after": the worktree and its
    // branch exist, and the application has not heard back.
    const char* when;
};

std::string owner_name(Owner owner)
{
    switch (owner) {
    case Owner::task_run: return "task run";
    case Owner::team_run: return "team run";
    case Owner::thread: return "thread";
    }
    // The switch has no default, so compilers can warn when a new enumerator lacks a name; this
    // return is for values outside the enumeration.
    return "";
}

TEST(CrashRecovery, ALaunchKilledAroundItsWorktreeLeavesNothingAfterTheNextStart)
{
    const LaunchCase cases[] = {
        {Owner::task_run, "before"}, {Owner::task_run, "after"}, {Owner::team_run, "before"},
        {Owner::team_run, "after"},  {Owner::thread, "before"},  {Owner::thread, "after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(owner_name(c.owner) + " killed " + c.when + " git worktree add");
        // Each case gets new folders, so leftovers of one cannot hide or cause a failure in the
        // next.
        CrashWorld world;
        {
            AppProcess app(world.data.path(), world.environment);
            ASSERT_TRUE(app.started());
            Bridge bridge(app);
            auto opened = open_workspace(bridge, world);
            // Armed after the workspace is open, so that git calls made while opening it cannot
            // use up the single pause.
            world.pause_git(std::string(c.when) + " worktree add");
            switch (c.owner) {
            case Owner::task_run:
                kill_while_held(app, world, "phase_seven_create_task",
                                R"({"workspaceId":")" + opened.workspace +
                                    R"(","prompt":"Fix it","agents":["codex"]})");
                break;
            case Owner::team_run:
                world.store_blocked_team_run(opened.workspace);
                kill_while_held(app, world, "phase_seven_retry_blocked_team_run",
                                std::string(R"({"runId":")") + RUN_ID + R"("})");
                break;
            case Owner::thread:
                kill_while_held(app, world, "phase_eleven_create_workspace_thread",
                                R"({"workspaceId":")" + opened.workspace + R"(","tabId":")" + opened.tab +
                                    R"(","agent":"codex"})");
                break;
            }
        }

        // The second start works on the same data folder. The checks below do not poll, so
        // everything has to be settled by the time the application counts as started.
        AppProcess app(world.data.path(), world.environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        // No worktree, branch or scratch folder is left, and the store holds
        // nothing that still waits for one.
        EXPECT_EQ(world.worktrees().find("worktree ", 1), std::string::npos) << world.worktrees();
        // An exact comparison, because `git worktree add` can create a branch that would outlast
        // the removal of its folder.
        EXPECT_EQ(world.branches(), "main\n");
        EXPECT_EQ(world.leftovers(), std::vector<std::string>{});
        // Rows may remain as long as they have reached an end state. For threads, below, the whole
        // table has to be empty: a thread whose creation was cut off must not exist at all.
        EXPECT_EQ(sql(world.data.path(), "SELECT status FROM agent_runs WHERE status IN ('queued', 'preparing', "
                                         "'running')"),
                  std::vector<std::string>{});
        EXPECT_EQ(sql(world.data.path(), "SELECT status FROM tasks WHERE status IN ('queued', 'running')"),
                  std::vector<std::string>{});
        EXPECT_EQ(sql(world.data.path(), "SELECT id FROM workspace_threads"), std::vector<std::string>{});
        EXPECT_EQ(sql(world.data.path(), "SELECT status FROM team_runs WHERE status NOT IN ('failed', 'blocked')"),
                  std::vector<std::string>{});
        // Shows that neither the launch nor the clean-up touched the user's own checkout.
        EXPECT_EQ(world.status(), "");
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_EQ(app.wait_exit(DEADLINE), 0);
    }
}

TEST(CrashRecovery, AKeyGivenTwiceIsRefusedByEveryCommand)
{
    CrashWorld world;
    // Gives the second path a real file. Both values would be readable, so a refusal can only come
    // from the repeated key.
    write_file(world.repo() / "README.md", "readme\n");
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto opened = open_workspace(bridge, world);
    // Sends the body as written, with its outer "request" key, because one of the cases repeats
    // that very key.
    auto read = [&](const std::string& body) { return app.call("phase_five_read_workspace_file", body); };
    // The control: with each key given once the same command succeeds, so the refusals below are
    // not caused by the path or the workspace.
    auto once = read(R"({"request":{"workspaceId":")" + opened.workspace + R"(","relativePath":"a.txt"}})");
    EXPECT_EQ(once.first, 200);
    struct Case {
        std::string body;
        std::string refusal;
    };
    // One case repeats a key inside the request, the other repeats the request itself, so the
    // check has to cover both levels.
    const Case cases[] = {
        {R"({"request":{"workspaceId":")" + opened.workspace +
             R"(","relativePath":"a.txt","relativePath":"README.md"}})",
         "duplicate field `relativePath`"},
        {R"({"request":{"workspaceId":")" + opened.workspace +
             R"(","relativePath":"a.txt"},"request":{"workspaceId":")" + opened.workspace +
             R"(","relativePath":"README.md"}})",
         "duplicate field `request`"},
    };
    for (const auto& c : cases) {
        auto [status, value] = read(c.body);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(value, boost::json::value("invalid args `request` for command `phase_five_read_workspace_file`: " +
                                            c.refusal));
    }
    // The same for a command of another area, and for one with a large body.
    auto [status, value] = app.call("phase_seven_create_task", R"({"request":{"workspaceId":")" + opened.workspace +
                                                                   R"(","prompt":")" + std::string(100'000, 'x') +
                                                                   R"(","agents":["codex"],"agents":["codex"]}})");
    // The repeated key follows a prompt of 100,000 characters, and both its values are equal:
    // neither the size nor the equality excuses it.
    EXPECT_EQ(status, 400);
    EXPECT_EQ(value, boost::json::value(
                         "invalid args `request` for command `phase_seven_create_task`: duplicate field `agents`"));
    // The refusal has to come before the command does any work, so no task may have been stored.
    EXPECT_EQ(sql(world.data.path(), "SELECT id FROM tasks"), std::vector<std::string>{});
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(DEADLINE), 0);
}

enum class Change { run_apply, thread_apply, thread_undo };

struct ChangeCase {
    Change change;
    // "before": git has not written the workspace yet; "after": it has, and
    // the application has not heard back.
    const char* when;
};

std::string change_name(Change change)
{
    switch (change) {
    case Change::run_apply: return "run apply";
    case Change::thread_apply: return "thread apply";
    case Change::thread_undo: return "thread undo";
    }
    return "";
}

// Boost.JSON throws when the value is not a string, so an answer of the wrong shape ends the test
// here and not in a later, unclear comparison.
std::string crash_text_of(const boost::json::value& value) { return std::string(value.as_string()); }

TEST(CrashRecovery, AnApplyOrUndoKilledAroundItsChangeLeavesStoreAndWorkspaceAgreeing)
{
    const ChangeCase cases[] = {
        {Change::run_apply, "before"},   {Change::run_apply, "after"},    {Change::thread_apply, "before"},
        {Change::thread_apply, "after"}, {Change::thread_undo, "before"}, {Change::thread_undo, "after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(change_name(c.change) + " killed " + c.when + " the workspace changed");
        CrashWorld world;
        // Replaces the constructor's "ask" before the application starts, since the run has to
        // reach "completed" without anyone answering it.
        world.environment["FAKE_RUN_MODE"] = "exit";
        // The id of the run or the thread, depending on the case. It is declared outside the block
        // because the review after the restart needs it again.
        std::string subject;
        {
            AppProcess app(world.data.path(), world.environment);
            ASSERT_TRUE(app.started());
            Bridge bridge(app);
            auto opened = open_workspace(bridge, world);
            if (c.change == Change::run_apply) {
                auto created = bridge.ok("phase_seven_create_task", R"({"workspaceId":")" + opened.workspace +
                                                                        R"(","prompt":"Fix it","agents":["codex"]})");
                auto run = created.at("tasks").at(0).at("runs").at(0);
                subject = crash_text_of(run.at("id"));
                // The run has to be completed before the test writes into its worktree and applies
                // it.
                ASSERT_TRUE(wait_until([&] {
                    return sql(world.data.path(), "SELECT status FROM agent_runs") ==
                           std::vector<std::string>{"completed"};
                }));
                // The test makes the change itself, so the outcome does not depend on what the
                // fake agent writes. Applied, a.txt would go from "one" to "from the run".
                write_file(fs::path(crash_text_of(run.at("worktreePath"))) / "a.txt", "from the run\n");
                world.pause_git(std::string(c.when) + " apply --whitespace=nowarn");
                kill_while_held(app, world, "phase_seven_apply_agent_run",
                                R"({"runId":")" + subject + R"(","allowUnverified":true})");
            } else {
                auto page = bridge.ok("phase_eleven_create_workspace_thread", R"({"workspaceId":")" + opened.workspace +
                                                                                  R"(","tabId":")" + opened.tab +
                                                                                  R"(","agent":"codex"})");
                subject = crash_text_of(page.at("thread").at("id"));
                write_file(fs::path(crash_text_of(page.at("thread").at("worktreePath"))) / "a.txt",
                           "from the thread\n");
                auto thread = R"({"threadId":")" + subject + R"("})";
                if (c.change == Change::thread_apply) {
                    world.pause_git(std::string(c.when) + " apply --whitespace=nowarn");
                    kill_while_held(app, world, "phase_eleven_apply_workspace_thread", thread);
                } else {
                    // The undo needs a finished apply and the two checkpoint ids from its answer,
                    // so this first apply runs without a pause.
                    auto applied = bridge.ok("phase_eleven_apply_workspace_thread", thread);
                    ASSERT_EQ(applied.at("outcome"), "applied");
                    // Must follow the apply above. The undo is paused by the same pattern, and the
                    // wrapper holds just the first match, so arming it earlier would stop the
                    // apply instead.
                    world.pause_git(std::string(c.when) + " apply --whitespace=nowarn");
                    kill_while_held(app, world, "phase_eleven_undo_workspace_thread_apply",
                                    R"({"threadId":")" + subject + R"(","preApplyCheckpointId":")" +
                                        crash_text_of(applied.at("checkpoint").at("id")) +
                                        R"(","appliedCheckpointId":")" +
                                        crash_text_of(applied.at("appliedCheckpoint").at("id")) + R"("})");
                }
            }
        }

        AppProcess app(world.data.path(), world.environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        // The run's or thread's own worktree stays; it is theirs.
        EXPECT_EQ(world.leftovers(false), std::vector<std::string>{});
        EXPECT_EQ(sql(world.data.path(), "SELECT id FROM workspace_change_operations"), std::vector<std::string>{});
        // In both "after" cases of an apply, git had already written the new text when the kill
        // came, so the start has to bring back "one". For an undo it is the reverse: the file had
        // gone back to "one" and has to read "from the thread" again.
        auto content = read_file(world.repo() / "a.txt");
        switch (c.change) {
        case Change::run_apply: {
            // Not applied, and the workspace holds none of it.
            EXPECT_EQ(content, "one\n");
            // SQLite gives 1 for a true comparison, so the single "1" means one run exists and it
            // is not marked as applied.
            EXPECT_EQ(sql(world.data.path(), "SELECT applied_at IS NULL FROM agent_runs"),
                      std::vector<std::string>{"1"});
            // The interrupted apply must not use the run up: it can still be applied.
            auto review = bridge.ok("phase_seven_review_agent_run", R"({"runId":")" + subject + R"("})");
            EXPECT_TRUE(review.at("canApply").as_bool());
            break;
        }
        case Change::thread_apply:
            EXPECT_EQ(content, "one\n");
            // The operation stays in the store as "interrupted", while the thread itself counts as
            // not applied.
            EXPECT_EQ(sql(world.data.path(), "SELECT status FROM workspace_thread_apply_operations"),
                      std::vector<std::string>{"interrupted"});
            EXPECT_EQ(sql(world.data.path(), "SELECT applied_at IS NULL FROM workspace_threads"),
                      std::vector<std::string>{"1"});
            break;
        case Change::thread_undo:
            // Still applied, and the workspace still holds the thread's change.
            EXPECT_EQ(content, "from the thread\n");
            EXPECT_EQ(sql(world.data.path(), "SELECT status FROM workspace_thread_apply_operations"),
                      std::vector<std::string>{"applied"});
            break;
        }
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_EQ(app.wait_exit(DEADLINE), 0);
    }
}

// The four ways a shell detaches a program, each writing the pid of the
// program that stays: a background job, nohup, setsid, and setsid with a
// double fork (its first child exits at once, leaving an orphan).
constexpr const char* DETACHING_COMMANDS = "sleep 7781 & echo $! > \"$D/amp\"\r"
                                           "nohup sleep 7782 >/dev/null 2>&1 & echo $! > \"$D/nohup\"\r"
                                           "setsid \"$Q/qm-detach-setsid\" >/dev/null 2>&1 </dev/null &\r"
                                           "setsid \"$Q/qm-detach-double\" >/dev/null 2>&1 </dev/null &\r";

void write_detach_scripts(const fs::path& bin)
{
    // `exec` replaces the shell without changing its pid, so the number written just before is
    // that of the sleep that stays.
    write_file(bin / "qm-detach-setsid", "#!/bin/sh\necho $$ > \"$D/setsid\"\nexec sleep 7783\n");
    // The single quotes leave `$$` to the inner shell. Unquoted, the outer one would expand it and
    // record its own pid, which is gone a moment later.
    write_file(bin / "qm-detach-double", "#!/bin/sh\nsh -c 'echo $$ > \"$D/double\"; exec sleep 7784' &\nexit 0\n");
    for (const char* name : {"qm-detach-setsid", "qm-detach-double"})
        fs::permissions(bin / name, fs::perms::owner_all);
}

// `unrecorded`: SIGKILL when the ledger no longer names the terminal's job
// (its record went with the terminal), then a start.
enum class Ending { stop, remove, quit, kill, unrecorded };

const char* ending_name(Ending ending)
{
    switch (ending) {
    case Ending::stop: return "stop";
    case Ending::remove: return "remove the workspace";
    case Ending::quit: return "quit";
    case Ending::kill: return "SIGKILL and start";
    case Ending::unrecorded: return "SIGKILL without a record and start";
    }
    return "";
}

TEST(CrashRecovery, ProcessesThatLeaveTheirTerminalAreEndedWithIt)
{
    for (auto ending : {Ending::stop, Ending::remove, Ending::quit, Ending::kill, Ending::unrecorded}) {
        SCOPED_TRACE(ending_name(ending));
        CrashWorld world;
        auto pids_dir = world.root / "pids";
        fs::create_directories(pids_dir);
        write_detach_scripts(world.root / "bin");
        // A copy with two more variables. The commands typed into the terminal and the scripts
        // they start expand $D and $Q, so these have to reach the terminal's shell through the
        // application.
        auto environment = world.environment;
        environment["D"] = pids_dir.string();
        environment["Q"] = (world.root / "bin").string();
        // Outlives the application, because the final check looks at the processes after it has
        // gone.
        std::vector<pid_t> pids;
        {
            AppProcess app(world.data.path(), environment);
            ASSERT_TRUE(app.started());
            Bridge bridge(app);
            auto opened = open_workspace(bridge, world);
            auto started = bridge.ok("phase_six_start_workspace", R"({"workspaceId":")" + opened.workspace + R"("})");
            auto terminal = std::string(started.at("terminals").at(0).at("id").as_string());
            // The text arrives as if typed: each command ends in a carriage return, the Enter key,
            // and not in a newline.
            bridge.ok("phase_six_write_terminal",
                      R"({"terminalId":")" + terminal + R"(","data":)" + json_text(DETACHING_COMMANDS) + "}");
            for (const char* name : {"amp", "nohup", "setsid", "double"}) {
                auto file = pids_dir / name;
                // The shell creates the file before echo fills it, so its existence alone could
                // lead to reading an empty pid.
                ASSERT_TRUE(wait_until([&] { return fs::exists(file) && !read_file(file).empty(); })) << name;
                auto pid = static_cast<pid_t>(std::stol(read_file(file)));
                // Proves that the process did run. Without this, one that never started would
                // later pass as correctly ended.
                ASSERT_TRUE(wait_until([&] { return process_alive(pid); })) << name;
                pids.push_back(pid);
            }
            switch (ending) {
            case Ending::stop: bridge.ok("phase_six_stop_terminal", R"({"terminalId":")" + terminal + R"("})"); break;
            case Ending::remove:
                bridge.ok("phase_five_remove_workspace", R"({"workspaceId":")" + opened.workspace + R"("})");
                break;
            case Ending::quit:
                EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
                EXPECT_EQ(app.wait_exit(DEADLINE), 0);
                break;
            case Ending::kill:
            case Ending::unrecorded:
                // SIGKILL leaves the application no chance to end its terminals, so the four
                // programs are left to the next start.
                ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
                app.wait_exit(DEADLINE);
                break;
            }
            // Emptied between the kill and the next start: the old process can no longer write the
            // ledger, and the new one has not read it yet. The start then has to find the programs
            // without a recorded job.
            if (ending == Ending::unrecorded)
                write_file(world.data.path() / "process-jobs", "");
            if (ending == Ending::stop || ending == Ending::remove) {
                // Ended by the command itself, while the application runs.
                for (auto pid : pids)
                    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << pid;
            }
        }
        // Starts once more on the same data folder and quits; the check below then expects the
        // programs of the killed application to be gone.
        if (ending == Ending::kill || ending == Ending::unrecorded) {
            AppProcess app(world.data.path(), environment);
            ASSERT_TRUE(app.started());
            EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
            EXPECT_EQ(app.wait_exit(DEADLINE), 0);
        }
        for (auto pid : pids) {
            EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << pid;
            // If the expectation failed, this ends the sleep, which would otherwise stay on the
            // machine for over two hours.
            if (process_alive(pid))
                ::kill(pid, SIGKILL);
        }
    }
}

}  // namespace
}  // namespace qm::testing
