/*
 * Checks the functions that turn the desktop's state, held as Boost.JSON values, into the smaller
 * JSON views sent to the phone. Most tests parse a fresh copy of one shared fixture, hand it to a
 * view function and compare fields or the serialized text, so a change to the fixture can move
 * expected values in several tests at once. Terminal entries, activity titles and cleaned text are
 * tested alone first, then again as parts of the whole snapshot, a task and a team run. Small
 * inline documents cover limits and absent fields that the fixture does not reach.
 */
#include "companion/companion_details.h"
#include "companion/companion_views.h"
#include "run_records/lifecycle_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::companion {
namespace {

namespace json = boost::json;

// Throws on malformed JSON, so a broken fixture fails its test at the parse and not later as a
// puzzling mismatch.
json::value parse(const std::string& text) { return json::parse(text); }

// The snapshot fixture: one workspace with a Terminal tab of two profiles
// (one live, one not), a live terminal of another workspace with the same
// id, an agent-run terminal of a known run and one of an unknown run, a
// plain task, a work item task, an orchestrator task and a team run.
const char* SNAPSHOT = R"({
  "workspaces": [
    {"id": "w1", "name": "App", "branch": "main", "dirtyFiles": 3, "isGitRepository": true,
     "tabs": [{"type": "terminal", "id": "tab1", "name": "Shells",
               "terminals": [{"id": "t1", "kind": "bash", "name": "Bash"}, {"id": "t2", "kind": "zsh", "name": "Zsh"}]},
              {"type": "thread", "id": "tab2", "name": "Chat", "terminals": [{"id": "t9"}]}]},
    {"name": "No id", "dirtyFiles": -4}
  ],
  "terminals": [
    {"id": "t1", "workspaceId": "w1", "status": "running", "kind": "bash", "name": "Bash"},
    {"id": "t2", "workspaceId": "w2", "status": "running", "kind": "zsh", "name": "Zsh"},
    {"id": "r-term", "workspaceId": "agent-run:run-1", "status": "waiting-input", "kind": "codex", "name": "Codex"},
    {"id": "lost", "workspaceId": "agent-run:run-x", "kind": "claude", "name": "Claude"},
    {"id": "g", "workspaceId": "global-terminal", "status": "running", "kind": "bash", "name": "Global"}
  ],
  "runningWorkspaceIds": ["w1", "w1"],
  "tasks": [
    {"id": "task-1", "workspaceId": "w1", "prompt": "  please   fix the build.  Then deploy", "status": "running",
     "createdAt": "c", "updatedAt": "u",
     "runs": [{"id": "run-1", "agent": "codex", "status": "running", "needsInput": true, "model": null,
               "verification": {"status": "passed", "checks": [{"id": "k", "label": "tests", "output": "\u001b[32mok\u001b[0m\r\n", "required": true, "status": "passed", "durationMs": 5}]},
               "output": [{"id": "o1", "occurredAt": "1", "stream": "stdout", "text": "first"},
                          {"id": "o2", "occurredAt": "2", "stream": "stdout", "text": "\u001b[0m\r"},
                          {"id": "o3", "occurredAt": "3", "stream": "stderr", "text": "third"}]}]},
    {"id": "task-2", "workspaceId": "gone", "prompt": "x", "status": "done", "runs": [{"id": "run-2", "status": "queued", "verification": null}]},
    {"id": "task-3", "workspaceId": "w1", "prompt": "Overall goal: ship it", "runs": []},
    {"id": "task-4", "workspaceId": "w1", "prompt": "You lead the Quillmarrow team \"Builders\".\nUser goal:  ship it  \n", "runs": []}
  ],
  "teamRuns": [
    {"id": "tr-1", "teamId": "team-1", "workspaceId": "w1", "prompt": "Could you refactor the parser and then add tests",
     "status": "awaiting-approval", "updatedAt": "u2", "revisionRound": 2,
     "team": {"name": "Builders", "members": [{"id": "m1", "name": "Ada", "agent": "codex", "enabled": true, "role": "dev", "rolePreset": "builder", "sortOrder": 1}]},
     "plan": {"summary": "Two steps", "items": [{"id": "i1", "title": "Parser", "instructions": "Refactor", "fileHints": ["C:\\repo\\src\\main.rs", "/Users/me/project/src/lib.rs", "src/lib.rs", 4], "dependsOn": ["i0", 1]}]},
     "workItems": [{"id": "i1", "title": "Parser", "agentRunId": "run-2", "status": "completed", "instructions": "Do it"},
                   {"id": "i2", "status": "blocked"}, {"id": "i3", "status": "running"}, {"id": "i4"}]},
    {"id": "tr-2", "status": "completed", "plan": null}
  ],
  "teamBoards": [{"teamId": "team-1", "syncing": true, "items": [{"id": "b1", "body": "\u001b[1mBold\u001b[0m body", "labels": ["a", 1, "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"]}]}],
  "teams": [{"id": "team-1", "name": "Builders", "workspaceId": "w1", "policy": {"autoDispatchValidPlans": true}},
            {"id": "team-2", "github": {"repository": "o/r", "projectTitle": "Board"}, "workspaceId": "zz"}]
})";

