#include "desktop_update/test_crypto.h"
#include "integration_fixture.h"
#include "integrations/usage_limits.h"
#include "storage/runtime_meta.h"
#include "support/http_test_server.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;

TEST(ResetTime, ReadsNumbersTextsAndDates)
{
    struct Case {
        std::string json;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"1772366400", "2026-03-01T12:00:00.000Z"},
        {"1772366400000", "2026-03-01T12:00:00.000Z"},
        {"1772366400.75", "2026-03-01T12:00:00.000Z"},
        {R"("  1772366400 ")", "2026-03-01T12:00:00.000Z"},
        {R"("2026-03-01T12:00:00+02:00")", "2026-03-01T12:00:00.000+02:00"},
        {R"("2026-03-01T12:00:00.5Z")", "2026-03-01T12:00:00.500Z"},
        {"-5", "1970-01-01T00:00:00.000Z"},
        {R"("tomorrow")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = boost::json::parse(c.json);
        EXPECT_EQ(reset_time_text(&value), c.expected) << c.json;
    }
    EXPECT_EQ(reset_time_text(nullptr), std::nullopt);
}

TEST(RetryAfter, SecondsOrAFutureDate)
{
    auto now = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
    EXPECT_EQ(parse_retry_after("120", now), 120s);
    EXPECT_EQ(parse_retry_after("+7", now), 7s);
    EXPECT_EQ(parse_retry_after("Sun, 01 Mar 2026 00:10:00 GMT", now), 600s);
    EXPECT_EQ(parse_retry_after("01 Mar 2026 01:00:00 +0100", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("Sat, 28 Feb 2026 23:00:00 GMT", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("99999999999999999999999", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("12\x01", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
}

TEST(ClaudeUsage, ParsesTheWindows)
{
    auto entry = parse_claude_usage(
        R"({"five_hour": {"utilization": 120, "resets_at": "2026-03-01T12:00:00+02:00"}, "seven_day": {"x": 1}})", "t");
    EXPECT_EQ(entry.status, "ok");
    ASSERT_EQ(entry.windows.size(), 1u);
    EXPECT_EQ(entry.windows[0], (UsageLimitWindow{"session", "5 hour", "2026-03-01T12:00:00.000+02:00", 100, 300}));
    auto empty = parse_claude_usage("not json", "t");
    EXPECT_EQ(empty.status, "unavailable");
    EXPECT_EQ(empty.message, "No active usage windows were returned.");
}

// Anthropic's usage endpoint cannot be reached from tests: an HTTPS server
// on 127.0.0.1 stands in, through the services' host setting.
class UsageLimitsTest : public testing::IntegrationTest {
protected:
    void SetUp() override
    {
        std::ofstream(temp_ / "ca.pem") << pki_.ca_certificate;
        ::setenv("CLAUDE_CONFIG_DIR", (temp_ / "claude").c_str(), 1);
        std::filesystem::create_directories(temp_ / "claude");
        std::ofstream(temp_ / "claude" / ".credentials.json")
            << R"({"claudeAiOauth": {"accessToken": "sk-ant-oat01-test-token-123456"}})";
        IntegrationTest::SetUp();
    }
    void TearDown() override
    {
        IntegrationTest::TearDown();
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    IntegrationSettings settings() override
    {
        IntegrationSettings settings;
        settings.anthropic_api_base = server_.base();
        settings.ca_bundle = temp_ / "ca.pem";
        return settings;
    }

    UsageLimitProviderReport refresh_claude(bool expire_cache = true)
    {
        if (expire_cache)
            services_->claude_usage_cache().state.lock()->next_allowed = {};
        return refresh_claude_usage(services_->claude_usage_cache(), services_->settings(), "refresh");
    }

    // Seconds from now to the entry's retryAt.
    long long delay_of(const UsageLimitProviderReport& entry)
    {
        auto at = parse_rfc3339(*entry.retry_at);
        return std::chrono::duration_cast<std::chrono::seconds>(at->time - std::chrono::system_clock::now()).count();
    }

    void expect_delay(const UsageLimitProviderReport& entry, long long seconds)
    {
        auto delay = delay_of(entry);
        EXPECT_LE(delay, seconds);
        EXPECT_GE(delay, seconds - 30);
    }

    void set_preferences(const std::string& providers)
    {
        ASSERT_TRUE(write_runtime_meta(services_->database(), "runtime_preferences_v2",
                                       R"({"usageLimits": {"displayMode": "used", "providers": )" + providers + "}}"));
    }

    testing::TestPki pki_;
    testing::HttpTestServer server_{pki_.server_certificate, pki_.server_key};
};

TEST_F(UsageLimitsTest, FetchesWithTheTokenAndCaches)
{
    server_.set(
        "GET", "/api/oauth/usage",
        {200,
         R"({"five_hour": {"utilization": 12.5, "resets_at": 1772366400}, "seven_day": {"used_percentage": 40}})"});
    auto entry = refresh_claude();
    EXPECT_EQ(entry.status, "ok");
    EXPECT_EQ(entry.windows.size(), 2u);
    EXPECT_EQ(entry.updated_at, "refresh");
    expect_delay(entry, 600);
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-ant-oat01-test-token-123456");
    EXPECT_EQ(seen[0].headers["anthropic-beta"], "oauth-2025-04-20");

    // Within the delay the cached entry comes back unchanged and nothing is asked.
    auto cached = refresh_claude_usage(services_->claude_usage_cache(), services_->settings(), "later");
    EXPECT_EQ(cached, entry);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UsageLimitsTest, BacksOffWhileRateLimited)
{
    server_.set("GET", "/api/oauth/usage", {429, "{}"});
    for (long long expected : {300, 600, 1200, 2400, 3600, 3600}) {
        auto entry = refresh_claude();
        EXPECT_EQ(entry.message, "Claude usage is rate limited. Retrying automatically after the server cooldown.");
        expect_delay(entry, expected);
    }
    // A failure or missing credentials in between keep the streak.
    server_.set("GET", "/api/oauth/usage", {500, "{}"});
    expect_delay(refresh_claude(), 60);
    server_.set("GET", "/api/oauth/usage", {429, "{}"});
    expect_delay(refresh_claude(), 3600);
    // A good reply resets it.
    server_.set("GET", "/api/oauth/usage", {200, R"({"five_hour": {"utilization": 1}})"});
    refresh_claude();
    server_.set("GET", "/api/oauth/usage", {429, "{}"});
    expect_delay(refresh_claude(), 300);

    server_.set("GET", "/api/oauth/usage", {429, "{}", {{"Retry-After", "5000"}}});
    expect_delay(refresh_claude(), 5000);
    server_.set("GET", "/api/oauth/usage", {503, "{}", {{"Retry-After", "30"}}});
    auto unavailable = refresh_claude();
    EXPECT_EQ(unavailable.message, "Claude usage is temporarily unavailable. Retrying automatically.");
    expect_delay(unavailable, 60);
    server_.set("GET", "/api/oauth/usage", {401, "{}"});
    EXPECT_EQ(refresh_claude().message, "Claude usage could not authenticate. Check your Claude Code sign-in.");
}

TEST_F(UsageLimitsTest, CredentialsAndTheTokensRoute)
{
    // Only CLAUDE_CONFIG_DIR or USERPROFILE name the folder, never HOME.
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::setenv("HOME", temp_.path().c_str(), 1);
    auto missing = refresh_claude();
    EXPECT_EQ(missing.status, "unavailable");
    EXPECT_EQ(missing.message, "Claude credentials were not found.");
    expect_delay(missing, 60);
    ::setenv("CLAUDE_CONFIG_DIR", (temp_ / "claude").c_str(), 1);
    for (auto text : {R"({"claudeAiOauth": {"accessToken": "short"}})",
                      R"({"claudeAiOauth": {"accessToken": "sk-ant-oat01-test\ntoken-123456"}})", "not json"}) {
        std::ofstream(temp_ / "claude" / ".credentials.json") << text;
        EXPECT_EQ(refresh_claude().message, "Claude credentials were not found.") << text;
    }
    EXPECT_TRUE(server_.requests().empty());

    // The token never goes over plain HTTP, even to a configured host.
    std::ofstream(temp_ / "claude" / ".credentials.json")
        << R"({"claudeAiOauth": {"accessToken": "sk-ant-oat01-test-token-123456"}})";
    testing::HttpTestServer plain;
    plain.set("GET", "/api/oauth/usage", {200, R"({"five_hour": {"utilization": 1}})"});
    IntegrationSettings insecure;
    insecure.anthropic_api_base = plain.base();
    ClaudeUsageCache cache;
    EXPECT_EQ(refresh_claude_usage(cache, insecure, "t").status, "error");
    EXPECT_TRUE(plain.requests().empty());
    // Nor does it follow a redirect elsewhere.
    server_.set("GET", "/api/oauth/usage", {302, "", {{"Location", plain.base() + "/api/oauth/usage"}}});
    EXPECT_EQ(refresh_claude().status, "error");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UsageLimitsTest, RefreshFollowsThePreferences)
{
    bool catalog_read = false;
    services_->agent_catalog = [&] {
        catalog_read = true;
        boost::json::array catalog;
        catalog.push_back(boost::json::object{{"id", "codex"}, {"executablePath", nullptr}});
        catalog.push_back(
            boost::json::object{{"id", "codex"},
                                {"executablePath", std::string(QM_TEST_FIXTURES_DIR) + "/thread_runtimes/fake-codex"}});
        return catalog;
    };
    set_preferences(R"([{"provider": "codex", "enabled": false, "windows": []},
                        {"provider": "claude", "enabled": false, "windows": ["session"]}])");
    auto none = refresh_usage_limits_command(*services_, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->providers.empty());
    EXPECT_FALSE(catalog_read);
    EXPECT_TRUE(server_.requests().empty());

    ::setenv("FAKE_CODEX_RATE_LIMITS",
             R"({"rateLimits": {"primary": {"usedPercent": 5}, "secondary": {"usedPercent": 6}}})", 1);
    server_.set("GET", "/api/oauth/usage",
                {200, R"({"five_hour": {"utilization": 1}, "seven_day": {"utilization": 2}})"});
    set_preferences(R"([{"provider": "codex", "enabled": true, "windows": ["weekly"]},
                        {"provider": "claude", "enabled": false, "windows": ["session"]},
                        {"provider": "claude", "enabled": true, "windows": []}])");
    auto report = refresh_usage_limits_command(*services_, {});
    ::unsetenv("FAKE_CODEX_RATE_LIMITS");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->providers.size(), 2u);
    EXPECT_EQ(report->providers[0].provider, "codex");
    ASSERT_EQ(report->providers[0].windows.size(), 1u);
    EXPECT_EQ(report->providers[0].windows[0].kind, "weekly");
    EXPECT_EQ(report->providers[0].updated_at, report->updated_at);
    EXPECT_EQ(report->providers[1].provider, "claude");
    EXPECT_EQ(report->providers[1].status, "ok");
    EXPECT_TRUE(report->providers[1].windows.empty());
    // The cache keeps every window.
    EXPECT_EQ(services_->claude_usage_cache().state.lock()->entry->windows.size(), 2u);
    auto written = record::write(*report);
    EXPECT_FALSE(written.at("providers").at(0).as_object().contains("retryAt"));
    EXPECT_TRUE(written.at("providers").at(1).as_object().contains("retryAt"));
}

}  // namespace
}  // namespace qm
