// The real executable, driven over its bridge.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm::testing {
namespace {

TEST(Application, ServesTheInterfaceAndAnswersCommandsBehindItsToken)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());

    auto page = http_request(app.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html");
    const auto& csp = page.headers["content-security-policy"];
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    auto no_token = http_request(app.port(), "POST", "/ipc/phase_one_diagnostic", {}, "{}");
    EXPECT_EQ(no_token.status, 401);
    auto wrong_token = http_request(app.port(), "POST", "/ipc/phase_one_diagnostic",
                                    {{"Authorization", "Bearer " + std::string(64, '0')}}, "{}");
    EXPECT_EQ(wrong_token.status, 401);

    auto unknown = app.invoke("no_such_command", "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"("Command no_such_command not found")");

    auto missing = app.invoke("resolve_main_window_close", "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body,
              R"("invalid args `request` for command `resolve_main_window_close`: command resolve_main_window_close missing required key request")");

    auto [status, probe] = app.call("phase_one_diagnostic", R"({"probeId":"e2e","renderer":"quillmarrow-webui1"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(boost::json::serialize(probe),
              R"({"probeId":"e2e","renderer":"quillmarrow-webui1","ready":true,"runtime":"beast"})");

    struct stat info {};
    ASSERT_EQ(::stat((data.path() / "bridge.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data.path() / "quillmarrow.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Application, TheTrayQuitEndsTheProcessWithStatusZero)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(Application, QuitThroughTheCloseDecision)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    auto background = app.invoke("resolve_main_window_close", R"({"request":{"action":"background"}})");
    EXPECT_EQ(background.status, 200);
    auto quit = app.invoke("resolve_main_window_close", R"({"request":{"action":"quit"}})");
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(Application, AStoreThatCannotOpenEndsStartUp)
{
    TempDir data;
    // A folder where the database file should be makes the store unusable.
    std::filesystem::create_directories(data.path() / "quillmarrow.sqlite");
    AppProcess app(data.path());
    EXPECT_FALSE(app.started());
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
}

}  // namespace
}  // namespace qm::testing
