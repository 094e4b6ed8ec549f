// Previews of an agent run, a team run and a thread over the bridge, on a real
// repository: the preview terminal suggests the development-server command
// the detection finds (and runs nothing), a static page is fetched with curl
// through the browser broker, and stop closes the terminal and the page.
//
// The agent program is a fake (tests/fixtures/previews/fake-preview-agent):
// no agent model can run here. It writes what its prompt asks for.

#include "store_and_output.h"
#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Follows a preview from start to stop for an agent run, a team run and a thread, with the program
// working on a fresh repository and a fake "claude". PreviewsWorld holds the folders and the
// environment, and its column and wait_for read the program's database while it runs. An agent run
// is first brought to completion and a team run to review; then the test starts the preview,
// fetches the page with curl, stops the preview and expects a 404 and an ended terminal process.
// All three tests expect VITE_COMMAND as the suggestion, and none may find the ran-dev file that
// running it would leave.
constexpr const char* VITE_COMMAND = "cd -- 'apps/web' && corepack pnpm dev";

// Throws for a value that is not a string, so a test stops where an expected id is absent. The
// result is a copy and may outlive the JSON it came from.
std::string text(const json::value& value) { return std::string(value.as_string()); }

// A repository with one commit and the fake agent on PATH as "claude".
struct PreviewsWorld {
    // The tests declare the world before the AppProcess, so the process is destroyed first and the
    // folders it works in afterwards.
    TempDir data;
    TempDir root;
    std::map<std::string, std::string> environment;

    // Uses EXPECT because ASSERT returns from the function and cannot be used in a constructor. A
    // failed git step is reported, and the test goes on.
    PreviewsWorld()
    {
        auto bin = root / "bin";
        fs::create_directories(bin);
        // The name of the link decides which agent the program takes it for.
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "previews" / "fake-preview-agent", bin / "claude");
        fs::create_directories(repo());
        // The fake's folder comes first so that it wins over an installed "claude"; the system
        // folders behind it still provide git and a shell. HOME and the git variables shut out
        // personal and machine-wide settings.
        environment = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", (root / "home").string()},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"}};
        // The branch is named here because git's default branch name depends on its version and
        // settings.
        EXPECT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo()));
        write_file(repo() / "README.md", "app\n");
        EXPECT_TRUE(run_in_directory({"git", "add", "."}, repo()));
        EXPECT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                      "-m", "first"},
                                     repo()));
    }

    fs::path repo() const { return root / "repo"; }

    // Returns the first row, or an empty text when there is none, so a missing row and an empty
    // value look alike to the caller.
    std::string column(const std::string& statement) const
    {
        auto rows = sql(data.path(), statement);
        return rows.empty() ? "" : rows.front();
    }

    // Looks every 50 ms for up to 90 seconds. It knows only the wanted value: a run that ends in
    // another status is not noticed early, so callers print a column to show where it stopped.
    bool wait_for(const std::string& statement, const std::string& wanted) const
    {
        return wait_until([&] { return column(statement) == wanted; }, 90s, 50ms);
    }
};

// The HTTP status curl gets for the URL, and the body.
std::pair<std::string, std::string> fetch(const std::string& url)
{
    // Makes two requests: the first drops the body and prints just the code, the second returns
    // the body. curl prints the body of an error page as well, so a body alone does not prove
    // success.
    auto status = capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}, "/");
    return {status, capture({"curl", "-s", url}, "/")};
}

bool process_gone(const json::value& terminal)
{
    // Signal 0 sends nothing and only tests whether the process can be reached, so a non-zero
    // result means that the pid is gone. An ended process that its parent has not yet waited for
    // still counts as present, so the program must also collect its child. The wait allows for a
    // process that ends a little after the stop has answered.
    auto pid = static_cast<pid_t>(terminal.at("pid").to_number<std::int64_t>());
    return wait_until([pid] { return ::kill(pid, 0) != 0; }, 30s);
}

std::string paths(std::initializer_list<const char*> list)
{
    // Built as a JSON value so that quotes and backslashes in a path are escaped.
    json::array array;
    for (const char* path : list)
        array.emplace_back(path);
    return json::serialize(array);
}

