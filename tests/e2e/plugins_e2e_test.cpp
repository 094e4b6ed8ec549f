// The plugin, skill, binding, background-runner and routine-removal commands
// over the bridge of the real executable.

#include "support/bridge.h"
#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* ID = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a01";

std::string message(const json::value& refusal) { return refusal.is_string() ? std::string(refusal.as_string()) : json::serialize(refusal); }

TEST(PluginsOverTheBridge, EveryCommandAnswersWithTheSnapshotOrItsMessage)
{
    TempDir data;
    TempDir config;
    AppProcess app(data.path(), {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto empty = app.invoke("phase_twelve_snapshot", "{}");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"plugins":[],"skills":[],"bindings":[],"selections":[],"routines":[],)"
                          R"("routineRuns":[],"backgroundRunnerEnabled":false})");

    // Requests that do not fit their record are refused before the body runs.
    EXPECT_NE(message(bridge.refusal("phase_twelve_remove_skill", R"({"id":"x","extra":1})")).find("unknown field `extra`"),
              std::string::npos);
    EXPECT_NE(message(bridge.refusal("phase_twelve_start_plugin_oauth", R"({"id":"x","agent":"nobody"})")).find("unknown variant `nobody`"),
              std::string::npos);

    const std::string plugin = R"({"id":")" + std::string(ID) +
                               R"(","pluginId":"docs","name":"Docs","description":"","transport":"http",)"
                               R"("configuration":{"url":"https://docs.example/mcp","authMode":"bearer"},)"
                               R"("connected":true,"enabled":true,"toolPolicy":"allow")";
    EXPECT_EQ(message(bridge.refusal("phase_twelve_save_plugin", plugin + "}")),
              "Enter the API key or bearer token required by this provider.");
    auto saved = bridge.ok("phase_twelve_save_plugin", plugin + R"(,"credential":"secret-token"})");
    ASSERT_EQ(saved.at("plugins").as_array().size(), 1u);
    EXPECT_EQ(saved.at("plugins").at(0).at("health"), "configured");
    EXPECT_EQ(json::serialize(saved).find("secret-token"), std::string::npos);

    EXPECT_EQ(message(bridge.refusal("phase_twelve_select_youtube_channel",
                                     R"({"id":")" + std::string(ID) + R"(","channelId":"UC1234567890abcdefgh","toolPolicy":"ask"})")),
              "The YouTube connection no longer exists.");
    EXPECT_EQ(message(bridge.refusal("phase_twelve_start_plugin_oauth", R"({"id":")" + std::string(ID) + R"(","agent":"copilot"})")),
              "This CLI does not expose a documented MCP OAuth flow that Quillmarrow can launch.");
    EXPECT_EQ(message(bridge.refusal("phase_twelve_start_plugin_oauth", R"({"id":")" + std::string(ID) + R"(","agent":"codex"})")),
              "This plugin is not configured for OAuth.");

    auto skill = bridge.ok("phase_twelve_save_skill", R"({"slug":"review","name":"Review","description":"",)"
                                                      R"("skillMarkdown":"# Review every diff twice."})");
    const std::string skill_id = std::string(skill.at("skills").at(0).at("id").as_string());
    EXPECT_EQ(skill.at("skills").at(0).at("version"), 1);
    auto bound = bridge.ok("phase_twelve_save_bindings", R"({"targetKind":"task","targetId":"t1","skillIds":[")" +
                                                             skill_id + R"("],"pluginIds":[")" + ID + R"("]})");
    EXPECT_EQ(bound.at("bindings").as_array().size(), 2u);
    EXPECT_EQ(message(bridge.refusal("phase_twelve_save_bindings",
                                     R"({"targetKind":"thread","targetId":"t1","skillIds":[],"pluginIds":[]})")),
              "The thread capability assignment is invalid.");
    auto removed = bridge.ok("phase_twelve_remove_skill", R"({"id":")" + skill_id + R"("})");
    EXPECT_EQ(removed.at("bindings").as_array().size(), 1u);
    EXPECT_EQ(message(bridge.refusal("phase_twelve_remove_routine", R"({"id":"routine-1"})")), "The routine id is invalid.");
    EXPECT_EQ(bridge.ok("phase_twelve_remove_routine", R"({"id":")" + std::string(ID) + R"("})").at("routines"), json::array{});

    const auto entry = config.path() / "autostart" / "com.quillmarrow.desktop.desktop";
    EXPECT_EQ(bridge.ok("phase_twelve_set_background_runner", R"({"enabled":true})").at("backgroundRunnerEnabled"), true);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_NE(read_file(entry).find(fs::canonical(AppProcess::executable()).string()), std::string::npos);
    EXPECT_EQ(bridge.ok("phase_twelve_set_background_runner", R"({"enabled":false})").at("backgroundRunnerEnabled"), false);
    EXPECT_FALSE(fs::exists(entry));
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
    ASSERT_EQ(bridge.ok("phase_twelve_save_plugin", plugin).at("plugins").as_array().size(), 1u);
    // Refused before any network request.
    EXPECT_NE(message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth", R"({"id":"x","scope":"all"})"))
                  .find("unknown field `scope`"),
              std::string::npos);
    EXPECT_EQ(message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth",
                                     R"({"id":")" + std::string(ID) + R"(","clientId":"   "})")),
              "The plugin OAuth request is invalid.");
    EXPECT_EQ(message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth",
                                     R"({"id":"00000000-0000-4000-8000-000000000009","clientId":null})")),
              "The plugin connection no longer exists.");
    EXPECT_EQ(message(bridge.refusal("phase_twelve_connect_remote_plugin_oauth", R"({"id":")" + std::string(ID) + R"("})")),
              "This plugin is not configured for hosted OAuth.");

    // A bearer connection is removed without any request; its token goes.
    EXPECT_EQ(message(bridge.refusal("phase_twelve_remove_plugin", R"({"id":"docs"})")), "The plugin id is invalid.");
    auto removed = bridge.ok("phase_twelve_remove_plugin", R"({"id":"{)" + std::string(ID) + R"(}"})");
    EXPECT_EQ(removed.at("plugins").as_array().size(), 1u);  // stored as written: the braced id names no row
    removed = bridge.ok("phase_twelve_remove_plugin", R"({"id":")" + std::string(ID) + R"("})");
    EXPECT_TRUE(removed.at("plugins").as_array().empty());
    for (const auto& entry : fs::recursive_directory_iterator(data.path()))
        if (entry.is_regular_file())
            EXPECT_EQ(read_file(entry.path()).find("secret-token"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace qm::testing