// A profile in a tab is live when a terminal with the same id and the same workspace is listed. t2
// runs in w2 but its tab belongs to w1, so it comes out as unavailable. Terminals of agent runs
// follow the tab profiles, while the global terminal and t9, which sits in a thread tab, are left
// out.
TEST(CompanionViews, TerminalsAreTheTabsProfilesAndAgentRuns)
{
    auto snapshot = parse(SNAPSHOT);
    auto terminals = companion_terminals_json(snapshot);
    // Boost.JSON writes keys in the order they were inserted, so comparing text pins the key order
    // as well as the values. r-term moves to w1 because run-1 belongs to a task of w1; nothing in
    // the fixture owns run-x, so "lost" keeps its raw agent-run id as workspace.
    EXPECT_EQ(
        json::serialize(terminals),
        R"([{"id":"t1","kind":"bash","name":"Bash","status":"running","tabId":"tab1","tabName":"Shells","workspaceId":"w1"},)"
        R"({"id":"t2","kind":"zsh","name":"Zsh","status":"unavailable","tabId":"tab1","tabName":"Shells","workspaceId":"w1"},)"
        R"({"id":"r-term","kind":"codex","name":"Codex","status":"waiting-input","tabId":"run-1","tabName":"Agent task","workspaceId":"w1"},)"
        R"({"id":"lost","kind":"claude","name":"Claude","status":"unavailable","tabId":"run-x","tabName":"Agent task","workspaceId":"agent-run:run-x"}])");
}

