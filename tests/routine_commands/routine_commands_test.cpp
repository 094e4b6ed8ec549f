// The routine commands on a real store.
#include "routine_commands/routine_commands.h"

#include "commands/dispatch.h"
#include "commands/executors.h"
#include "common/json/json_text.h"
#include "connectors_snapshot/connectors_fixture.h"
#include "routine_commands/routine_command_rows.h"
#include "support/fake_shell.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace qm::testing {
namespace {

namespace json = boost::json;

// ID_A names the routine and ID_B the skill in the tests below. The "unknown skill" case uses ID_A
// as a skill id precisely because no skill was added under it.
constexpr const char* ID_A = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a01";
constexpr const char* ID_B = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a02";

using RoutineCommandsTest = ConnectorsTest;

TEST_F(RoutineCommandsTest, RemovingARoutineTakesItsBindingsSelectionAndRuns)
{
    sqlite_->exec("INSERT INTO workspaces (id,path,name,branch,head_commit,last_opened_at) VALUES "
                  "('ws','/tmp/ws','ws','main','abc','now')");
    // The routine and its run are written straight into the tables, so there is a finished run to
    // remove without launching an agent.
    sqlite_->exec("INSERT INTO routines (id,name,prompt,workspace_id,agent,schedule_kind,schedule_value,timezone,"
                  "created_at,updated_at) VALUES ('" +
                  std::string(ID_A) + "','r','p','ws','codex','manual','','UTC','c','u')");
    sqlite_->exec("INSERT INTO routine_runs (id,routine_id,scheduled_at,status,trigger_reason,created_at) VALUES "
                  "('run','" +
                  std::string(ID_A) + "','s','completed','manual','c')");
    add_skill(ID_B, "b", "# B skill long enough to pass");
    bind_skills("routine", ID_A, {ID_B});
    auto before = connectors_snapshot_reply(*state_);
    // Checks that the binding and the run are visible first; otherwise the empty lists after the
    // removal would prove nothing.
    EXPECT_EQ(written(before).at("routines").at(0).at("skillIds"), json::array{ID_B});
    EXPECT_EQ(written(before).at("routineRuns").as_array().size(), 1u);

    // A malformed id is refused with an error, unlike a well-formed id that matches no routine,
    // which the last line of this test covers.
    EXPECT_EQ(error_of(remove_routine(*state_, {"routine-1"})), "The routine id is invalid.");
    auto after = remove_routine(*state_, {ID_A});
    ASSERT_TRUE(after);
    EXPECT_EQ(to_json_text(written(after).at("routines")), "[]");
    EXPECT_EQ(to_json_text(written(after).at("routineRuns")), "[]");
    EXPECT_EQ(to_json_text(written(after).at("bindings")), "[]");
    EXPECT_EQ(to_json_text(written(after).at("selections")), "[]");
    // The routine is already gone, and removing it again still succeeds: absence is not an error.
    EXPECT_TRUE(remove_routine(*state_, {ID_A}));
}

TEST_F(RoutineCommandsTest, SavingARoutineRunsItsChecksInOrder)
{
    // The "no commits" case depends on the text 'No commits' in head_commit of the workspace
    // 'empty'.
    sqlite_->exec("INSERT INTO workspaces (id,path,name,branch,head_commit,last_opened_at) VALUES "
                  "('ws','/tmp/ws','ws','main','abc','now'), ('empty','/tmp/empty','e','main','No commits','now')");
    // A removed workspace keeps its row, hidden.
    sqlite_->exec("INSERT INTO workspaces (id,path,name,branch,head_commit,is_git_repository,is_visible,"
                  "last_opened_at) VALUES ('removed','/tmp/removed','r','main','abc',1,0,'now')");
    // The skill body is 1,408 bytes long. The size cases below depend on it: a launch of 19,501
    // bytes with a prompt of 18,000 leaves 1,501 for the rest, which is this body plus 93 bytes of
    // other text. Changing the skill's name or body can shift both limits.
    add_skill(ID_B, "big", std::string(1'411 - 3, 'm'));
    // Returns a fresh request that passes every check, so a case fails only through what it
    // changes. The blanks around the name are deliberate: the saved routine is later expected to
    // be called "Nightly".
    auto base = [] {
        SaveRoutineRequest r;
        r.name = " Nightly ";
        r.prompt = "Run the tests";
        r.workspace_id = "ws";
        r.agent = AgentKind::codex;
        r.execution_mode = "terminal";
        r.schedule_kind = "daily";
        r.schedule_value = "09:00";
        r.timezone = "Europe/Berlin";
        r.permission_mode = "review";
        r.overlap_policy = "skip";
        r.catchup_policy = "coalesce";
        r.enabled = true;
        return r;
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(SaveRoutineRequest&);
        const char* expected;
    };
    // Each expected text is the first refusal the request meets, so a case that breaks two rules
    // pins their order.
    const Case cases[] = {
        {"thread with copilot first",
         [](SaveRoutineRequest& r) {
             // The empty name would be refused as well, yet the answer concerns the agent, so
             // agent support for threads is checked before the name.
             r.execution_mode = "thread";
             r.agent = AgentKind::copilot;
             r.name = "";
         },
         "The selected agent does not support Quillmarrow Threads."},
        {"foreign folder",
         [](SaveRoutineRequest& r) {
             r.execution_mode = "thread";
             r.thread_folder_id = "f";
         },
         "The selected thread folder does not belong to this workspace."},
        {"folder in terminal mode", [](SaveRoutineRequest& r) { r.thread_folder_id = "f"; },
         "Only thread routines can target a thread folder."},
        {"Thread with a capital", [](SaveRoutineRequest& r) { r.execution_mode = "Thread"; },
         "The routine configuration is invalid."},
        {"name of 101 bytes", [](SaveRoutineRequest& r) { r.name = std::string(101, 'n'); },
         "The routine configuration is invalid."},
        {"prompt of two letters", [](SaveRoutineRequest& r) { r.prompt = "ab "; },
         "The routine configuration is invalid."},
        {"prompt of 18001 bytes", [](SaveRoutineRequest& r) { r.prompt = std::string(18'001, 'p'); },
         "The routine configuration is invalid."},
        {"overlap queue", [](SaveRoutineRequest& r) { r.overlap_policy = "queue"; },
         "The routine configuration is invalid."},
        {"unknown skill", [](SaveRoutineRequest& r) { r.skill_ids = {ID_A}; },
         "The routine references an unknown capability."},
        {"missing workspace", [](SaveRoutineRequest& r) { r.workspace_id = "gone"; },
         "The routine workspace no longer exists."},
        {"removed workspace", [](SaveRoutineRequest& r) { r.workspace_id = "removed"; },
         "The routine workspace no longer exists."},
        {"no commits", [](SaveRoutineRequest& r) { r.workspace_id = "empty"; },
         "Routines require a Git workspace with at least one commit."},
        {"launch of 19,501 bytes",
         [](SaveRoutineRequest& r) {
             // 18,000 bytes of prompt are allowed by themselves, as the 18,001 case above marks
             // the first length refused. With the skill added, the launch is one byte too long.
             r.prompt = std::string(18'000, 'p');
             r.skill_ids = {ID_B};
         },
         "The routine task and selected skills are too large to launch together. Shorten the task or select fewer skills."},
        {"bad interval",
         [](SaveRoutineRequest& r) {
             // The value counts minutes, so 4 is just below the shortest interval of 5.
             r.schedule_kind = "interval";
             r.schedule_value = "4";
         },
         "Interval must be between 5 minutes and one year."},
        {"disabled with a bad schedule",
         [](SaveRoutineRequest& r) {
             // Neither the unknown schedule kind nor the unknown time zone is refused while the
             // routine is disabled. The same values would have to pass the schedule checks once it
             // is enabled.
             r.enabled = false;
             r.schedule_kind = "hourly";
             r.timezone = "Mars/Base";
         },
         "ok"},
        {"launch of 19,500 bytes",
         [](SaveRoutineRequest& r) {
             // One byte less than the case above, 17,999 + 1,501 = 19,500, is the largest launch
             // that is accepted.
             r.prompt = std::string(17'999, 'p');
             r.skill_ids = {ID_B};
         },
         "ok"},
    };
    // The cases share one store, and those that expect "ok" really save a routine. They carry no
    // id, so they leave extra routines behind for the part below.
    for (const auto& c : cases) {
        auto request = base();
        c.change(request);
        EXPECT_EQ(error_of(save_routine(*state_, request)), c.expected) << c.name;
    }

    // Saving again keeps the creation time, the last fire and the failures.
    auto request = base();
    // No routine has this id yet, so the first save creates it under the given id and the second
    // one updates it.
    request.id = ID_A;
    request.skill_ids = {ID_B};
    ASSERT_TRUE(save_routine(*state_, request));
    // Plants values that a save would not produce by itself. If the second save rebuilt the row
    // instead of updating it, "C", "L" and 2 would be lost.
    sqlite_->exec("UPDATE routines SET last_fire_at='L', consecutive_failures=2, created_at='C' WHERE id='" +
                  std::string(ID_A) + "'");
    request.skill_ids.clear();
    // A model made only of blanks counts as no model and must come back as null, not as an empty
    // string.
    request.model = "  ";
    auto saved = save_routine(*state_, request);
    ASSERT_TRUE(saved) << saved.error();
    const auto saved_json = written(saved);
    const json::object* routine = nullptr;
    // Looks the routine up by id because the accepted cases above are in the list too. `routine`
    // points into saved_json, which therefore has to stay alive and unchanged while the checks
    // run.
    for (const auto& r : saved_json.at("routines").as_array())
        if (r.at("id") == ID_A)
            routine = &r.as_object();
    ASSERT_TRUE(routine);
    EXPECT_EQ(routine->at("name"), "Nightly");
    EXPECT_EQ(routine->at("createdAt"), "C");
    EXPECT_EQ(routine->at("lastFireAt"), "L");
    EXPECT_EQ(routine->at("consecutiveFailures"), 2);
    EXPECT_TRUE(routine->at("model").is_null());
    EXPECT_EQ(routine->at("skillIds"), json::array{});
    // The next fire is given in UTC. 09:00 in Berlin is 08:00 in winter and 07:00 in summer, so
    // the check leaves the hour open and compares only minutes, seconds and offset.
    EXPECT_NE(routine->at("nextFireAt").as_string().find(":00:00+00:00"), std::string::npos);
    // Clearing the skills keeps the routine's selection row: a selection of nothing is still
    // stored, and saving twice does not add a second row.
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM capability_selections WHERE target_id='" + std::string(ID_A) + "'"),
              "1");
}

// A malformed save is refused by the request's reader, before any check of
// the save's own, in the words that callers already match on.
TEST_F(RoutineCommandsTest, MalformedSaveRequestsAreRefusedInTheReadersWords)
{
    app::Executors executors{1, 2};
    FakeShell shell;
    // The fixture owns the state, so the shared pointer gets a deleter that does nothing. An
    // ordinary one would destroy the state a second time.
    shell.states().manage(std::shared_ptr<ApplicationState>(&*state_, [](ApplicationState*) {}));
    app::Dispatcher dispatcher{std::make_shared<app::CommandTable>(routine_command_rows()), executors};
    auto refusal = [&](const std::string& request) {
        // If the responder is never called, this text stays in place and the comparison fails with
        // a readable message.
        std::string body = "<no answer>";
        shell::CommandInvocation invocation;
        invocation.command = "phase_twelve_save_routine";
        // The request is inserted as raw JSON text, which lets a case send null or an array where
        // an object belongs.
        invocation.payload = json::parse(R"({"request":)" + request + "}");
        invocation.app = &shell;
        // Captures the local `body` by reference, which works only because the answer arrives
        // before this function returns. The "resolved " prefix keeps a success from being taken
        // for a refusal with the same text.
        invocation.responder = shell::Responder([&body](bool resolved, json::value answer) {
            body = (resolved ? "resolved " : "") + json::serialize(answer);
        });
        // The row is synchronous: it has answered when the dispatch returns.
        EXPECT_TRUE(dispatcher.dispatch_command(std::move(invocation)));
        return body;
    };
    // A request that the save itself refuses for its blank name, so that a
    // reader's refusal can only come from the members a case changes.
    auto request = [](const std::string& agent, const std::string& name = R"("")",
                      const std::string& enabled = R"(,"enabled":false)") {
        // `agent` is a fragment that brings its own trailing comma, and `enabled` one with a
        // leading comma, so passing "" leaves the member out and the JSON stays valid. The
        // optional id, model, effort and threadFolderId are left out throughout.
        return R"({"name":)" + name + R"(,"prompt":"Check the build","workspaceId":"ws",)" + agent +
               R"("executionMode":"terminal","scheduleKind":"daily","scheduleValue":"07:00",)"
               R"("timezone":"Europe/Berlin","permissionMode":"review","overlapPolicy":"skip",)"
               R"("catchupPolicy":"coalesce","skillIds":[],"pluginIds":[])" +
               enabled + "}";
    };
    // A refusal is a JSON string and is compared in serialized form, so the expected text includes
    // the surrounding quotes.
    auto reader = [](const std::string& reason) {
        return "\"invalid args `request` for command `phase_twelve_save_routine`: " + reason + "\"";
    };
    const std::string invalid = R"("The routine configuration is invalid.")";
    // The names must stand in the order the reader lists them, since the whole message is
    // compared. A new agent has to be added here as well.
    const std::string agents = "`codex`, `claude`, `opencode`, `gemini`, `copilot`, `aider`, `goose`, `cline`, "
                               "`amp`, `cursor`, `droid`, `deepseek`, `grok`, `antigravity`, `omp`, `command-code`, "
                               "`pi`, `kilo`";
    struct Case {
        const char* name;
        std::string request;
        std::string body;
    };
    // The first two requests get past the reader and are refused for the blank name; the others
    // stop in the reader. A wrong type inside a member ends with "at field" and its name, while
    // missing fields, unknown fields and unknown variants carry no such ending. The 18 elements of
    // the empty array case are the 18 names listed in the last case, so a new member changes both
    // texts.
    const Case cases[] = {
        {"well formed", request(R"("agent":"codex",)"), invalid},
        // The agent's map form names a known agent: the reader takes it.
        {"agent as a map of null", request(R"("agent":{"codex":null},)"), invalid},
        {"null request", "null", reader("invalid type: null, expected struct SaveRoutineRequest")},
        {"empty array", "[]", reader("invalid length 0, expected struct SaveRoutineRequest with 18 elements")},
        {"agent null", request(R"("agent":null,)"),
         reader("invalid type: null, expected string or map at field `agent`")},
        {"agent a number", request(R"("agent":5,)"),
         reader("invalid type: integer `5`, expected string or map at field `agent`")},
        {"agent unknown", request(R"("agent":"nobody",)"),
         reader("unknown variant `nobody`, expected one of " + agents)},
        {"agent as a map of a number", request(R"("agent":{"codex":1},)"),
         reader("invalid type: integer `1`, expected unit variant at field `agent`")},
        {"agent missing", request(""), reader("missing field `agent`")},
        {"enabled missing", request(R"("agent":"codex",)", R"("")", ""), reader("missing field `enabled`")},
        {"enabled null", request(R"("agent":"codex",)", R"("")", R"(,"enabled":null)"),
         reader("invalid type: null, expected a boolean at field `enabled`")},
        {"name a number", request(R"("agent":"codex",)", "7"),
         reader("invalid type: integer `7`, expected a string at field `name`")},
        {"unknown member", request(R"("agent":"codex","agents":[],)"),
         reader("unknown field `agents`, expected one of `id`, `name`, `prompt`, `workspaceId`, `agent`, `model`, "
                "`effort`, `executionMode`, `threadFolderId`, `scheduleKind`, `scheduleValue`, `timezone`, "
                "`permissionMode`, `overlapPolicy`, `catchupPolicy`, `enabled`, `skillIds`, `pluginIds`")},
    };
    // Compares the complete answer, not a part of it, because callers match on the exact words.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.request), c.body) << c.name;
}

}  // namespace
}  // namespace qm::testing
