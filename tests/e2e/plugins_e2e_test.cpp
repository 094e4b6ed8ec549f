// The plugin, skill, binding, background-runner and routine-removal commands
// over the bridge of the real executable.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Starts the real program on temporary folders and checks its JSON answers, its refusal texts and
// what it leaves on disk. Each test starts a process of its own, but inside a test the steps build
// on each other: a plugin is saved before it is bound, a routine before it is run. Accepted plugin
// commands go through bridge.ok and are read as the snapshot after the change; rejected ones go
// through bridge.refusal, whose value refusal_message turns into text. ID serves as the plugin id,
// and in one call as a routine id that no stored routine has.
constexpr const char* ID = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a01";

// A string comes back as its bare text, so exact comparisons need no JSON quotes. A refusal of
// another kind is serialized, so a failed comparison shows the whole value, where as_string would
// throw.
std::string refusal_message(const json::value& refusal)
{
    return refusal.is_string() ? std::string(refusal.as_string()) : json::serialize(refusal);
}

TEST(PluginsOverTheBridge, EveryCommandAnswersWithTheSnapshotOrItsMessage)
{
    TempDir data;
    TempDir config;
    // The autostart entry checked near the end lies under this folder, so the test leaves the real
    // configuration of the user who runs it alone.
    AppProcess app(data.path(), {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto empty = app.invoke("phase_twelve_snapshot", "{}");
    EXPECT_EQ(empty.status, 200);
    // Compared as text, so the order of the keys and the lack of spaces count too; a comparison of
    // parsed objects would ignore both.
    EXPECT_EQ(empty.body, R"({"plugins":[],"skills":[],"bindings":[],"selections":[],"routines":[],)"
                          R"("routineRuns":[],"backgroundRunnerEnabled":false})");

    // Requests that do not fit their record are refused before the body runs.
    EXPECT_NE(refusal_message(bridge.refusal("phase_twelve_remove_skill", R"({"id":"x","extra":1})"))
                  .find("unknown field `extra`"),
              std::string::npos);
    EXPECT_NE(refusal_message(bridge.refusal("phase_twelve_start_plugin_oauth", R"({"id":"x","agent":"nobody"})"))
                  .find("unknown variant `nobody`"),
              std::string::npos);

    // The closing brace is left off so that the text serves twice: with "}" it is a request
    // without a credential, with a credential field added it is the complete one.
    const std::string plugin = R"({"id":")" + std::string(ID) +
                               R"(","pluginId":"docs","name":"Docs","description":"","transport":"http",)"
                               R"("configuration":{"url":"https://docs.example/mcp","authMode":"bearer"},)"
                               R"("connected":true,"enabled":true,"toolPolicy":"allow")";
    // A bearer plugin without a token is refused although the request itself claims to be
    // connected.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_save_plugin", plugin + "}")),
              "Enter the API key or bearer token required by this provider.");
    auto saved = bridge.ok("phase_twelve_save_plugin", plugin + R"(,"credential":"secret-token"})");
    ASSERT_EQ(saved.at("plugins").as_array().size(), 1u);
    EXPECT_EQ(saved.at("plugins").at(0).at("health"), "configured");
    // Searches the whole snapshot, not one field, so the token cannot come back unnoticed under a
    // different key.
    EXPECT_EQ(json::serialize(saved).find("secret-token"), std::string::npos);

    // A plugin with this id is stored, but its pluginId is "docs"; the id alone does not make it a
    // YouTube connection.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_select_youtube_channel",
                                             R"({"id":")" + std::string(ID) +
                                                 R"(","channelId":"UC1234567890abcdefgh","toolPolicy":"ask"})")),
              "The YouTube connection no longer exists.");
    // This request and the next differ only in the agent. "copilot" is refused for what that agent
    // can do, before the plugin's own settings count; "codex" gets past that step and is refused
    // because the plugin uses a bearer token.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_start_plugin_oauth",
                                             R"({"id":")" + std::string(ID) + R"(","agent":"copilot"})")),
              "This CLI does not expose a documented MCP OAuth flow that Quillmarrow can launch.");
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_start_plugin_oauth",
                                             R"({"id":")" + std::string(ID) + R"(","agent":"codex"})")),
              "This plugin is not configured for OAuth.");

    auto skill = bridge.ok("phase_twelve_save_skill", R"({"slug":"review","name":"Review","description":"",)"
                                                      R"("skillMarkdown":"# Review every diff twice."})");
    // The request carried no id, so the application chose it; the binding and the removal below
    // need it from the answer.
    const std::string skill_id = std::string(skill.at("skills").at(0).at("id").as_string());
    EXPECT_EQ(skill.at("skills").at(0).at("version"), 1);
    // One skill and one plugin for the same target give two bindings, one for each. The test has
    // created no task "t1", and the assignment is accepted all the same.
    auto bound = bridge.ok("phase_twelve_save_bindings", R"({"targetKind":"task","targetId":"t1","skillIds":[")" +
                                                             skill_id + R"("],"pluginIds":[")" + ID + R"("]})");
    EXPECT_EQ(bound.at("bindings").as_array().size(), 2u);
    // Refused for its target even though both lists are empty and there would be nothing to bind.
    EXPECT_EQ(refusal_message(
                  bridge.refusal("phase_twelve_save_bindings",
                                 R"({"targetKind":"thread","targetId":"t1","skillIds":[],"pluginIds":[]})")),
              "The thread capability assignment is invalid.");
    // Removing the skill takes its binding along: of the two bindings, one is left.
    auto removed = bridge.ok("phase_twelve_remove_skill", R"({"id":")" + skill_id + R"("})");
    EXPECT_EQ(removed.at("bindings").as_array().size(), 1u);
    // The form of the id is checked before the lookup. The next call shows the other side: a
    // well-formed id that names no routine is no error and returns the unchanged, empty list.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_remove_routine", R"({"id":"routine-1"})")),
              "The routine id is invalid.");
    EXPECT_EQ(bridge.ok("phase_twelve_remove_routine", R"({"id":")" + std::string(ID) + R"("})").at("routines"),
              json::array{});

    // On Linux a desktop session starts the entries in the autostart folder under XDG_CONFIG_HOME,
    // so this file is what brings the background runner up at login.
    const auto entry = config.path() / "autostart" / "com.quillmarrow.desktop.desktop";
    EXPECT_EQ(bridge.ok("phase_twelve_set_background_runner", R"({"enabled":true})").at("backgroundRunnerEnabled"),
              true);
    EXPECT_TRUE(fs::exists(entry));
    // canonical resolves symbolic links and relative parts. The entry has to hold that full path,
    // because a relative one would depend on the working directory at login.
    EXPECT_NE(read_file(entry).find(fs::canonical(AppProcess::executable()).string()), std::string::npos);
    EXPECT_EQ(bridge.ok("phase_twelve_set_background_runner", R"({"enabled":false})").at("backgroundRunnerEnabled"),
              false);
    // Switching the runner off deletes the entry; it does not stay behind marked as disabled.
    EXPECT_FALSE(fs::exists(entry));
}

