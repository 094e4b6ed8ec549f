// Teams over the bridge with a fake orchestrator and a fake GitHub program:
// a team plans a goal taken from its board (with a guidance turn and one
// repair turn), the plan is revised once and approved, and the board follows
// a project of 250 items through refresh, move, start and dismiss.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one team through its life over the bridge: creation, board refresh, planning, revision,
// approval and dismissal of a card. TeamsWorld prepares the repository, the 250 project items and
// the folders through which the test steers the fake programs, and must exist before the
// AppProcess starts. The orchestrator's answers are files numbered by turn, so each must be
// written before the command that leads to its turn. TeamsBridge adds the waiting: it polls
// snapshots until the run reaches a state and repeats commands refused while a planner is
// finishing.
const std::string ORCHESTRATOR = "11111111-1111-4111-8111-111111111111";
const std::string TEAMS_WORKER = "22222222-2222-4222-8222-222222222222";

// The temporary stream closes at the end of the statement, so the whole text is in the file before
// the next bridge command. An existing file is replaced.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The assignee decides whether the plan is acceptable: the worker's id passes, the orchestrator's
// own id does not. The summary later tells which reply became the plan.
std::string plan(const std::string& assignee, const std::string& summary)
{
    return R"({"summary":")" + summary +
           R"(","items":[{"id":"work-1","title":"Parser","instructions":"Write the )"
           R"(parser","completionCriteria":["Tests pass"],"userReviewCriteria":[],"dependsOn":[],"fileHints":[],)"
           R"("assigneeMemberId":")" +
           assignee + R"("}]})";
}

// The agent is separate from the role here because the lead runs as codex, the name under which
// the constructor links the fake orchestrator.
std::string teams_member(const std::string& id, const std::string& agent, const std::string& role,
                         const std::string& preset, const std::string& name)
{
    return R"({"agent":")" + agent + R"(","enabled":true,"id":")" + id + R"(","instructions":"","name":")" + name +
           R"(","role":")" + role + R"(","rolePreset":")" + preset + R"(","sortOrder":0})";
}

struct TeamsWorld {
    TempDir data;
    TempDir root;
    std::map<std::string, std::string> environment;

    TeamsWorld()
    {
        auto bin = root / "bin";
        fs::create_directories(bin);
        fs::create_directories(orchestrator());
        fs::create_directories(gh());
        // bin leads PATH, so the application finds these links when it looks up codex and gh by
        // name.
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "teams" / "fake-orchestrator", bin / "codex");
        fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "teams" / "fake-gh", bin / "gh");
        fs::create_directories(repo());
        environment = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", (root / "home").string()},
                       {"FAKE_TEAM_DIR", orchestrator().string()},
                       {"FAKE_GH_DIR", gh().string()},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"}};
        // The ASSERT macros return a value and do not compile in a constructor, so the setup uses
        // EXPECT_TRUE and carries on after a failed command.
        EXPECT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo()));
        EXPECT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                      "--allow-empty", "-m", "first"},
                                     repo()));
        boost::json::array items;
        // Ids and titles follow the number: 3 gives "PVTI_3" and "Card 3". Just the first card is
        // Ready, the one the test starts; the other 249 are in Backlog.
        for (int i = 1; i <= 250; ++i)
            items.push_back(boost::json::object{
                {"id", "PVTI_" + std::to_string(i)},
                {"status", i == 1 ? "Ready" : "Backlog"},
                {"content", boost::json::object{{"title", "Card " + std::to_string(i)},
                                                {"body", "Body " + std::to_string(i)},
                                                {"number", i},
                                                {"url", "https://github.com/acme/app/issues/" + std::to_string(i)}}}});
        write(gh() / "items.json", boost::json::serialize(items));
    }

    fs::path repo() const { return root / "repo"; }
    fs::path orchestrator() const { return root / "orchestrator"; }
    fs::path gh() const { return root / "gh"; }
};

class TeamsBridge : public Bridge {
public:
    using Bridge::Bridge;

