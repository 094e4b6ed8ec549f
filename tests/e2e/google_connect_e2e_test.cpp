// The Gmail and YouTube connect commands over the bridge of the real
// executable: requests that do not fit are refused, and without an OAuth
// client (none entered, none stored, none in the settings) both answer their
// message before any sign-in starts; a sign-in still waiting for the browser
// does not hold up quitting. The sign-in itself is tested against a stand-in
// for Google in tests/google.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <signal.h>

namespace qm::testing {
namespace {

namespace json = boost::json;

std::string message(const json::value& refusal)
{
    return refusal.is_string() ? std::string(refusal.as_string()) : json::serialize(refusal);
}

TEST(GoogleConnectOverTheBridge, WithoutAClientNothingStarts)
{
    TempDir data;
    TempDir config;
    AppProcess app(data.path(), {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    EXPECT_EQ(message(bridge.refusal("phase_twelve_connect_gmail",
                                     R"({"clientId":" ","permissionPack":"read","toolPolicy":"ask"})")),
              "Enter a Google Desktop OAuth client ID, or configure one in the Quillmarrow build.");
    EXPECT_EQ(message(bridge.refusal(
                  "phase_twelve_connect_youtube",
                  R"({"clientId":"","clientSecret":null,"permissionPack":"upload","toolPolicy":"allow"})")),
              "Enter a Google Desktop OAuth client ID, or configure one in this Quillmarrow build.");
    EXPECT_EQ(message(bridge.refusal("phase_twelve_connect_youtube",
                                     R"({"clientId":"c","permissionPack":"Analytics","toolPolicy":"allow"})")),
              "The YouTube connection request is invalid.");
    EXPECT_NE(message(bridge.refusal("phase_twelve_connect_gmail",
                                     R"({"clientId":"c","permissionPack":"read","toolPolicy":"ask","scope":"x"})"))
                  .find("unknown field `scope`"),
              std::string::npos);
    auto snapshot = app.invoke("phase_twelve_snapshot", "{}");
    EXPECT_NE(snapshot.body.find(R"("plugins":[])"), std::string::npos);
}

TEST(GoogleConnectOverTheBridge, QuittingEndsASignInThatStillWaitsForTheBrowser)
{
    TempDir data;
    TempDir config;
    TempDir bin;
    // The system browser: it records the address and never comes back.
    auto opener = bin.path() / "xdg-open";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$(dirname \"$0\")/opened.txt\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    AppProcess app(data.path(), {{"XDG_CONFIG_HOME", config.path().string()},
                                 {"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
    ASSERT_TRUE(app.started());
    auto connecting = std::async(std::launch::async, [&app] {
        return app.invoke("phase_twelve_connect_gmail",
                          R"({"request":{"clientId":"1234-loopback.apps.googleusercontent.com",)"
                          R"("permissionPack":"read","toolPolicy":"ask"}})");
    });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(bin.path() / "opened.txt"); }));
    EXPECT_NE(read_file(bin.path() / "opened.txt").find("redirect_uri="), std::string::npos);

    // The sign-in would wait five minutes for the browser; quitting does not.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
    connecting.wait();
}

}  // namespace
}  // namespace qm::testing
