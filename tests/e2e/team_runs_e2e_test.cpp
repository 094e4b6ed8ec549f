// Team runs over the bridge: every team-run command answers, a blocked run is
// retried by real worker agents and goes through review, pull request, apply
// and clean-up, and a killed application leaves its team run in a state that
// start-up settles and clean-up clears.

#include "store_and_output.h"
#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the application through its bridge against a real git repository in temporary folders,
// with test programs placed first on PATH as claude and gh. A TeamRunsWorld must be built before
// the AppProcess, which receives its data folder and environment. The blocked run can be stored
// only once the application is up and a workspace exists, because the row carries that workspace's
// id and sql() opens the store without creating it. From there the tests send commands over the
// bridge and watch progress by polling the store and the files in the team folder.
constexpr const char* RUN_ID = "5f0e2a9c-1111-4222-8333-444455556666";
constexpr const char* TEAM_RUN_TEAM_ID = "44444444-4444-4444-8444-444444444444";
constexpr const char* LEAD_ID = "11111111-1111-4111-8111-111111111111";
constexpr const char* WORKER_ID = "22222222-2222-4222-8222-222222222222";

// The role doubles as the member's name, and every role but "orchestrator" gets the preset
// "backend". The arguments go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string member(const char* id, const char* role)
{
    return std::string(R"({"agent":"claude","effort":null,"enabled":true,"id":")") + id +
           R"(","instructions":"Keep it small","model":null,"name":")" + role +
           R"(","pluginIds":[],"providerId":null,)"
           R"("role":")" +
           role + R"(","rolePreset":")" + (std::string(role) == "orchestrator" ? "orchestrator" : "backend") +
           R"(","skillIds":[],"sortOrder":0})";
}

// The id is also the title and the file stem: "a" yields the instruction "Write a.txt", the file
// the first test later reads back.
std::string planned(const std::string& id)
{
    return R"({"assigneeMemberId":")" + std::string(WORKER_ID) +
           R"(","completionCriteria":["done"],"dependsOn":[],)"
           R"("fileHints":[],"id":")" +
           id + R"(","instructions":"Write )" + id + R"(.txt","title":")" + id + R"(","userReviewCriteria":[]})";
}

// Fields shared with planned() have the same values for the same id, so the plan and the items of
// one stored row describe the same work.
std::string work_item(const std::string& id, const std::string& status)
{
    return R"({"assigneeMemberId":")" + std::string(WORKER_ID) +
           R"(","agentRunId":null,"completionCriteria":["done"],)"
           R"("dependsOn":[],"fileHints":[],"id":")" +
           id + R"(","instructions":"Write )" + id + R"(.txt","finishedAt":null,"startedAt":null,"status":")" + status +
           R"(","summary":null,"title":")" + id + R"(","userReviewCriteria":[]})";
}

// Both tests declare the world before the AppProcess, so the process object is destroyed first and
// the folders it works in last.
struct TeamRunsWorld {
    TempDir data;
    TempDir root;
    std::map<std::string, std::string> environment;

