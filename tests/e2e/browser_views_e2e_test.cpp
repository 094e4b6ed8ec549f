// The running application's browser views through the command bridge, as
// the user interface drives them: the seven view commands, and what is left
// of the views after a quit and after a SIGKILL and the next start.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/http_test_server.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::AppProcess;
using testing::Bridge;
using testing::HttpReply;
using testing::HttpTestServer;
using testing::TempDir;
using testing::wait_until;

// Both applications in the second test open a view under this same id, so what keeps their views
// apart is the instance and not the id.
constexpr const char* VIEW = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The output is thrown away and the exit status alone decides: `command -v` ends with 0 when the
// name is found on the PATH.
bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// Counts the entries directly under browser-profiles. A missing folder sets the error code and
// gives 0, so callers can't tell it from an empty one.
std::size_t profile_count(const fs::path& data)
{
    std::size_t count = 0;
    std::error_code error;
    // The error-code overloads are needed because callers poll this while the application may be
    // removing the same folders. An entry that vanishes ends the loop with the count so far and
    // throws nothing.
    for (auto it = fs::directory_iterator(data / "browser-profiles", error); !error && it != fs::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

// Pastes `value` in as it stands, so it must already be JSON text: a string comes with its own
// quotes, a boolean without. With "enabled" and "false" the result is
// {"id":"...","enabled":false}.
std::string request(const std::string& id, const std::string& member, const std::string& value)
{
    return R"({"id":")" + id + R"(",")" + member + R"(":)" + value + "}";
}

TEST(BrowserViewsE2e, TheSevenViewCommandsAnswerOverTheBridge)
{
    if (!have_xvfb())
        QM_SKIP_FOR_MISSING_TOOL()
            << "Xvfb is not installed (scripts/setup.sh installs it); browser views need a display";
    HttpTestServer site;
    // The two pages differ in title, which is how the waits below tell which one the view has
    // loaded.
    site.set("GET", "/page",
             HttpReply{200, "<!doctype html><title>Served page</title><p>served</p>", {{"Content-Type", "text/html"}}});
    site.set("GET", "/other",
             HttpReply{200, "<!doctype html><title>Other page</title><p>other</p>", {{"Content-Type", "text/html"}}});
    TempDir dir;
    AppProcess app(dir.path());
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto created = bridge.ok("phase_nine_create_browser_view",
                             request(VIEW, "url", json::serialize(json::value(site.base() + "/page"))));
    // Collected in the order of the reply, so the comparison fails on a changed order as well as
    // on a missing or an extra member.
    std::vector<std::string> keys;
    for (const auto& member : created.as_object())
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"canGoBack", "canGoForward", "designMode", "error", "id", "loading",
                                              "selection", "title", "url"}));
    EXPECT_EQ(created.at("id"), VIEW);
    // The reply describes a view whose page is still loading. That is why the title is not checked
    // here but waited for further down.
    EXPECT_EQ(created.at("loading"), true);
    EXPECT_EQ(std::string(created.at("url").as_string()), site.base() + "/page");
    EXPECT_EQ(profile_count(dir.path()), 1u);

    // Shown and placed; the same bounds again make no change.
    std::string bounds = R"({"id":")" + std::string(VIEW) +
                         R"(","bounds":{"x":10.5,"y":-3.2,"width":800.49,"height":600.5,"visible":true}})";
    EXPECT_TRUE(bridge.ok("phase_nine_set_browser_view_bounds", bounds).is_null());
    EXPECT_TRUE(bridge.ok("phase_nine_set_browser_view_bounds", bounds).is_null());
    // 1e999 is well-formed JSON but lies beyond the largest double, about 1.8e308.
    EXPECT_EQ(bridge.refused("phase_nine_set_browser_view_bounds",
                             R"({"id":")" + std::string(VIEW) +
                                 R"(","bounds":{"x":1e999,"y":0,"width":1,"height":1,"visible":true}})"),
              "invalid_bounds");

    // The view's record as the page loads show it (clearing the design
    // selection changes nothing else).
    json::value state;
    auto current = [&] {
        return bridge.ok("phase_nine_clear_browser_design_selection", R"({"id":")" + std::string(VIEW) + R"("})");
    };
    // `state` is declared outside the lambda so that, when the time runs out, the failure message
    // can print the last record that was read.
    ASSERT_TRUE(wait_until([&] {
        state = current();
        return state.at("title") == "Served page";
    })) << json::serialize(state);
    auto navigated = bridge.ok("phase_nine_navigate_browser_view",
                               request(VIEW, "url", json::serialize(json::value(site.base() + "/other"))));
    EXPECT_EQ(navigated.at("loading"), true);
    // Title and history flag must hold in the same record. canGoBack shows that the second page
    // was added after the first and did not replace it, which the back action below depends on.
    ASSERT_TRUE(wait_until([&] {
        state = current();
        return state.at("title") == "Other page" && state.at("canGoBack") == true;
    })) << json::serialize(state);
    bridge.ok("phase_nine_browser_view_action", request(VIEW, "action", R"("back")"));
    // The first title alone could not tell a step back from a fresh load of that page;
    // canGoForward shows that the other page is still ahead in the history.
    ASSERT_TRUE(wait_until([&] {
        state = current();
        return state.at("title") == "Served page" && state.at("canGoForward") == true;
    })) << json::serialize(state);

    // Design mode, by the record and by the array form.
    auto design = bridge.ok("phase_nine_set_browser_design_mode", "[\"" + std::string(VIEW) + "\",true]");
    EXPECT_EQ(design.at("designMode"), true);
    auto cleared = bridge.ok("phase_nine_clear_browser_design_selection", R"({"id":")" + std::string(VIEW) + R"("})");
    // Clearing the selection must leave the mode itself on; switching it off takes the request
    // below.
    EXPECT_EQ(cleared.at("designMode"), true);
    EXPECT_TRUE(cleared.at("selection").is_null());
    EXPECT_EQ(bridge.ok("phase_nine_set_browser_design_mode", request(VIEW, "enabled", "false")).at("designMode"),
              false);

    // Refusals: the table's codes and messages, and the record rules.
    auto refusal = bridge.refusal("phase_nine_browser_view_action", request(VIEW, "action", R"("Back")"));
    // Action names are matched by case: "back" was accepted above and "Back" is not. The
    // serialized form is compared, so code, message and member order all count.
    EXPECT_EQ(json::serialize(refusal),
              R"({"code":"invalid_browser_action","message":"The browser action is not supported."})");
    // The address is refused for its user name part, before the @ sign; plain http addresses were
    // accepted above.
    EXPECT_EQ(bridge.refused("phase_nine_navigate_browser_view", request(VIEW, "url", R"("http://user@example.com/")")),
              "disallowed_url");
    EXPECT_EQ(bridge.refused("phase_nine_navigate_browser_view",
                             request("00000000-0000-0000-0000-000000000000", "url", R"("about:blank")")),
              "invalid_identifier");
    // Two different codes for two kinds of id: the one above is not accepted as an identifier,
    // while this one is well-formed but belongs to no open view.
    EXPECT_EQ(bridge.refused("phase_nine_navigate_browser_view",
                             request("1b4e28ba-2fa1-41d2-883f-0016d3cca427", "url", R"("about:blank")")),
              "browser_not_found");
    auto extra = bridge.refusal("phase_nine_navigate_browser_view",
                                R"({"id":")" + std::string(VIEW) + R"(","url":"about:blank","reload":true})");
    // A record with an unknown member is answered with plain text instead of a code and message.
    // The check looks for one word in it and leaves the rest of the wording free.
    EXPECT_TRUE(extra.is_string());
    EXPECT_NE(std::string(extra.as_string()).find("request"), std::string::npos);
    auto short_array = bridge.refusal("phase_nine_destroy_browser_view", "[]");
    // The array form must hold one element for each field of the request; here it has none where
    // one is needed.
    EXPECT_NE(std::string(short_array.as_string()).find("expected struct BrowserIdRequest with 1 elements"),
              std::string::npos)
        << json::serialize(short_array);

    // Destroy: null, again null; the view is gone with its profile.
    EXPECT_TRUE(bridge.ok("phase_nine_destroy_browser_view", R"({"id":")" + std::string(VIEW) + R"("})").is_null());
    EXPECT_TRUE(bridge.ok("phase_nine_destroy_browser_view", R"({"id":")" + std::string(VIEW) + R"("})").is_null());
    EXPECT_EQ(bridge.refused("phase_nine_navigate_browser_view", request(VIEW, "url", R"("about:blank")")),
              "browser_not_found");
    // Polled, because the reply to the destroy command is not taken as proof that the folder has
    // already left the disk.
    EXPECT_TRUE(wait_until([&] { return profile_count(dir.path()) == 0; }));

    // A view open at the quit is closed and its folder removed.
    bridge.ok("phase_nine_create_browser_view", request(VIEW, "url", R"("about:blank")"));
    // The same id can be used again after its view was destroyed, and it gets a profile folder
    // again.
    EXPECT_EQ(profile_count(dir.path()), 1u);
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
    // Read once, without waiting: the folder must be gone by the time the process has ended.
    EXPECT_EQ(profile_count(dir.path()), 0u);
}

TEST(BrowserViewsE2e, AfterASigkillTheProfilesGoAndOtherInstancesKeepTheirs)
{
    if (!have_xvfb())
        QM_SKIP_FOR_MISSING_TOOL()
            << "Xvfb is not installed (scripts/setup.sh installs it); browser views need a display";
    TempDir dir;
    TempDir other_dir;
    AppProcess app(dir.path());
    ASSERT_TRUE(app.started());
    // Another running instance (its own data folder) with a view of its own.
    AppProcess other(other_dir.path());
    ASSERT_TRUE(other.started());
    Bridge bridge(app);
    Bridge other_bridge(other);
    bridge.ok("phase_nine_create_browser_view", request(VIEW, "url", R"("about:blank")"));
    other_bridge.ok("phase_nine_create_browser_view", request(VIEW, "url", R"("about:blank")"));
    // If no profile existed before the kill, the later wait for a count of 0 would succeed at once
    // and prove nothing.
    ASSERT_EQ(profile_count(dir.path()), 1u);

    // The clean-up process started with the killed instance removes its
    // folder once that instance has ended; the live one keeps its own.
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    // Waits for the killed process to end before the folders are looked at; the status it ended
    // with does not matter here.
    app.wait_exit(std::chrono::seconds(30));
    // This has to be seen before the same data folder is started again below, or the new start
    // could be what removed the profile.
    EXPECT_TRUE(wait_until([&] { return profile_count(dir.path()) == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(profile_count(other_dir.path()), 1u);
    // An answer with a record shows that the other instance still has the view itself, and not
    // just a folder left on disk.
    EXPECT_TRUE(other_bridge.ok("phase_nine_browser_view_action", request(VIEW, "action", R"("stop")")).is_object());

    // The next start of the killed instance begins with no view of the old run.
    AppProcess again(dir.path());
    ASSERT_TRUE(again.started());
    Bridge again_bridge(again);
    // The live instance answered this same request with a record, so the refusal comes from the
    // missing view and not from the action.
    EXPECT_EQ(again_bridge.refused("phase_nine_browser_view_action", request(VIEW, "action", R"("stop")")),
              "browser_not_found");
    EXPECT_EQ(again.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(other.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(other.wait_exit(std::chrono::seconds(60)), 0);
    // The surviving instance still cleans up after itself on an ordinary quit.
    EXPECT_EQ(profile_count(other_dir.path()), 0u);
}

}  // namespace
}  // namespace qm