// The two texts are treated differently: changed goes in as it stands and must already be a JSON
// array, such as the result of paths() or "[]", while prompt is plain text that json_text quotes.
// The run id is put between quotes without escaping.
std::string run_preview(const std::string& run, const std::string& changed, const std::string& prompt = "")
{
    return R"({"runId":")" + run + R"(","taskPrompt":)" + json_text(prompt) + R"(,"changedPaths":)" + changed + "}";
}

// Creates a one-run task and waits until the fake agent has finished it.
std::string finished_run(PreviewsWorld& world, Bridge& bridge, const std::string& workspace, const std::string& prompt)
{
    auto created = bridge.ok("phase_seven_create_task", R"({"workspaceId":")" + workspace + R"(","prompt":)" +
                                                            json_text(prompt) + R"(,"agents":["claude"]})");
    // One agent gives one run, so the first run is the one wanted. The first task is taken as the
    // new one, also on a second call in the same program, when an older task exists.
    auto run = text(created.at("tasks").at(0).at("runs").at(0).at("id"));
    // EXPECT again, since ASSERT does not compile in a function that returns a value. The id is
    // returned even if the run did not complete.
    EXPECT_TRUE(world.wait_for("SELECT status FROM agent_runs WHERE id = '" + run + "'", "completed"))
        << world.column("SELECT status FROM agent_runs WHERE id = '" + run + "'");
    return run;
}