    // A command that the run's finishing planner may still refuse for a
    // moment (INVALID_STATE), called until the refusal is another one.
    std::pair<int, boost::json::value> call_once_free(const std::string& command, const std::string& request)
    {
        // The deadline is checked after the call, so the command is sent at least once. When time
        // runs out the last refusal is returned as it is, so the caller must check the status.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
            auto answer = call(command, request);
            // Only a 400 with the code INVALID_STATE is repeated; any other answer goes back at
            // once. The is_object test comes first because at("code") throws on a body that is no
            // object.
            bool busy = answer.first == 400 && answer.second.is_object() &&
                        answer.second.at("code").as_string() == "INVALID_STATE";
            if (!busy || std::chrono::steady_clock::now() >= deadline)
                return answer;
            std::this_thread::sleep_for(50ms);
        }
    }

    // The snapshot's team run, once `done` holds for it.
    boost::json::value wait_for_run(const std::function<bool(const boost::json::value&)>& done)
    {
        // Each round asks for a fresh snapshot, and only its first team run is examined.
        for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
            auto snapshot = ok("phase_seven_refresh_agents", "{}");
            const auto& runs = snapshot.at("teamRuns").as_array();
            // runs refers into this round's snapshot, so the run is returned as a copy that
            // outlives it.
            if (!runs.empty() && done(runs[0]))
                return runs[0];
            std::this_thread::sleep_for(100ms);
        }
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // here and null is returned. Reading a field of that null then throws, which also ends the
        // test.
        ADD_FAILURE() << "the team run never reached the state";
        return nullptr;
    }
};

// Returns a string of its own, so it can be used on a temporary answer, as with the new workspace
// below. A missing key or a value that is no string throws.
std::string teams_text(const boost::json::value& value, const char* key)
{
    return std::string(value.at(key).as_string());
}