TEST(CompanionViews, TitlesTeamNamesAndCleanedText)
{
    struct Case {
        std::string text;
        std::string title;
    };
    // A title loses its polite opening, ends at the first sentence or "then", has its spaces
    // trimmed and gets a capital, including a non-ASCII one such as é. Text with nothing left gets
    // a fixed title. The length limit lies between the last two cases: 110 letters pass whole,
    // while 111 are cut to 107 plus an ellipsis.
    const Case cases[] = {
        {"  please   fix the build.  Then deploy", "Fix the build"},
        {"Could you refactor the parser and then add tests", "Refactor the parser"},
        {"...", "Untitled agent task"},
        {"run lint then test", "Run lint"},
        {"\xc3\xa9t\xc3\xa9 summary", "\xc3\x89t\xc3\xa9 summary"},
        {std::string(110, 'a'), "A" + std::string(109, 'a')},
        {std::string(111, 'a'), "A" + std::string(106, 'a') + "\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(activity_title(c.text), c.title) << c.text;
    // A prompt without the marker gives no name at all, an unclosed quote takes the rest of the
    // text, and with two markers the first one wins.
    EXPECT_EQ(team_name_in_prompt("no marker"), std::nullopt);
    EXPECT_EQ(team_name_in_prompt("the Quillmarrow team \"Open ended"), "Open ended");
    EXPECT_EQ(team_name_in_prompt("Quillmarrow team \"A\" and Quillmarrow team \"B\""), "A");
    // Colour sequences and carriage returns go while the newline stays. An escape sequence cut off
    // by the end of the text is dropped whole, so "[12;3" does not leak out as visible characters.
    // Tab survives but the control bytes 07 and 7F do not; the two-byte character C2 85 is kept,
    // so the second byte of a UTF-8 pair must not be filtered by itself.
    EXPECT_EQ(clean_companion_text("\x1b[1;32mok\x1b[0m\r\n"), "ok\n");
    EXPECT_EQ(clean_companion_text("keep\x1b[12;3"), "keep");
    EXPECT_EQ(clean_companion_text("a\tb\x07\x7f\xc2\x85"), "a\tb\xc2\x85");
}

// A task whose run is named by a team run's work item takes its title, detail and team from there;
// otherwise the wording of the prompt decides.
TEST(CompanionViews, TaskActivitiesFollowTheirTeamRunOrPrompt)
{
    auto snapshot = parse(SNAPSHOT);
    const auto& tasks = snapshot.at("tasks").as_array();
    struct Case {
        std::size_t task;
        std::string kind, title, detail;
        std::optional<std::string> team;
    };
    // Task 1 has the prompt "x", but its run-2 is the agentRunId of item i1 in tr-1, hence
    // "Parser" and "Do it". Task 2 shows that "Overall goal:" without the team marker stays a
    // plain agent task. A plain task's detail keeps the prompt's spaces untouched, whereas the
    // orchestrator's goal is trimmed.
    const Case cases[] = {
        {0, "agent-task", "Fix the build", "  please   fix the build.  Then deploy", std::nullopt},
        {1, "swarm-work-item", "Parser", "Do it", "Builders"},
        {2, "agent-task", "Overall goal: ship it", "Overall goal: ship it", std::nullopt},
        {3, "swarm-orchestrator", "Plan and coordinate: Ship it", "ship it", "Builders"},
    };
    for (const auto& c : cases) {
        auto activity = companion_task_activity(tasks[c.task], snapshot);
        EXPECT_EQ(activity.kind, c.kind) << c.task;
        EXPECT_EQ(activity.title, c.title) << c.task;
        EXPECT_EQ(activity.detail, c.detail) << c.task;
        EXPECT_EQ(activity.team_name, c.team) << c.task;
    }
    // With an empty snapshot there is no team run to match, so the prompt alone must give the
    // kind. The indented "Assignment: no" is passed over: the label counts where it starts a line,
    // and the text after it is trimmed.
    auto assignment = parse(R"({"prompt": "Quillmarrow team \"Q\"\n  Assignment: no\nAssignment:  Write docs \n"})");
    auto activity = companion_task_activity(assignment, parse("{}"));
    EXPECT_EQ(activity.kind, "swarm-work-item");
    EXPECT_EQ(activity.title, "Write docs");
    EXPECT_EQ(activity.team_name, "Q");
}

// The summary reads its tasks as glances beside a snapshot without them:
// the entries, and the workspace each agent run's terminal is listed under,
// are those the snapshot's own tasks give.
TEST(CompanionViews, GlancedTasksGiveTheEntriesTheSnapshotsTasksGive)
{
    auto snapshot = parse(SNAPSHOT);
    // Gives an empty string for a key that is absent or holds something other than a string, such
    // as the null model of run-1. The value itself must be an object, or as_object throws.
    auto text = [](const json::value& value, const char* key) {
        const auto* found = value.as_object().if_contains(key);
        return found && found->is_string() ? std::string(found->get_string()) : std::string();
    };
    std::vector<TaskGlance> glances;
    for (const auto& task : snapshot.at("tasks").as_array()) {
        // Aggregate initialization goes by position, and several neighbouring fields are strings.
        // Reordering the fields of TaskGlance would still compile here and silently swap their
        // contents.
        TaskGlance glance{text(task, "id"),
                          text(task, "prompt"),
                          text(task, "status"),
                          std::nullopt,
                          text(task, "updatedAt"),
                          text(task, "workspaceId"),
                          {}};
        for (const auto& run : task.at("runs").as_array()) {
            const auto* verification = run.as_object().if_contains("verification");
            // An empty or null model becomes nullopt. The verification of run-2 is null, and
            // is_object has to be tested before text reads it, because text would throw on a null
            // value.
            glance.runs.push_back(
                {text(run, "agent"), text(run, "id"),
                 text(run, "model").empty() ? std::nullopt : std::optional(text(run, "model")),
                 run.as_object().contains("needsInput") && run.at("needsInput").as_bool(), text(run, "status"),
                 verification && verification->is_object() ? std::optional(text(*verification, "status"))
                                                           : std::nullopt});
        }
        glances.push_back(std::move(glance));
    }
    auto none = [](const std::string&, const std::string&) -> Result<std::vector<json::value>, std::string> {
        return std::vector<json::value>{};
    };
    SnapshotContext whole{"Desk", "now", none};
    auto expected = companion_snapshot_json(snapshot, whole).value();
    auto without_tasks = snapshot;
    // Emptied in a copy, so the glances are the sole source of tasks in the second reply while the
    // original snapshot still serves the first.
    without_tasks.as_object()["tasks"] = json::array();
    SnapshotContext glanced{"Desk", "now", none};
    // The context is given the address of the vector, so glances must stay alive and in place
    // until the call below has returned.
    glanced.task_glances = &glances;
    auto reply = companion_snapshot_json(without_tasks, glanced).value();
    EXPECT_EQ(json::serialize(reply.at("tasks")), json::serialize(expected.at("tasks")));
    EXPECT_EQ(json::serialize(reply.at("workspaces")), json::serialize(expected.at("workspaces")));
    // Equal texts would also result if both replies had lost the same thing. These two checks make
    // sure the team run was really matched and that r-term, which reaches w1 through run-1, is
    // really listed.
    EXPECT_EQ(reply.at("tasks").at(1).at("activityKind"), "swarm-work-item");
    EXPECT_NE(json::serialize(reply.at("workspaces")).find(R"("id":"r-term")"), std::string::npos);
}

TEST(CompanionViews, TheSnapshotProjectsWhatThePhoneShows)
{
    auto snapshot = parse(SNAPSHOT);
    std::vector<std::string> listed;
    SnapshotContext context{"Desk", "2026-12-14T00:00:00+00:00",
                            [&](const std::string& id,
                                const std::string& name) -> Result<std::vector<json::value>, std::string> {
                                listed.push_back(id + "/" + name);
                                std::vector<json::value> threads;
                                // The times run from "159" down to "100", all three digits long,
                                // so they order the same as text and as numbers. With the entry
                                // that has no time there are 61 threads, more than the 50 the
                                // reply keeps.
                                for (int i = 0; i < 60; ++i)
                                    threads.push_back(json::object{{"id", i}, {"updatedAt", std::to_string(159 - i)}});
                                threads.push_back(json::object{{"id", "no time"}});
                                return threads;
                            }};
    auto reply = companion_snapshot_json(snapshot, context).value().as_object();
    // The callback is asked once, for w1; the workspace without an id is not looked up.
    EXPECT_EQ(listed, std::vector<std::string>{"w1/App"});
    // runningWorkspaceIds names w1 twice, yet it counts as one running workspace.
    EXPECT_EQ(json::serialize(reply.at("summary")), R"({"activeRuns":3,"needsInput":2,"runningWorkspaces":1})");
    auto tasks = reply.at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 4u);
    EXPECT_EQ(tasks[1].at("workspaceName"), "Removed workspace");
    EXPECT_EQ(tasks[1].at("activityKind"), "swarm-work-item");
    EXPECT_EQ(tasks[1].at("teamName"), "Builders");
    EXPECT_TRUE(tasks[1].at("runs").at(0).at("verificationStatus").is_null());
    EXPECT_EQ(tasks[0].at("runs").at(0).at("verificationStatus"), "passed");
    auto workspaces = reply.at("workspaces").as_array();
    // Absent fields become empty or false instead of being left out, and the negative count of -4
    // dirty files is raised to 0.
    EXPECT_EQ(
        json::serialize(workspaces[1]),
        R"({"branch":"","dirtyFiles":0,"id":"","isGitRepository":false,"name":"No id","running":false,"terminals":[]})");
    // The three are t1, t2 and r-term. "lost" is under no workspace, since its run is unknown.
    EXPECT_EQ(workspaces[0].at("terminals").as_array().size(), 3u);
    EXPECT_EQ(workspaces[0].at("running"), true);
    auto board_item = reply.at("swarm").at("boards").at(0).at("items").at(0);
    EXPECT_EQ(board_item.at("body"), "Bold body");
    // The fixture has 14 labels: 13 strings and the number 1. Twelve come out, so the limit must
    // apply after the number is dropped; cutting to 12 first and then dropping it would leave 11.
    EXPECT_EQ(board_item.at("labels").as_array().size(), 12u);
    EXPECT_EQ(board_item.at("labels").at(0), "a");
    auto teams = reply.at("swarm").at("teams").as_array();
    EXPECT_TRUE(teams[0].at("githubProject").is_null());
    EXPECT_EQ(json::serialize(teams[0].at("policy")), R"({"autoDispatchValidPlans":true,"maxConcurrentWorkers":0})");
    EXPECT_EQ(teams[1].at("workspaceName"), "Removed workspace");
    EXPECT_EQ(json::serialize(teams[1].at("githubProject")), R"({"repository":"o/r","title":"Board"})");
    auto runs = reply.at("swarm").at("runs").as_array();
    EXPECT_EQ(runs[0].at("needsApproval"), true);
    // "blocked" is counted as failed. Item i4 has no status, so it adds to the total and to none
    // of the other counts, which is why 1, 1 and 1 stand beside 4.
    EXPECT_EQ(json::serialize(runs[0].at("workItems")), R"({"completed":1,"failed":1,"running":1,"total":4})");
    EXPECT_EQ(runs[1].at("needsApproval"), false);
    EXPECT_EQ(runs[1].at("teamName"), "");
    auto threads = reply.at("threads").as_array();
    ASSERT_EQ(threads.size(), 50u);
    EXPECT_EQ(threads[0].at("updatedAt"), "159");
    EXPECT_EQ(reply.at("desktopName"), "Desk");

    // One failing thread lookup fails the whole snapshot, and the caller gets a fixed message in
    // place of the inner reason "locked".
    context.threads = [](const std::string&, const std::string&) -> Result<std::vector<json::value>, std::string> {
        return tl::unexpected(std::string("locked"));
    };
    EXPECT_EQ(companion_snapshot_json(snapshot, context).error(), "Workspace threads are unavailable.");
    // The context still holds the failing lookup, but an empty snapshot has no workspace to ask
    // about, so the call succeeds with zero counts.
    EXPECT_EQ(json::serialize(companion_snapshot_json(parse("{}"), context).value().at("summary")),
              R"({"activeRuns":0,"needsInput":0,"runningWorkspaces":0})");
    EXPECT_EQ(companion_desktop_name([](const char*) { return std::nullopt; }), "Quillmarrow desktop");
    // A variable that is set but empty is used as it stands; the default name is for when no
    // variable is set.
    EXPECT_EQ(companion_desktop_name([](const char* name) -> std::optional<std::string> {
                  return std::string(name) == "COMPUTERNAME" ? std::optional<std::string>("") : std::nullopt;
              }),
              "");
}

