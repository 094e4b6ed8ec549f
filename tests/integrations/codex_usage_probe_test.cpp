/*
 * Runs the Codex usage probe against an executable fixture and checks the entry it returns as well
 * as the lines the fixture received. The fixture tests first set FAKE_CODEX_ variables that steer
 * the fake, then start the probe, then read the log back from a temporary folder. Failures are
 * expected as ordinary entries with a status and a message, not as exceptions. The last test
 * starts no process and gives parsed JSON straight to the window reader, the rate-limit search and
 * the redaction.
 */
#include "integrations/codex_usage_probe.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace qm {
namespace {

using namespace std::chrono_literals;

const std::string FAKE_CODEX = std::string(QM_TEST_FIXTURES_DIR) + "/thread_runtimes/fake-codex";
// The same instant as epoch second 1772366400, which the reset times below use, so both kinds of
// time compare against one text.
const std::string REFRESH = "2026-03-01T12:00:00.000Z";

// The Codex app server is an agent program that cannot run here; the fake
// of the thread runtime tests speaks its JSON-RPC dialogue.
class CodexUsageProbeTest : public ::testing::Test {
protected:
    // The log lies in this fixture's own folder, and GoogleTest builds a new fixture for each
    // test, so no lines carry over.
    void SetUp() override { ::setenv("FAKE_CODEX_LOG", (temp_ / "log").c_str(), 1); }
    void TearDown() override
    {
        // The environment belongs to the whole process: a variable left set would steer the fake
        // in the next test too. Unsetting a name that was not set does no harm.
        for (auto name :
             {"FAKE_CODEX_LOG", "FAKE_CODEX_RATE_LIMITS", "FAKE_CODEX_RATE_LIMITS_ERROR", "FAKE_CODEX_EXIT_AT_START"})
            ::unsetenv(name);
    }
    // A missing file also gives an empty string, because reading from a stream that failed to open
    // ends at once. An empty result therefore means that no line was logged.
    std::string log()
    {
        std::ifstream in(temp_ / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testing::TempDir temp_;
};

TEST_F(CodexUsageProbeTest, ReadsTheRateLimits)
{
    ::setenv("FAKE_CODEX_RATE_LIMITS", R"({"rate_limits": {"planType": "pro",
        "primary": {"usedPercent": "42.5", "windowDurationMins": 300, "resetsAt": 1772366400},
        "secondary": {"used_percent": 120, "window_duration_mins": "10080", "resets_at": "1772366400000"},
        "accessToken": "secret-value"}})",
             1);
    auto entry = probe_codex_usage(FAKE_CODEX, REFRESH);
    EXPECT_EQ(entry.status, "ok");
    EXPECT_EQ(entry.plan_type, "pro");
    EXPECT_EQ(entry.updated_at, REFRESH);
    EXPECT_FALSE(entry.retry_at);
    ASSERT_EQ(entry.windows.size(), 2u);
    // The percentage arrives as the text "42.5" and must come out as a number; 300 minutes give
    // the label "5 hour".
    EXPECT_EQ(entry.windows[0], (UsageLimitWindow{"session", "5 hour", "2026-03-01T12:00:00.000Z", 42.5, 300}));
    // Here the keys are in snake case, 120 percent is capped at 100, and the reset time is text in
    // milliseconds, which must give the same instant as the seconds of the first window.
    EXPECT_EQ(entry.windows[1], (UsageLimitWindow{"weekly", "Weekly", "2026-03-01T12:00:00.000Z", 100, 10080}));
    // The three lines, exactly, and nothing else.
    EXPECT_EQ(
        log(),
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"quillmarrow","version":"0.1.0"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":{}})"
        "\n");
}