// A routine run now over the bridge: a fake agent program (no model runs
// here) takes its task; the application's runner, on its own clock, ends the
// run when the task is cancelled and counts the failure.
TEST(PluginsOverTheBridge, RunningARoutineNowStartsItsTaskAndTheRunnerFollowsIt)
{
    TempDir data;
    TempDir root;
    auto bin = root / "bin";
    fs::create_directories(bin);
    // The link is called "codex" and its folder comes first in PATH below, so the fake is found
    // before an installed program of that name.
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "runs" / "fake-run-agent", bin / "codex");
    auto repo = root / "repo";
    fs::create_directories(repo);
    // HOME and the two git variables keep the settings of the user and the machine out of the
    // application's git calls. The system folders stay in PATH behind the fake, so that git itself
    // is still found.
    std::map<std::string, std::string> environment = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                                      {"HOME", (root / "home").string()},
                                                      {"FAKE_RUN_MODE", "ask"},
                                                      {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                      {"GIT_CONFIG_NOSYSTEM", "1"}};
    ASSERT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo));
    // The empty commit gives HEAD something to resolve to. The author is passed on the command
    // line, so the commit also works where git has no user set up.
    ASSERT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                  "--allow-empty", "-m", "first"},
                                 repo));
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(repo, "Routines");

    // Saved with enabled false, so the daily schedule cannot add a run next to the one started by
    // hand.
    auto saved = bridge.ok("phase_twelve_save_routine",
                           R"({"name":"Nightly","prompt":"Check the build","workspaceId":")" + workspace +
                               R"(","agent":"codex","executionMode":"terminal","scheduleKind":"daily",)"
                               R"("scheduleValue":"07:00","timezone":"Europe/Berlin","permissionMode":"review",)"
                               R"("overlapPolicy":"skip","catchupPolicy":"coalesce","enabled":false,)"
                               R"("skillIds":[],"pluginIds":[]})");
    const std::string id(saved.at("routines").at(0).at("id").as_string());
    const std::string run_request = R"({"id":")" + id + R"("})";

    // Removing a routine checks the form of the id first; running one answers such an id as a
    // routine that does not exist.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_run_routine", R"({"id":"not-a-routine"})")),
              "The routine no longer exists.");
    EXPECT_NE(refusal_message(bridge.refusal("phase_twelve_run_routine", R"({"id":"x","more":1})"))
                  .find("unknown field `more`"),
              std::string::npos);

    // A disabled routine runs all the same and stays as it was.
    auto ran = bridge.ok("phase_twelve_run_routine", run_request);
    ASSERT_EQ(ran.at("routineRuns").as_array().size(), 1u);
    // Refers into ran and is read again when the task is cancelled, so ran must not be reassigned;
    // later answers go into other variables.
    const auto& run = ran.at("routineRuns").at(0);
    EXPECT_EQ(run.at("status"), "running");
    EXPECT_EQ(run.at("triggerReason"), "manual");
    ASSERT_TRUE(run.at("taskId").is_string());
    EXPECT_EQ(ran.at("routines").at(0).at("enabled"), false);
    // A manual run does not give a disabled routine a next fire time.
    EXPECT_EQ(ran.at("routines").at(0).at("nextFireAt"), nullptr);
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_run_routine", run_request)),
              "This routine already has an active run. Open its latest result to continue or review it.");
    // Saves the same routine under its id while its run is active, with only overlapPolicy changed
    // from "skip" to "queue-one". A second manual run is refused under both; the text tells the
    // user to open the result in the first case and to wait in the second.
    bridge.ok("phase_twelve_save_routine",
              R"({"id":")" + id + R"(","name":"Nightly","prompt":"Check the build","workspaceId":")" + workspace +
                  R"(","agent":"codex","executionMode":"terminal","scheduleKind":"daily",)"
                  R"("scheduleValue":"07:00","timezone":"Europe/Berlin","permissionMode":"review",)"
                  R"("overlapPolicy":"queue-one","catchupPolicy":"coalesce","enabled":false,)"
                  R"("skillIds":[],"pluginIds":[]})");
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_run_routine", run_request)),
              "This routine already has an active run. Wait for it to finish before starting another manual run.");

    const std::string task(run.at("taskId").as_string());
    // The cancel names the task, not the routine run, so the snapshot has to be polled until the
    // runner has caught up.
    bridge.ok("phase_seven_cancel_task", R"({"taskId":")" + task + R"("})");
    // Declared outside the lambda so that the last snapshot outlives the wait: it is printed on a
    // timeout and read by the checks that follow.
    json::value seen;
    // Waits for the end of "running" and not for "cancelled", so a wrong final status fails at
    // once in the next check and not after 120 seconds.
    bool ended = wait_until(
        [&] {
            seen = bridge.ok("phase_twelve_snapshot", "{}");
            return seen.at("routineRuns").at(0).at("status") != "running";
        },
        std::chrono::seconds(120), std::chrono::milliseconds(500));
    ASSERT_TRUE(ended) << json::serialize(seen);
    EXPECT_EQ(seen.at("routineRuns").at(0).at("status"), "cancelled");
    EXPECT_EQ(seen.at("routineRuns").at(0).at("error"), "The routine agent run was cancelled.");
    // Exactly 1: the repeated passes of the runner must not count the same run twice.
    EXPECT_EQ(seen.at("routines").at(0).at("consecutiveFailures"), 1);
}