TEST(RunPreviewsOverTheBridge, AnAgentRunIsPreviewedByItsCommandOrItsStaticPageAndStopped)
{
    PreviewsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(world.repo(), "Previews");

    // The prompt decides what the fake agent writes; this wording gives the apps/web project that
    // the ASSERT below looks for.
    auto vite = finished_run(world, bridge, workspace, "Build the vite app");
    // The agent writes into the worktree of its run and not into the repository, so the place has
    // to be read from the database.
    auto worktree = fs::path(world.column("SELECT worktree_path FROM agent_runs WHERE id = '" + vite + "'"));
    ASSERT_TRUE(fs::exists(worktree / "apps" / "web" / "package.json"));
    const auto vite_paths = paths({"apps/web/package.json", "apps/web/src/main.ts"});

    const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Each entry is an ordinary relative path, so only the length of the list is left to refuse.
    std::vector<std::string> many(501, "a.ts");
    struct Refusal {
        std::string command;
        std::string request;
        std::string code;
    };
    // Rows that use the real run id differ in one bad part: 501 paths, an absolute path, a path
    // that climbs out, or a prompt of 20,001 characters. The other rows test the id: "nope" does
    // not have the form of an id and gives INVALID_ARGUMENT, while unknown has the form but no row
    // and gives NOT_FOUND.
    const std::vector<Refusal> refusals = {
        {"phase_seven_start_agent_run_preview", run_preview("nope", "[]"), "INVALID_ARGUMENT"},
        {"phase_seven_start_agent_run_preview", run_preview(vite, json::serialize(json::value_from(many))),
         "INVALID_ARGUMENT"},
        {"phase_seven_start_agent_run_preview", run_preview(vite, paths({"/src/a.ts"})), "INVALID_ARGUMENT"},
        {"phase_seven_start_agent_run_preview", run_preview(vite, paths({"../a"})), "INVALID_ARGUMENT"},
        {"phase_seven_start_agent_run_preview", run_preview(vite, "[]", std::string(20'001, 'p')), "INVALID_ARGUMENT"},
        {"phase_seven_start_agent_run_preview", run_preview(unknown, "[]"), "NOT_FOUND"},
        {"phase_seven_stop_agent_run_preview", R"({"runId":"nope"})", "INVALID_ARGUMENT"},
        {"phase_seven_stop_agent_run_preview", R"({"runId":")" + unknown + R"("})", "NOT_FOUND"},
    };
    // The message shows the first 80 characters of the request, because the one with the long
    // prompt would flood the output.
    for (const auto& r : refusals)
        EXPECT_EQ(bridge.refused(r.command, r.request), r.code) << r.command << " " << r.request.substr(0, 80);
    auto extra = bridge.refusal("phase_seven_start_agent_run_preview",
                                R"({"runId":")" + vite + R"(","taskPrompt":"","changedPaths":[],"port":1})");
    EXPECT_NE(json::serialize(extra).find("unknown field"), std::string::npos) << extra;
    // Stopping a preview that never started succeeds; the stop request ignores other keys.
    EXPECT_TRUE(bridge.ok("phase_seven_stop_agent_run_preview", R"({"runId":")" + vite + R"(","x":1})").is_null());

    auto started = bridge.ok("phase_seven_start_agent_run_preview",
                             run_preview(vite, vite_paths, "Build the vite app"));
    EXPECT_EQ(started.at("command"), VITE_COMMAND);
    // The changed paths name a project but no HTML page, and url stays null.
    EXPECT_TRUE(started.at("url").is_null());
    // Refers into started and is used again after the stop to check the process, so started must
    // not be reassigned.
    const auto& terminal = started.at("terminal");
    EXPECT_EQ(terminal.at("workspaceId"), ("agent-run-preview:" + vite).c_str());
    EXPECT_EQ(terminal.at("name"), "Preview terminal");
    // A second start while the preview is open returns the same terminal and does not open another
    // one. The command is repeated here; a thread answers null in that case.
    auto again = bridge.ok("phase_seven_start_agent_run_preview", run_preview(vite, vite_paths));
    EXPECT_EQ(again.at("terminal").at("id"), terminal.at("id"));
    EXPECT_EQ(again.at("command"), VITE_COMMAND);

    // The first run's preview is still open at this point, so one program serves two previews side
    // by side.
    auto page_run = finished_run(world, bridge, workspace, "Write a static page");
    auto page = bridge.ok("phase_seven_start_agent_run_preview", run_preview(page_run, paths({"site/index.html"})));
    EXPECT_TRUE(page.at("command").is_null());
    ASSERT_TRUE(page.at("url").is_string()) << page;
    const auto url = text(page.at("url"));
    // The port is not known beforehand, so the address is checked in three parts: its start, the
    // part with the run id and the path of the file at its end.
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_NE(url.find("/preview/" + page_run + "/"), std::string::npos) << url;
    EXPECT_TRUE(url.ends_with("/site/index.html")) << url;
    auto [status, body] = fetch(url);
    EXPECT_EQ(status, "200");
    EXPECT_NE(body.find("Static preview page"), std::string::npos) << body;

    EXPECT_TRUE(bridge.ok("phase_seven_stop_agent_run_preview", R"({"runId":")" + page_run + R"("})").is_null());
    // The 404 shows that a server still answers and only the page is withdrawn; curl would print
    // 000 if the connection failed.
    EXPECT_EQ(fetch(url).first, "404");
    EXPECT_TRUE(process_gone(page.at("terminal")));
    EXPECT_TRUE(bridge.ok("phase_seven_stop_agent_run_preview", R"({"runId":")" + vite + R"("})").is_null());
    EXPECT_TRUE(process_gone(terminal));
    // The suggested command was never run.
    EXPECT_FALSE(fs::exists(worktree / "apps" / "web" / "ran-dev"));

    // The exit code 0 within 30 seconds shows that the stopped previews do not hold the program
    // back.
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

// These ids are fixed because the test writes the rows itself. The snapshot, the plan and the work
// items must agree on WORKER, and the requests must name TEAM_RUN.
constexpr const char* TEAM_RUN = "9b2f3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr const char* TEAM_ID = "6a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr const char* LEAD = "7b2c3d4e-5f6a-4b7c-8d8e-9f0a1b2c3d4e";
constexpr const char* WORKER = "8c3d4e5f-6a7b-4c8d-9e9f-0a1b2c3d4e5f";

// A team run whose only work item failed, so that a retry runs the worker
// (the fake agent) again and brings the run to review.
void store_blocked_team_run(const PreviewsWorld& world, const std::string& workspace)
{
    // The role doubles as the member's name and picks the preset: "orchestrator" keeps its own,
    // and another role, here "worker", gets "frontend".
    auto member = [](const char* id, const std::string& role) {
        return std::string(R"({"agent":"claude","effort":null,"enabled":true,"id":")") + id +
               R"(","instructions":"","model":null,"name":")" + role +
               R"(","pluginIds":[],"providerId":null,)"
               R"("role":")" +
               role + R"(","rolePreset":")" + (role == "orchestrator" ? "orchestrator" : "frontend") +
               R"(","skillIds":[],"sortOrder":0})";
    };
    // Shared by the plan and the stored work items, so that both describe the same item "web". The
    // text ends with a comma because both places add further fields after it.
    const std::string item_fields = R"("assigneeMemberId":")" + std::string(WORKER) +
                                    R"(","completionCriteria":["done"],"dependsOn":[],"fileHints":[],"id":"web",)"
                                    R"("instructions":"Build the vite app and the static page",)";
    // The run carries its team as a snapshot, and the test stores no team record. GitHub is
    // switched off, so its fields may stay empty.
    const std::string team =
        R"({"createdAt":"2026-12-13T10:00:00.000Z","description":"","github":{"enabled":false,"projectId":"",)"
        R"("projectNumber":0,"projectOwner":"","projectTitle":"","projectUrl":"","repository":"",)"
        R"("statusFieldId":"","statusMapping":{},"statusNames":{}},"id":")" +
        std::string(TEAM_ID) + R"(","members":[)" + member(LEAD, "orchestrator") + "," + member(WORKER, "worker") +
        R"(],"name":"Web","policy":{"autoDispatchValidPlans":false,"maxConcurrentWorkers":1,)"
        R"("maxRevisionRounds":1,"maxWorkItems":5},"updatedAt":"2026-12-13T10:00:00.000Z","workspaceId":")" +
        workspace + R"("})";
    const std::string plan = R"({"items":[{)" + item_fields +
                             R"("title":"vite app and static page","userReviewCriteria":[]}],"summary":"Web"})";
    // The item has failed but names no agent run, so no row for an earlier run has to exist.
    const std::string items = R"([{)" + item_fields +
                              R"("agentRunId":null,"finishedAt":null,"startedAt":null,"status":"failed",)"
                              R"("summary":null,"title":"vite app and static page","userReviewCriteria":[]}])";
    // Adds the quotes and escapes nothing, so the texts passed in must hold no single quote.
    auto quote = [](const std::string& text) { return "'" + text + "'"; };
    // Goes straight into the database of the running program. The status "blocked" is the starting
    // point for the retry, which moves the run on to review.
    sql(world.data.path(),
        "INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, plan_json, "
        "work_items_json, error, created_at, updated_at) VALUES (" +
            quote(TEAM_RUN) + "," + quote(TEAM_ID) + "," + quote(workspace) + ", 'Build the web', 'blocked', " +
            quote(team) + "," + quote(plan) + "," + quote(items) +
            ", 'A team worker did not complete successfully.', '2026-12-13T10:00:00.000Z', "
            "'2026-12-13T10:00:00.000Z')");
}

