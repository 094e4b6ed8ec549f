// The agent catalogue's commands over the bridge of the real executable, on
// a machine with fake agent programs installed and on one with none.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real executable against a PATH made up for the test and checks what it reports about
// coding agents. A machine is built first, its fake programs are then given their answers as files
// in the catalogue folder, and only after that is the application started with the machine's
// environment. One test installs two fakes and follows diagnosis, model listing and sign-in; the
// other installs none and checks how the same commands, and the desktop snapshot, report absence.
struct Machine {
    TempDir root;
    fs::path bin = root / "bin";
    fs::path catalog = root / "catalog";
    fs::path home = root / "home";

    explicit Machine(std::initializer_list<const char*> programs)
    {
        fs::create_directories(bin);
        fs::create_directories(catalog);
        fs::create_directories(home);
        // Every link has the same target, so only the name it is started by can tell one fake
        // agent from another.
        for (const char* program : programs)
            fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "agents" / "catalog-agent", bin / program);
    }

    std::map<std::string, std::string> environment() const
    {
        // PATH holds the fake folder alone, so agents installed on the developer's own machine are
        // not found through it and cannot change the results.
        return {{"PATH", bin.string()}, {"HOME", home.string()}, {"FAKE_CATALOG_DIR", catalog.string()}};
    }
};

TEST(AgentsOverTheBridge, WithFakeAgentsInstalled)
{
    Machine machine({"codex", "opencode"});
    write_file(machine.catalog / "codex.version", "codex-cli 0.46.0");
    write_file(machine.catalog / "codex.help", "Usage: codex exec --json");
    write_file(machine.catalog / "codex.reply.1", "exit 0\n");
    write_file(machine.catalog / "opencode.models", "p/b\np/a");
    // Declared before the application, so the data folder is removed only after the process object
    // is destroyed.
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());

    auto [status, diagnostics] = app.call("phase_seven_diagnose_agents", R"({"request":{}})");
    ASSERT_EQ(status, 200) << diagnostics;
    // Fatal, because the checks below pick entries by position.
    ASSERT_EQ(diagnostics.as_array().size(), 15u);
    EXPECT_EQ(diagnostics.at(0).at("compatibility"), "ready");
    // The version file says "codex-cli 0.46.0"; only the number is reported.
    EXPECT_EQ(diagnostics.at(0).at("version"), "0.46.0");
    // An installed program that was given no version or help text is "unknown", which is distinct
    // from "missing".
    EXPECT_EQ(diagnostics.at(2).at("compatibility"), "unknown");

    auto [listed_status, listed] = app.call("phase_seven_list_agent_models",
                                            R"({"request":{"agent":"opencode","global":true}})");
    ASSERT_EQ(listed_status, 200) << listed;
    // JSON arrays compare in order: the fake lists p/b before p/a, so this also proves the reply
    // is sorted.
    EXPECT_EQ(listed.at("models"), boost::json::parse(R"(["p/a","p/b"])"));
    EXPECT_EQ(listed.at("state"), "ready");

    // Codex is installed, so the surplus key alone causes the refusal, which is a plain string and
    // not an object with a code.
    auto [refused_status, refused] = app.call("phase_seven_list_agent_models",
                                              R"({"request":{"agent":"codex","global":true,"extra":1}})");
    EXPECT_EQ(refused_status, 400);
    EXPECT_TRUE(refused.is_string()) << refused;

    // Serializing the path quotes and escapes it, giving "cwd":"/some/home" before the two closing
    // braces.
    auto [account_status, account] = app.call("phase_seven_start_agent_account_action",
                                              R"({"request":{"action":"login","agent":"codex","cwd":)" +
                                                  boost::json::serialize(boost::json::value(machine.home.string())) +
                                                  "}}");
    ASSERT_EQ(account_status, 200) << account;
    const auto& agents = account.at("agents").as_array();
    ASSERT_EQ(agents.size(), 15u);
    EXPECT_EQ(agents[0].at("availability"), "available");
    // The path is the link found on PATH, not the fixture it points to.
    EXPECT_EQ(agents[0].at("executablePath"), boost::json::value((machine.bin / "codex").string()));
    bool listed_terminal = false;
    // Other terminals may be listed too, so the sign-in one is accepted at any position.
    for (const auto& terminal : account.at("terminals").as_array())
        listed_terminal = listed_terminal || terminal.at("name") == "codex sign in";
    EXPECT_TRUE(listed_terminal);
}

TEST(AgentsOverTheBridge, WithNoAgentInstalled)
{
    Machine machine({});
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());

    auto [status, diagnostics] = app.call("phase_seven_diagnose_agents", R"({"request":{}})");
    ASSERT_EQ(status, 200);
    for (const auto& diagnostic : diagnostics.as_array())
        EXPECT_EQ(diagnostic.at("compatibility"), "missing") << diagnostic;

    // Listing models for an absent agent can still succeed: claude answers with state "manual",
    // while gemini below is refused.
    auto [listed_status, listed] = app.call("phase_seven_list_agent_models",
                                            R"({"request":{"agent":"claude","global":true}})");
    ASSERT_EQ(listed_status, 200);
    EXPECT_EQ(listed.at("state"), "manual");

    auto [account_status, account] = app.call("phase_seven_start_agent_account_action",
                                              R"({"request":{"action":"login","agent":"claude","cwd":"/"}})");
    EXPECT_EQ(account_status, 400);
    EXPECT_EQ(account.at("code"), "AGENT_UNAVAILABLE");
    EXPECT_EQ(account.at("message"), "A requested coding agent is not installed or compatible.");

    // Gemini has no model listing; the executable links the thread commands
    // too, whose AGENT_UNAVAILABLE says something else.
    auto [gemini_status, gemini] = app.call("phase_seven_list_agent_models",
                                            R"({"request":{"agent":"gemini","global":true}})");
    EXPECT_EQ(gemini_status, 400);
    // Comparing the whole object also rules out additional keys.
    EXPECT_EQ(gemini, boost::json::parse(R"({"code":"AGENT_UNAVAILABLE",)"
                                         R"("message":"A requested coding agent is not installed or compatible."})"));

    // The desktop snapshot lists every agent as missing.
    auto [snapshot_status, snapshot] = app.call("phase_five_snapshot", R"({"request":{}})");
    ASSERT_EQ(snapshot_status, 200) << snapshot;
    ASSERT_EQ(snapshot.at("agents").as_array().size(), 15u);
    for (const auto& agent : snapshot.at("agents").as_array())
        EXPECT_EQ(agent.at("availability"), "missing");
}

}  // namespace
}  // namespace qm::testing