TEST_F(CodexUsageProbeTest, FailuresGiveTheErrorEntry)
{
    testing::TempDir folder;
    // A working, executable copy that differs from the accepted fake only in its name, so the
    // ".sh" ending is what gets it refused.
    auto script = folder / "codex.sh";
    std::filesystem::copy_file(FAKE_CODEX, script);
    ::chmod(script.c_str(), 0755);
    // The opposite case: an acceptable name, but mode 0644 takes the execute permission away.
    auto plain = folder / "codex";
    std::filesystem::copy_file(FAKE_CODEX, plain);
    ::chmod(plain.c_str(), 0644);
    for (auto path :
         {std::string(), script.string(), (folder / "codex.CMD").string(), plain.string(), folder.path().string()}) {
        auto entry = probe_codex_usage(path, REFRESH);
        EXPECT_EQ(entry.status, "error") << path;
        EXPECT_EQ(entry.message, "Codex usage could not be read.");
        EXPECT_EQ(entry.plan_type, std::nullopt);
        EXPECT_TRUE(entry.windows.empty());
    }
    // FAKE_CODEX_LOG is still set, so a copy that had been started and spoken to would have left
    // lines here.
    EXPECT_EQ(log(), "");

    // An error reply ends the wait at once, not after the time-out.
    ::setenv("FAKE_CODEX_RATE_LIMITS_ERROR", "1", 1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_codex_usage(FAKE_CODEX, REFRESH, 30s, 30s).status, "error");
    // The bound is below the 30 s given for both waits, so a probe that ran into a time-out cannot
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(CodexUsageProbeTest, SeesAnEarlyExit)
{
    ::setenv("FAKE_CODEX_EXIT_AT_START", "1", 1);
    // Waits longer than the suite lets a test run: only the exit, seen, ends the probe.
    auto entry = probe_codex_usage(FAKE_CODEX, REFRESH, 24h, 24h);
    EXPECT_EQ(entry.status, "error");
    EXPECT_EQ(entry.message, "Codex usage could not be read.");
    EXPECT_TRUE(entry.windows.empty());
    EXPECT_EQ(log(), "");
}

TEST_F(CodexUsageProbeTest, NoWindowsIsUnavailable)
{
    ::setenv("FAKE_CODEX_RATE_LIMITS", R"({"rateLimits": {"primary": {"usedPercent": true}}})", 1);
    auto entry = probe_codex_usage(FAKE_CODEX, REFRESH);
    // The reply itself is well formed, but true is not a percentage, so its single window is
    // dropped. That is "unavailable", which is kept apart from "error".
    EXPECT_EQ(entry.status, "unavailable");
    EXPECT_EQ(entry.message, "No active usage windows were returned.");
}

TEST(CodexRateLimits, WindowsLabelsAndRedaction)
{
    struct Case {
        std::string json;
        std::optional<std::string> label;
        std::int64_t minutes;
    };
    // A duration of 0 or "soon" falls back to the 300 passed in the loop. 90 minutes are labelled
    // by whole hours, 90 / 60 = 1, while the minutes stay 90. 1440 gets the name passed in as its
    // label. Without a usable percentage, or when the value is no object, there is no window, and
    // the 0 in that row is not compared.
    const Case cases[] = {
        {R"({"usedPercent": 1, "windowDurationMins": 10080})", "Weekly", 10080},
        {R"({"usedPercent": 1, "windowDurationMins": 1440})", "session", 1440},
        {R"({"usedPercent": 1, "windowDurationMins": 0})", "5 hour", 300},
        {R"({"usedPercent": 1, "windowDurationMins": "soon"})", "5 hour", 300},
        {R"({"usedPercent": 1, "windowDurationMins": 90})", "1 hour", 90},
        {R"({"utilization": "x"})", std::nullopt, 0},
        {R"([1])", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto value = boost::json::parse(c.json);
        auto window = read_codex_window("session", 300, &value);
        EXPECT_EQ(window ? std::optional<std::string>(window->label) : std::nullopt, c.label) << c.json;
        if (window) {
            EXPECT_EQ(window->window_minutes, c.minutes) << c.json;
        }
    }
    // The search has to pass the first array element and go down through "result" in the second;
    // it gives the inner object, not the one holding it.
    auto nested = boost::json::parse(R"([{"x": 1}, {"result": {"rateLimits": {"a": 1}}}])");
    EXPECT_EQ(boost::json::serialize(*find_rate_limits(nested)), R"({"a":1})");
    auto secrets = boost::json::parse(
        R"({"accessToken": {"deep": 1}, "Authorization": "Bearer x", "list": [{"api_key": "k", "keep": "v"}]})");
    // Works in place and at any depth shown here, inside lists too. A sensitive key loses its
    // whole value, even an object, whether it is spelled accessToken, Authorization or api_key.
    redact_sensitive_fields(secrets);
    EXPECT_EQ(
        boost::json::serialize(secrets),
        R"({"accessToken":"[redacted]","Authorization":"[redacted]","list":[{"api_key":"[redacted]","keep":"v"}]})");
}

}  // namespace
}  // namespace qm