    TeamRunsWorld()
    {
        auto bin = root / "bin";
        fs::create_directories(bin);
        fs::create_directories(root / "team");
        // The link names matter: bin leads PATH, so looking up claude or gh by name finds these
        // fixtures before any installed program.
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "team_runs" / "fake-team-worker", bin / "claude");
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "git" / "fake-gh", bin / "gh");
        // The 3 that ends this address is the pull request number the first test expects back from
        // the bridge.
        write_file(root / "team" / "create.out", "https://github.com/acme/widgets/pull/3\n");
        write_file(root / "team" / "list.out", "[]");
        // Both git settings keep the machine's own configuration away from the git commands of the
        // application. The map goes to the AppProcess only; run() is not given it, which is why
        // the commit below names its author itself.
        environment = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", (root / "home").string()},
                       {"FAKE_TEAM_DIR", (root / "team").string()},
                       {"FAKE_GH_DIR", (root / "team").string()},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"}};
        fs::create_directories(repo());
        run({"git", "init", "-q", "-b", "main"}, repo());
        // Worktrees and branches need a commit to start from, so main gets an empty one.
        run({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m",
             "first"},
            repo());
        // A bare repository on disk serves as origin, so a push has a target without any network.
        run({"git", "init", "-q", "--bare", (root / "remote.git").string()}, root.path());
        run({"git", "remote", "add", "origin", (root / "remote.git").string()}, repo());
    }

    // ASSERT_TRUE returns from the function around it and does not compile in a constructor, hence
    // this void helper. A failed command marks the test as failed but ends only this call; the
    // constructor goes on.
    static void run(const std::vector<std::string>& command, const fs::path& directory)
    {
        ASSERT_TRUE(run_in_directory(command, directory)) << command[0];
    }

    fs::path repo() const { return root / "repo"; }
    fs::path team() const { return root / "team"; }

    // A run that a worker failure left blocked: both of its items failed.
    void store_blocked_run(const std::string& workspace_id)
    {
        // Both work items are assigned to WORKER_ID, so the snapshot must list that member beside
        // the lead.
        std::string team = R"({"createdAt":"2026-12-13T10:00:00.000Z","description":"","github":{"enabled":true,)"
                           R"("projectId":"","projectNumber":0,"projectOwner":"","projectTitle":"","projectUrl":"",)"
                           R"("repository":"acme/widgets","statusFieldId":"","statusMapping":{},"statusNames":{}},)"
                           R"("id":")" +
                           std::string(TEAM_RUN_TEAM_ID) + R"(","members":[)" + member(LEAD_ID, "orchestrator") + "," +
                           member(WORKER_ID, "worker") +
                           R"(],"name":"Builders","policy":{"autoDispatchValidPlans":false,"maxConcurrentWorkers":2,)"
                           R"("maxRevisionRounds":1,"maxWorkItems":5},"updatedAt":"2026-12-13T10:00:00.000Z",)"
                           R"("workspaceId":")" +
                           workspace_id + R"("})";
        std::string plan = R"({"items":[)" + planned("a") + "," + planned("b") + R"(],"summary":"Two files"})";
        std::string items = "[" + work_item("a", "failed") + "," + work_item("b", "failed") + "]";
        // Only surrounds the text with quotes and doubles none inside it, so the JSON built above
        // must stay free of apostrophes.
        auto quote = [](const std::string& text) { return "'" + text + "'"; };
        sql(data.path(), "INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, "
                         "plan_json, work_items_json, error, created_at, updated_at) VALUES (" +
                             quote(RUN_ID) + "," + quote(TEAM_RUN_TEAM_ID) + "," + quote(workspace_id) +
                             ", 'Add two files', 'blocked', " + quote(team) + "," + quote(plan) + "," + quote(items) +
                             ", 'A team worker did not complete successfully.', '2026-12-13T10:00:00.000Z', "
                             "'2026-12-13T10:00:00.000Z')");
    }

    // No row gives an empty string, which equals no real status, so wait_status simply keeps
    // polling.
    std::string status() const
    {
        auto found = sql(data.path(), std::string("SELECT status FROM team_runs WHERE id = '") + RUN_ID + "'");
        return found.empty() ? "" : found.front();
    }

    // Looks every 50 ms, so a status that comes and goes between two looks can be missed; wait for
    // states in which the run rests. A locked store can hold one look for up to five seconds, so
    // the limit may be overrun a little.
    bool wait_status(const std::string& wanted, std::chrono::seconds limit = 60s) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (status() == wanted)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The last look decides the result, so a file that appears just as the time runs out still
    // counts.
    bool wait_file(const fs::path& path, std::chrono::seconds limit = 30s) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return fs::exists(path);
    }

    std::string worktrees() const { return capture({"git", "worktree", "list", "--porcelain"}, repo()); }
    std::string branches() const { return capture({"git", "branch", "--format=%(refname:short)"}, repo()); }
};

std::string team_run_request() { return boost::json::serialize(boost::json::object{{"runId", RUN_ID}}); }