TEST(PluginsOverTheBridge, ConnectingWithHostedOAuthAndRemovingAPlugin)
{
    TempDir data;
    TempDir config;
    AppProcess app(data.path(), {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    const std::string plugin = R"({"id":")" + std::string(ID) +
                               R"(","pluginId":"docs","name":"Docs","description":"","transport":"http",)"
                               R"("configuration":{"url":"https://docs.example/mcp","authMode":"bearer"},)"
                               R"("connected":true,"enabled":true,"toolPolicy":"allow","credential":"secret-token"})";
    // An ASSERT, because the refusals below rest on this plugin being stored.
    ASSERT_EQ(bridge.ok("phase_twelve_save_plugin", plugin).at("plugins").as_array().size(), 1u);
    // Refused before any network request.
    EXPECT_NE(refusal_message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth", R"({"id":"x","scope":"all"})"))
                  .find("unknown field `scope`"),
              std::string::npos);
    // Three spaces count as no client id. This is checked before the plugin's authentication mode,
    // since the same plugin without a clientId gets the other text below.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth",
                                             R"({"id":")" + std::string(ID) + R"(","clientId":"   "})")),
              "The plugin OAuth request is invalid.");
    // A null clientId is accepted like one left out, so the answer is about the id, which is well
    // formed but not stored.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth",
                                             R"({"id":"00000000-0000-4000-8000-000000000009","clientId":null})")),
              "The plugin connection no longer exists.");
    EXPECT_EQ(refusal_message(
                  bridge.refusal("phase_twelve_connect_remote_plugin_oauth", R"({"id":")" + std::string(ID) + R"("})")),
              "This plugin is not configured for hosted OAuth.");

    // A bearer connection is removed without any request; its token goes.
    EXPECT_EQ(refusal_message(bridge.refusal("phase_twelve_remove_plugin", R"({"id":"docs"})")),
              "The plugin id is invalid.");
    // The raw strings put braces around the id. That form passes the check that "docs" fails, so
    // the call succeeds, yet it removes nothing.
    auto removed = bridge.ok("phase_twelve_remove_plugin", R"({"id":"{)" + std::string(ID) + R"(}"})");
    EXPECT_EQ(removed.at("plugins").as_array().size(), 1u);  // stored as written: the braced id names no row
    // Without the braces the id equals the stored text, and the row goes.
    removed = bridge.ok("phase_twelve_remove_plugin", R"({"id":")" + std::string(ID) + R"("})");
    EXPECT_TRUE(removed.at("plugins").as_array().empty());
    // Walks the whole data folder while the application is still running, so a copy of the token
    // left in a database, a journal or some other file is found as well.
    for (const auto& entry : fs::recursive_directory_iterator(data.path()))
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("secret-token"), std::string::npos) << entry.path();
        }
}

}  // namespace
}  // namespace qm::testing