TEST(RunPreviewsOverTheBridge, ATeamRunInReviewIsPreviewedAndStopped)
{
    PreviewsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(world.repo(), "Team previews");
    const std::string run = std::string(R"({"runId":")") + TEAM_RUN + R"("})";
    const auto changed = paths({"apps/web/package.json", "apps/web/src/main.ts", "site/index.html"});

    // The id is well formed but not stored yet. After the insert below the same request gives
    // INVALID_STATE, because a blocked run has nothing to preview; the order of these calls
    // matters.
    EXPECT_EQ(bridge.refused("phase_seven_start_team_run_preview", run_preview(TEAM_RUN, changed)), "NOT_FOUND");
    EXPECT_EQ(bridge.refused("phase_seven_stop_team_run_preview", run), "NOT_FOUND");
    EXPECT_EQ(bridge.refused("phase_seven_stop_team_run_preview", R"({"runId":"x"})"), "INVALID_ARGUMENT");
    store_blocked_team_run(world, workspace);
    EXPECT_EQ(bridge.refused("phase_seven_start_team_run_preview", run_preview(TEAM_RUN, changed)), "INVALID_STATE");

    bridge.ok("phase_seven_retry_blocked_team_run", run);
    // The worker runs again inside the program, so its progress is seen only by polling the row.
    // On a timeout the run's error is printed.
    ASSERT_TRUE(
        world.wait_for(std::string("SELECT status FROM team_runs WHERE id = '") + TEAM_RUN + "'", "awaiting-review"))
        << world.column("SELECT error FROM team_runs");

    // Team-run paths only steer detection: a leading "/" is taken here.
    auto started = bridge.ok("phase_seven_start_team_run_preview",
                             run_preview(TEAM_RUN,
                                         paths({"/apps/web/package.json", "apps/web/src/main.ts", "site/index.html"})));
    EXPECT_EQ(started.at("command"), VITE_COMMAND);
    EXPECT_EQ(started.at("terminal").at("name"), "Team preview terminal");
    EXPECT_EQ(started.at("terminal").at("workspaceId"), (std::string("team-run-preview:") + TEAM_RUN).c_str());
    // A team run gives both a command and a page when its paths name a project and an HTML file; a
    // thread with the same mix gives the command alone.
    ASSERT_TRUE(started.at("url").is_string()) << started;
    const auto url = text(started.at("url"));
    auto [status, body] = fetch(url);
    EXPECT_EQ(status, "200") << url;
    EXPECT_NE(body.find("Static preview page"), std::string::npos);
    // This list has no leading "/" where the first start had one, and still the same terminal and
    // the same page come back.
    auto again = bridge.ok("phase_seven_start_team_run_preview", run_preview(TEAM_RUN, changed));
    EXPECT_EQ(again.at("terminal").at("id"), started.at("terminal").at("id"));
    EXPECT_EQ(again.at("url"), started.at("url"));

    EXPECT_TRUE(bridge.ok("phase_seven_stop_team_run_preview", run).is_null());
    EXPECT_EQ(fetch(url).first, "404");
    EXPECT_TRUE(process_gone(started.at("terminal")));
    // The team's work is gathered in an integration worktree. Finding package.json there proves
    // that the path is right; otherwise the missing ran-dev file would prove nothing.
    auto integration = fs::path(
        world.column(std::string("SELECT integration_worktree_path FROM team_runs WHERE id = '") + TEAM_RUN + "'"));
    EXPECT_TRUE(fs::exists(integration / "apps" / "web" / "package.json"));
    EXPECT_FALSE(fs::exists(integration / "apps" / "web" / "ran-dev"));

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST(RunPreviewsOverTheBridge, AThreadShowsItsStaticPageOnlyWithoutACommandAndArchiveWithdrawsIt)
{
    PreviewsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    // Calls the command directly because the thread needs the id of a tab, which is read from this
    // answer. initializeGit is false since the repository already exists.
    auto created = bridge.ok("phase_five_create_workspace", R"({"name":"Threads","path":)" +
                                                                json_text(world.repo().string()) +
                                                                R"(,"terminals":["bash"],"initializeGit":false})");
    auto page = bridge.ok("phase_eleven_create_workspace_thread",
                          R"({"workspaceId":")" + text(created.at("workspace").at("id")) + R"(","tabId":")" +
                              text(created.at("workspace").at("tabs").at(0).at("id")) + R"(","agent":"claude"})");
    const auto thread = text(page.at("thread").at("id"));
    // Kept because this test writes files into the worktree itself and runs no agent turn.
    const fs::path worktree(text(page.at("thread").at("worktreePath")));
    // changed must already be JSON, as in run_preview.
    auto start = [&](const std::string& changed) {
        return R"({"changedPaths":)" + changed + R"(,"taskPrompt":"","threadId":")" + thread + R"("})";
    };
    // Used for the archive command as well, which takes the same single field.
    const std::string stop = R"({"threadId":")" + thread + R"("})";

    EXPECT_EQ(bridge.refused("phase_eleven_start_workspace_thread_preview",
                             R"({"changedPaths":[],"taskPrompt":"","threadId":"x"})"),
              "INVALID_ARGUMENT");
    EXPECT_EQ(bridge.refused("phase_eleven_stop_workspace_thread_preview",
                             R"({"threadId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"),
              "NOT_FOUND");
    // A thread answers a climbing path with a code of its own, where an agent run gives
    // INVALID_ARGUMENT.
    EXPECT_EQ(bridge.refused("phase_eleven_start_workspace_thread_preview", start(paths({"../x"}))),
              "THREAD_PREVIEW_FAILED");
    // Stopping a thread preview is strict about its keys, unlike stopping the preview of an agent
    // run.
    EXPECT_TRUE(
        bridge.refusal("phase_eleven_stop_workspace_thread_preview", R"({"threadId":")" + thread + R"(","x":1})")
            .is_string());
    // The only start so far was refused, so there is nothing to stop, and that is still a success.
    EXPECT_TRUE(bridge.ok("phase_eleven_stop_workspace_thread_preview", stop).is_null());

    // What a thread turn would have written: a static page.
    write_file(worktree / "site" / "index.html", "<!doctype html><h1>Thread page</h1>\n");
    auto first = bridge.ok("phase_eleven_start_workspace_thread_preview", start(paths({"site/index.html"})));
    EXPECT_TRUE(first.at("command").is_null());
    EXPECT_EQ(first.at("terminal").at("name"), "Thread preview terminal");
    ASSERT_TRUE(first.at("url").is_string()) << first;
    const auto url = text(first.at("url"));
    // The page is kept under a key of its own, never the thread's id.
    EXPECT_EQ(url.find(thread), std::string::npos) << url;
    // Looks for the text this test wrote, so the page is known to come from the thread's worktree.
    EXPECT_NE(fetch(url).second.find("Thread page"), std::string::npos);
    EXPECT_TRUE(bridge.ok("phase_eleven_stop_workspace_thread_preview", stop).is_null());
    EXPECT_EQ(fetch(url).first, "404");
    EXPECT_TRUE(process_gone(first.at("terminal")));

    // With a development script the command is the preview and no page is published.
    write_file(worktree / "apps" / "web" / "package.json",
               R"({"packageManager":"pnpm@9.1.0","scripts":{"dev":"touch ran-dev && vite"}})");
    // The page written earlier is still there and is listed again, so the null url below is due to
    // the command and not to a missing file. In the command, the folder of package.json gives the
    // cd and its packageManager entry gives pnpm.
    const auto app_paths = paths({"apps/web/package.json", "site/index.html"});
    auto with_command = bridge.ok("phase_eleven_start_workspace_thread_preview", start(app_paths));
    EXPECT_EQ(with_command.at("command"), VITE_COMMAND);
    EXPECT_TRUE(with_command.at("url").is_null());
    // The terminal already runs: the same one, and no command to suggest again.
    auto repeated = bridge.ok("phase_eleven_start_workspace_thread_preview", start(app_paths));
    EXPECT_EQ(repeated.at("terminal").at("id"), with_command.at("terminal").at("id"));
    EXPECT_TRUE(repeated.at("command").is_null());
    EXPECT_TRUE(bridge.ok("phase_eleven_stop_workspace_thread_preview", stop).is_null());

    // Archiving the thread closes its preview terminal and withdraws its page.
    auto published = bridge.ok("phase_eleven_start_workspace_thread_preview", start(paths({"site/index.html"})));
    ASSERT_TRUE(published.at("url").is_string());
    // The page is fetched once while it is live, so that the 404 after the archive can be put down
    // to the archive; no stop is called in between.
    EXPECT_EQ(fetch(text(published.at("url"))).first, "200");
    bridge.ok("phase_eleven_archive_workspace_thread", stop);
    EXPECT_EQ(fetch(text(published.at("url"))).first, "404");
    EXPECT_TRUE(process_gone(published.at("terminal")));
    EXPECT_FALSE(fs::exists(worktree / "apps" / "web" / "ran-dev"));

    // A thread without a worktree cannot be previewed.
    sql(world.data.path(), "UPDATE workspace_threads SET worktree_path = '  ' WHERE id = '" + thread + "'");
    EXPECT_EQ(bridge.refused("phase_eleven_start_workspace_thread_preview", start("[]")), "INVALID_STATE");

    // The archive alone ended the last preview, and the program must still exit with 0.
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace qm::testing