// Signal 0 delivers nothing and only asks whether the process exists. An ended process that its
// parent has not yet reaped still counts as present, hence the ten seconds of polling. The text
// must begin with a number, or std::stol throws.
bool team_process_gone(const std::string& pid_text)
{
    auto pid = std::stol(pid_text);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists("/proc/" + std::to_string(pid)) || ::kill(static_cast<pid_t>(pid), 0) != 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(TeamRunsOverTheBridge, EveryCommandAnswersAndABlockedRunGoesToAPullRequestAndIsApplied)
{
    TeamRunsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(world.repo(), "Team");

    // One body holds the fields of several commands, so the same text serves the whole list; the
    // malformed runId is what earns INVALID_ARGUMENT.
    const std::string bad = R"({"runId":"not-a-uuid","relativePath":"a.txt","path":"a.txt","feedback":"Fix it"})";
    for (const char* command :
         {"phase_seven_cancel_team_run", "phase_seven_apply_team_run", "phase_seven_cleanup_team_run",
          "phase_seven_remove_team_run", "phase_seven_review_team_run", "phase_seven_confirm_team_review",
          "phase_seven_reject_team_review", "phase_seven_accept_blocked_team_result",
          "phase_seven_retry_blocked_team_run", "phase_seven_run_foundry_verification",
          "phase_seven_cancel_foundry_verification", "phase_seven_create_team_run_pull_request",
          "phase_seven_get_team_run_diff", "phase_seven_get_team_run_file"})
        EXPECT_EQ(bridge.refused(command, bad), "INVALID_ARGUMENT") << command;
    EXPECT_EQ(bridge.refused("phase_seven_start_team_run",
                             R"({"teamId":"nope","prompt":"Do it","workspaceId":")" + workspace + R"("})"),
              "INVALID_ARGUMENT");
    // The same request is sent before and after the row is stored: a well-formed id without a run
    // gives NOT_FOUND, and a run that is blocked instead of awaiting review gives INVALID_STATE.
    EXPECT_EQ(bridge.refused("phase_seven_confirm_team_review", team_run_request()), "NOT_FOUND");

    world.store_blocked_run(workspace);
    EXPECT_EQ(bridge.refused("phase_seven_confirm_team_review", team_run_request()), "INVALID_STATE");
    bridge.ok("phase_seven_retry_blocked_team_run", team_run_request());
    // The workers go on after the retry has answered, so the result is polled for. The error
    // column is read only if the wait fails.
    ASSERT_TRUE(world.wait_status("awaiting-review"))
        << world.status() << " " << sql(world.data.path(), "SELECT error FROM team_runs").front();

    auto review = bridge.ok("phase_seven_review_team_run", team_run_request());
    EXPECT_EQ(review.at("files").as_array().size(), 2u);
    auto file = bridge.ok("phase_seven_get_team_run_file",
                          std::string(R"({"runId":")") + RUN_ID + R"(","relativePath":"a.txt"})");
    EXPECT_EQ(file.at("content"), "a\n");
    auto diff = bridge.ok("phase_seven_get_team_run_diff",
                          std::string(R"({"runId":")") + RUN_ID + R"(","path":"b.txt"})");
    EXPECT_EQ(diff.at("runContent"), "b\n");
    // Any worker's run will do, and the retry has created at least one, which front() relies on.
    // Cancelling a verification that never started is still expected to succeed.
    auto worker_run = sql(world.data.path(), "SELECT id FROM agent_runs LIMIT 1").front();
    EXPECT_EQ(bridge.refused("phase_seven_run_foundry_verification", R"({"runId":")" + worker_run + R"("})"),
              "NO_FOUNDRY_CHECKS");
    bridge.ok("phase_seven_cancel_foundry_verification", R"({"runId":")" + worker_run + R"("})");

    // The rejection shows in b.txt: the diff above reads "b\n", while the file applied to the
    // repository further down reads "b\nrepaired\n".
    bridge.ok("phase_seven_reject_team_review", std::string(R"({"runId":")") + RUN_ID + R"(","feedback":"b again"})");
    ASSERT_TRUE(world.wait_status("awaiting-review"));
    bridge.ok("phase_seven_confirm_team_review", team_run_request());
    auto pull_request = bridge.ok("phase_seven_create_team_run_pull_request", team_run_request());
    EXPECT_EQ(pull_request.at("pullRequest").at("number"), 3);
    auto applied = bridge.ok("phase_seven_apply_team_run", team_run_request());
    EXPECT_EQ(applied.at("outcome"), "applied");
    EXPECT_EQ(read_file(world.repo() / "b.txt"), "b\nrepaired\n");
    EXPECT_EQ(world.status(), "completed");

    bridge.ok("phase_seven_cleanup_team_run", team_run_request());
    // The main worktree's entry starts at position 0. Searching from 1 skips it, so npos means
    // that no second worktree is left.
    EXPECT_EQ(world.worktrees().find("worktree ", 1), std::string::npos) << world.worktrees();
    EXPECT_EQ(world.branches(), "main\n");
    for (const char* title : {"a", "b"})
        EXPECT_TRUE(team_process_gone(read_file(world.team() / (std::string("pid-") + title)))) << title;
    // Once the run is removed, its well-formed id is answered with NOT_FOUND again, as before the
    // row was stored.
    bridge.ok("phase_seven_remove_team_run", team_run_request());
    EXPECT_EQ(bridge.refused("phase_seven_cancel_team_run", team_run_request()), "NOT_FOUND");
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST(TeamRunsOverTheBridge, AKilledApplicationLeavesATeamRunThatStartUpSettlesAndCleanUpClears)
{
    TeamRunsWorld world;
    // Declared outside the block because the worker is checked after the first AppProcess is gone.
    std::string pid;
    {
        AppProcess app(world.data.path(), world.environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        auto workspace = bridge.create_workspace(world.repo(), "Team");
        world.store_blocked_run(workspace);
        // The hold must be there before the retry starts the workers, or worker a could finish
        // before the kill.
        write_file(world.team() / "hold-a", "");
        bridge.ok("phase_seven_retry_blocked_team_run", team_run_request());
        // Both pid files show that both workers have started, which the policy's two concurrent
        // workers allow. Killing earlier could leave nothing to settle.
        ASSERT_TRUE(world.wait_file(world.team() / "pid-a"));
        ASSERT_TRUE(world.wait_file(world.team() / "pid-b"));
        pid = read_file(world.team() / "pid-a");
        EXPECT_EQ(world.status(), "executing");
        // SIGKILL cannot be caught, so the application has no chance to tidy its store. The exit
        // code is not checked, since this is no orderly end.
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        app.wait_exit(30s);
    }
    // With the hold lifted first, the worker may end by itself or along with the application;
    // either way it has ten seconds.
    fs::remove(world.team() / "hold-a");
    EXPECT_TRUE(team_process_gone(pid));

    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    // Read once without polling: start-up must have settled the run by the time started() returns
    // true.
    EXPECT_EQ(world.status(), "failed");
    // json_each turns the stored array into one row per work item. Worker b was not held and may
    // have finished before the kill, so any final status is accepted.
    auto items = sql(world.data.path(), "SELECT json_extract(value, '$.status') FROM team_runs, "
                                        "json_each(team_runs.work_items_json)");
    for (const auto& status : items)
        EXPECT_TRUE(status == "failed" || status == "completed" || status == "cancelled") << status;
    for (const auto& status : sql(world.data.path(), "SELECT status FROM agent_runs"))
        EXPECT_TRUE(status == "failed" || status == "completed" || status == "cancelled") << status;

    // Clean-up has to work on a failed run too, not just on the completed one of the first test.
    bridge.ok("phase_seven_cleanup_team_run", team_run_request());
    EXPECT_EQ(world.worktrees().find("worktree ", 1), std::string::npos) << world.worktrees();
    EXPECT_EQ(world.branches(), "main\n");
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace qm::testing