TEST(TeamsOverTheBridge, PlanReviseApproveAndFollowTheBoard)
{
    TeamsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    TeamsBridge bridge(app);
    auto workspace = teams_text(bridge
                                    .ok("phase_five_create_workspace",
                                        R"({"name":"Teams","path":)" + json_text(world.repo().string()) +
                                            R"(,"terminals":["bash"],"initializeGit":false})")
                                    .at("workspace"),
                                "id");

    // The same object serves as statusMapping and statusNames, so each column is tied to the
    // status name found in the items: "Ready" belongs to ready.
    std::string columns =
        R"({"backlog":"Backlog","done":"Done","in-progress":"In Progress","ready":"Ready","review":"In Review"})";
    std::string github = R"({"enabled":true,"projectId":"PVT_1","projectNumber":7,"projectOwner":"acme",)"
                         R"("projectTitle":"Roadmap","projectUrl":"https://github.com/orgs/acme/projects/7",)"
                         R"("repository":"acme/app","statusFieldId":"F1","statusMapping":)" +
                         columns + R"(,"statusNames":)" + columns + "}";
    auto members = "[" + teams_member(ORCHESTRATOR, "codex", "orchestrator", "orchestrator", "Lead") + "," +
                   teams_member(TEAMS_WORKER, "claude", "worker", "backend", "Backend") + "]";
    auto policy = R"({"autoDispatchValidPlans":false,"maxConcurrentWorkers":2,"maxRevisionRounds":1,"maxWorkItems":5})";
    // id_part is pasted in right after the opening brace, so it must be empty or end with a comma,
    // as in the update below.
    auto team_request = [&](const std::string& id_part, const std::string& name, const std::string& team_members) {
        return "{" + id_part + R"("description":"","github":)" + github + R"(,"members":)" + team_members +
               R"(,"name":")" + name + R"(","policy":)" + policy + R"(,"workspaceId":")" + workspace + R"("})";
    };
    // A team made of a lone worker, with no orchestrator, is refused.
    EXPECT_EQ(bridge.refused("phase_seven_create_team",
                             team_request("", "Solo",
                                          "[" + teams_member(TEAMS_WORKER, "claude", "worker", "backend", "B") + "]")),
              "INVALID_ARGUMENT");
    auto created = bridge.ok("phase_seven_create_team", team_request("", "Builders", members));
    auto team = teams_text(created.at("teams").at(0), "id");
    // The update sends the complete team again with the new name, not just the changed field.
    bridge.ok("phase_seven_update_team", team_request(R"("id":")" + team + R"(",)", "Builders Two", members));

    // The board follows a project of 250 items.
    auto team_id = R"({"teamId":")" + team + R"("})";
    auto refreshed = bridge.ok("phase_seven_refresh_team_board", team_id);
    EXPECT_EQ(refreshed.at("teamBoards").at(0).at("items").as_array().size(), 250u);
    bridge.ok("phase_seven_move_team_board_item", R"({"column":"done","itemId":"PVTI_3","teamId":")" + team + R"("})");

    // Planning: a held first turn takes guidance, the guided turn is
    // rejected, and one repair turn brings the plan.
    write(world.orchestrator() / "hold-1", "");
    // Turn 2 assigns the work to the orchestrator itself and is rejected; turn 3 names the worker
    // and is accepted. All replies are in place before the card is started, because the turns
    // follow one another without the test stepping in.
    write(world.orchestrator() / "reply-1", "inspecting");
    write(world.orchestrator() / "reply-2", plan(ORCHESTRATOR, "Unassigned"));
    write(world.orchestrator() / "reply-3", plan(TEAMS_WORKER, "First plan"));
    bridge.ok("phase_seven_start_team_board_item", R"({"itemId":"PVTI_1","teamId":")" + team + R"("})");
    auto planning = bridge.wait_for_run(
        [](const boost::json::value& run) { return !run.at("orchestratorAgentRunId").is_null(); });
    auto run_id = teams_text(planning, "id");
    // The messages below are meant to reach a turn that is already under way, and turn-1.json
    // shows that it is. Running out of time is no failure here; the later checks would report it.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !fs::exists(world.orchestrator() / "turn-1.json") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    auto message = [&](const std::string& text) {
        return R"({"delivery":"queued","message":")" + text + R"(","runId":")" + run_id + R"("})";
    };
    // Two messages are queued during the held turn so that one can be delivered and the other
    // cancelled before delivery.
    bridge.ok("phase_seven_send_team_orchestrator_message", message("Prefer the lexer"));
    auto second = bridge.ok("phase_seven_send_team_orchestrator_message", message("Never mind"));
    auto messages = second.at("teamRuns").at(0).at("orchestratorMessages").as_array();
    ASSERT_EQ(messages.size(), 2u);
    bridge.ok("phase_seven_cancel_team_orchestrator_message",
              R"({"messageId":")" + teams_text(messages[1], "id") + R"(","runId":")" + run_id + R"("})");
    // Immediate delivery is refused at this point, although queued delivery has just been
    // accepted.
    EXPECT_EQ(bridge.refused("phase_seven_send_team_orchestrator_message",
                             R"({"delivery":"immediate","message":"x","runId":")" + run_id + R"("})"),
              "INVALID_STATE");
    // Lifted only after the queueing and the cancelling, since the planner could otherwise move on
    // to the guided turn first.
    fs::remove(world.orchestrator() / "hold-1");

    // Accepts any status but planning, so a failed run ends the wait early and the next check
    // prints its error.
    auto planned = bridge.wait_for_run(
        [](const boost::json::value& run) { return teams_text(run, "status") != "planning"; });
    ASSERT_EQ(teams_text(planned, "status"), "awaiting-approval") << boost::json::serialize(planned.at("error"));
    // "First plan" comes from reply-3, which proves that the rejected "Unassigned" plan was not
    // kept.
    EXPECT_EQ(teams_text(planned.at("plan"), "summary"), "First plan");
    EXPECT_EQ(teams_text(planned.at("orchestratorMessages").at(0), "status"), "delivered");
    EXPECT_EQ(teams_text(planned.at("orchestratorMessages").at(1), "status"), "cancelled");
    EXPECT_FALSE(planned.at("team").at("policy").at("autoDispatchValidPlans").as_bool());

    // One revision.
    auto run_request = R"({"runId":")" + run_id + R"(",)";
    // run_request ends after a comma, so each call adds its last field and the closing brace. A
    // message of two characters is refused as an argument.
    EXPECT_EQ(bridge.refused("phase_seven_revise_team_plan", run_request + R"("message":"ab"})"), "INVALID_ARGUMENT");
    // Three turns have been used for planning, so the revision reads reply-4.
    write(world.orchestrator() / "reply-4", plan(TEAMS_WORKER, "Revised plan"));
    EXPECT_EQ(
        bridge.call_once_free("phase_seven_revise_team_plan", run_request + R"("message":"Split the parser"})").first,
        200);
    // The status alone would not do: the first plan was already awaiting approval. Round 1 shows
    // that the snapshot belongs to the revision.
    auto revised = bridge.wait_for_run([](const boost::json::value& run) {
        return teams_text(run, "status") != "planning" && run.at("revisionRound").as_int64() == 1;
    });
    ASSERT_EQ(teams_text(revised, "status"), "awaiting-approval");
    EXPECT_EQ(teams_text(revised.at("plan"), "summary"), "Revised plan");
    // The policy allows one revision round, so a second is refused. This must not go through
    // call_once_free, which would repeat exactly this refusal for ten seconds.
    EXPECT_EQ(bridge.refused("phase_seven_revise_team_plan", run_request + R"("message":"Once more"})"),
              "INVALID_STATE");

    // Approval starts the team run engine; without one the run stays as it
    // was, never executing without its thread.
    auto [status, approved] = bridge.call_once_free("phase_seven_approve_team_plan", run_request + R"("plan":null})");
    // The condition holds for any run, so this simply fetches the current one.
    auto after = bridge.wait_for_run([](const boost::json::value&) { return true; });
    if (status == 200)
        EXPECT_NE(teams_text(after, "status"), "awaiting-approval");
    else
        EXPECT_EQ(teams_text(after, "status"), "awaiting-approval");

    // The board: the started card carries the run; a done card is dismissed.
    auto board = bridge.ok("phase_seven_refresh_team_board", team_id).at("teamBoards").at(0).at("items").as_array();
    auto card = std::find_if(board.begin(), board.end(),
                             [](const auto& item) { return teams_text(item, "id") == "PVTI_1"; });
    // Must stop the test here, because the next lines dereference the iterator.
    ASSERT_NE(card, board.end());
    EXPECT_EQ(teams_text(*card, "runId"), run_id);
    EXPECT_EQ(teams_text(*card, "column"), "in-progress");
    // Dismissal depends on the column: PVTI_3 is put in done first, while PVTI_2, which the test
    // never moves, is refused further down.
    bridge.ok("phase_seven_move_team_board_item", R"({"column":"done","itemId":"PVTI_3","teamId":")" + team + R"("})");
    auto dismissed = bridge.ok("phase_seven_dismiss_team_board_item",
                               R"({"itemId":"PVTI_3","teamId":")" + team + R"("})");
    // The dismissed card is gone and every other card of the board stays;
    // the running engine may add cards of its own meanwhile.
    const auto& left = dismissed.at("teamBoards").at(0).at("items").as_array();
    // Compares by id, not by position or count, since cards added by the engine may change both.
    auto holds = [&left](std::string_view id) {
        return std::any_of(left.begin(), left.end(), [&](const auto& item) { return teams_text(item, "id") == id; });
    };
    EXPECT_FALSE(holds("PVTI_3"));
    for (const auto& item : board)
        if (teams_text(item, "id") != "PVTI_3") {
            EXPECT_TRUE(holds(teams_text(item, "id"))) << teams_text(item, "id");
        }
    // 250 cards less the dismissed one make 249, a lower bound because of the cards the engine may
    // add.
    EXPECT_GE(left.size(), 249u);
    EXPECT_EQ(bridge.refused("phase_seven_dismiss_team_board_item",
                             R"({"itemId":"PVTI_2","teamId":")" + team + R"("})"),
              "INVALID_STATE");

    // A team that has a run is not removed, and the refusal has the same code as that for a
    // malformed id.
    EXPECT_EQ(bridge.refused("phase_seven_remove_team", team_id), "INVALID_ARGUMENT");
    EXPECT_EQ(bridge.refused("phase_seven_remove_team", R"({"teamId":"nope"})"), "INVALID_ARGUMENT");

    // The engine may still be at work on the approved run, yet quitting must end the process with
    // code 0 within thirty seconds.
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace qm::testing