TEST(CompanionViews, ATaskShowsItsRunsNewestOutputAndChecks)
{
    auto snapshot = parse(SNAPSHOT);
    auto task = companion_task_json(snapshot, "task-1").value();
    EXPECT_EQ(task.at("title"), "Fix the build");
    EXPECT_EQ(task.at("workspaceName"), "App");
    EXPECT_TRUE(task.at("teamName").is_null());
    auto run = task.at("runs").at(0);
    EXPECT_EQ(run.at("terminalId"), "r-term");
    // o2 holds nothing but a colour reset and a carriage return, so it is empty once cleaned and
    // is dropped. The remaining entries stay in their original order.
    EXPECT_EQ(
        json::serialize(run.at("output")),
        R"([{"id":"o1","occurredAt":"1","stream":"stdout","text":"first"},{"id":"o3","occurredAt":"3","stream":"stderr","text":"third"}])");
    EXPECT_EQ(run.at("verification").at("checks").at(0).at("output"), "ok\n");
    EXPECT_EQ(companion_task_json(snapshot, "nope"), std::nullopt);
    auto other = companion_task_json(snapshot, "task-2").value();
    EXPECT_EQ(other.at("workspaceName"), "Removed workspace");
    EXPECT_TRUE(other.at("runs").at(0).at("verification").is_null());
    // No terminal carries the workspace id "agent-run:run-2", so there is no terminal to link and
    // the field is null, not missing.
    EXPECT_TRUE(other.at("runs").at(0).at("terminalId").is_null());
    // The task's own prompt is "x"; the instructions of the matching work item replace it.
    EXPECT_EQ(other.at("prompt"), "Do it");

    // The newest output first, up to 65,536 characters and 250 entries.
    json::array output;
    for (int i = 0; i < 300; ++i)
        output.push_back(json::object{{"id", std::to_string(i)}, {"text", i % 2 ? "x" : ""}});
    // The limit of 250 is taken before empty texts are dropped: entries 50 to 299 remain, and the
    // odd ones among them, 51 to 299, make 125. Although the newest are chosen first, the result
    // runs from oldest to newest.
    auto many = companion_run_json(json::object{{"output", output}}, parse("{}")).at("output").as_array();
    EXPECT_EQ(many.size(), 125u);
    EXPECT_EQ(many.front().at("id"), "51");
    auto big = [](std::size_t first, std::size_t second) {
        json::array entries{json::object{{"id", "a"}, {"text", std::string(first, 'a')}},
                            json::object{{"id", "b"}, {"text", std::string(second, 'b')}}};
        return companion_run_json(json::object{{"output", entries}}, json::object{}).at("output").as_array();
    };
    // 30,000 characters of "b" leave room for 35,536, too few for the 40,000 of "a". An older
    // entry that does not fit is left out whole, not shortened.
    auto both = big(40'000, 30'000);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].at("id"), "b");
    // The newest entry is the exception: when it is too long by itself it is cut to the limit,
    // which leaves no room even for the ten characters before it.
    auto newest = big(10, 70'000);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].at("text").as_string().size(), 65'536u);
    auto check = companion_run_json(
        json::object{
            {"verification",
             json::object{{"status", "failed"},
                          {"checks", json::array{json::object{{"output", std::string(100'000, 'c') + "END"}}}}}}},
        json::object{});
    auto check_output = check.at("verification").at("checks").at(0).at("output").as_string();
    // A check keeps the end of its output. Of 100,003 characters the last 65,536 remain: 65,533
    // times "c", then "END".
    EXPECT_EQ(check_output.size(), 65'536u);
    EXPECT_TRUE(check_output.ends_with("END"));
    // An empty verification object still gives an object with default fields, unlike the null
    // verification of run-2, which stays null.
    EXPECT_EQ(json::serialize(companion_run_json(json::object{{"verification", json::object{}}}, json::object{})
                                  .at("verification")),
              R"({"checks":[],"status":""})");
}

TEST(CompanionViews, ATeamRunShowsItsPlanMembersAndWorkItems)
{
    auto snapshot = parse(SNAPSHOT);
    auto run = companion_team_run_json(snapshot, "tr-1").value();
    EXPECT_EQ(run.at("needsApproval"), true);
    EXPECT_EQ(run.at("revisionRound"), 2);
    EXPECT_EQ(run.at("teamName"), "Builders");
    EXPECT_EQ(run.at("members").at(0).at("sortOrder"), 1);
    auto item = run.at("plan").at("items").at(0);
    // Absolute Windows and Unix paths are shortened and use forward slashes, so the folders of the
    // desktop do not reach the phone. The number 4 is dropped, and two hints that become equal are
    // both kept.
    EXPECT_EQ(json::serialize(item.at("fileHints")), R"(["src/main.rs","src/lib.rs","src/lib.rs"])");
    // The number is dropped, while "i0" stays although the plan has no item of that id.
    EXPECT_EQ(json::serialize(item.at("dependsOn")), R"(["i0"])");
    EXPECT_EQ(run.at("workItemDetails").as_array().size(), 4u);
    EXPECT_EQ(run.at("workItemDetails").at(0).at("agentRunId"), "run-2");
    EXPECT_TRUE(run.at("workItemDetails").at(1).at("summary").is_null());
    // tr-2 has a null plan and neither team nor revision round. The plan stays null, but the other
    // fields fall back to an empty list, 0 and an empty name, so a reader must allow for null in
    // the plan.
    auto bare = companion_team_run_json(snapshot, "tr-2").value();
    EXPECT_TRUE(bare.at("plan").is_null());
    EXPECT_EQ(bare.at("members"), json::array{});
    EXPECT_EQ(bare.at("revisionRound"), 0);
    EXPECT_EQ(bare.at("teamName"), "");
    EXPECT_EQ(companion_team_run_json(snapshot, "tr-9"), std::nullopt);
}

}  // namespace
}  // namespace qm::companion
