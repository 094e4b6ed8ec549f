/*
 * Tests account actions, request records, model listings and diagnostics against fake agent
 * programs. A test installs the fakes it needs, sends requests through the fixture's helpers, then
 * compares the reply with the terminal registry and with the files the fakes leave behind, such as
 * their arguments and working folder. Account actions run in a terminal that goes on after the
 * reply, so those tests wait for a file first; model listings are checked as soon as they return.
 * Settings for the fakes travel through environment variables, which have to be set before the
 * agent starts.
 */
#include "agent_commands/agent_commands.h"

#include "agents/catalog_fixture.h"
#include "support/wait.h"
#include "terminals/terminal.h"
#include "workspaces/workspace_fixture.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace qm {
namespace {

using namespace qm::testing;
using namespace std::chrono_literals;

class AgentCommands : public WorkspaceStoreTest {
protected:
    void TearDown() override
    {
        // Comes before the base teardown because it still needs the fixture's state.
        state_->terminal_registry().remove_workspace_terminals(GLOBAL_TERMINAL_KEY);
        WorkspaceStoreTest::TearDown();
    }

    // An empty `cwd` stands for the fixture's temporary folder, so this helper cannot send an
    // empty one. A refusal comes back as the command's error, a success as the parsed reply.
    Result<boost::json::value, CommandError> account(const std::string& action, AgentKind agent, std::string cwd = "")
    {
        if (cwd.empty())
            cwd = temp_.path().string();
        auto reply = start_agent_account_action(*services_, {action, agent, cwd}, DocumentForm::whole);
        if (!reply)
            return tl::unexpected(reply.error());
        return boost::json::parse(*reply->text);
    }

    std::vector<TerminalSnapshot> global_terminals()
    {
        std::vector<TerminalSnapshot> found;
        for (auto& terminal : state_->terminal_registry().snapshot_all_terminals())
            if (terminal.workspace_id == GLOBAL_TERMINAL_KEY)
                found.push_back(std::move(terminal));
        return found;
    }

    // The JSON must read as a request; errors returned from here are then those of the listing
    // itself, not of the record reader.
    Result<ModelCatalog, CommandError> models(const std::string& json)
    {
        auto request = record::read<ListAgentModelsRequest>(boost::json::parse(json));
        EXPECT_TRUE(request) << json << ": " << (request ? "" : request.error());
        return list_agent_models(*services_, *request);
    }

    // Waits until the fake has written `file`; empty when it never does.
    static std::string wait_for(const std::filesystem::path& file)
    {
        std::error_code error;
        // On failure `file_size` returns the largest value, which is also above 0, so the error
        // has to be tested too. Asking for more than 0 bytes passes over a file that is created
        // but not yet written.
        if (!testing::wait_until([&] { return std::filesystem::file_size(file, error) > 0 && !error; },
                                 std::chrono::seconds(60)))
            return {};
        return read_file(file);
    }
};

TEST_F(AgentCommands, SignsOutInTheGlobalTerminal)
{
    FakeAgents agents;
    agents.install("codex");
    ::setenv("FAKE_CATALOG_RECORD", "TERM_PROGRAM COLORTERM", 1);
    // `this->` is needed because the new local already hides the method's name in its own
    // initialiser.
    auto folder = this->folder("account");
    // The trailing "/." must be gone from the folder the agent reports below. The variable is
    // unset before the first assertion, so a failure cannot leave it set for later tests.
    auto reply = account("logout", AgentKind::codex, folder.string() + "/.");
    ::unsetenv("FAKE_CATALOG_RECORD");
    ASSERT_TRUE(reply) << reply.error().code;
    const auto& catalogue = reply->at("agents").as_array();
    ASSERT_EQ(catalogue.size(), 15u);
    EXPECT_EQ(catalogue[0].at("availability"), "available");

    auto terminals = global_terminals();
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0].id, ACCOUNT_ACTION_TERMINAL_ID);
    EXPECT_EQ(terminals[0].tab_id, ACCOUNT_ACTION_TAB_ID);
    EXPECT_EQ(terminals[0].name, "codex sign out");
    EXPECT_EQ(terminals[0].kind, "codex");
    EXPECT_EQ(terminals[0].profile_id, "codex");
    // The agent starts in its terminal independently of the reply, so its output has to be waited
    // for.
    EXPECT_EQ(wait_for(agents.catalog() / "codex.env"), "TERM_PROGRAM=quillmarrow\nCOLORTERM=truecolor\n");
    EXPECT_EQ(agents.starts("codex"), "logout\n");
    EXPECT_EQ(read_file(agents.catalog() / "codex.cwd"), folder.string() + "\n");

    agents.install("opencode");
    ASSERT_TRUE(account("login", AgentKind::opencode));
    // Only the waiting matters here; the next line checks the content.
    wait_for(agents.catalog() / "opencode.starts");
    EXPECT_EQ(agents.starts("opencode"), "auth login\n");
    ASSERT_EQ(global_terminals().size(), 1u) << "the new action replaces the old terminal";
    EXPECT_EQ(global_terminals()[0].name, "opencode sign in");
}

TEST_F(AgentCommands, RefusesBeforeTouchingTheGlobalTerminal)
{
    FakeAgents agents;
    agents.install("codex");
    agents.install("goose");
    // Leaves one known terminal, which must still be there after all the refusals.
    ASSERT_TRUE(account("login", AgentKind::codex));
    write_file(temp_ / "a-file", "x");
    struct Case {
        std::string action;
        AgentKind agent;
        std::string cwd;
        const char* code;
    };
    // Goose is installed and gemini is not, yet both give INVALID_ARGUMENT: an agent without this
    // action is refused whether or not it is present. Claude has the action but no program, which
    // gives AGENT_UNAVAILABLE.
    const Case cases[] = {
        {"Login", AgentKind::codex, "", "INVALID_ARGUMENT"},
        {"login", AgentKind::goose, "", "INVALID_ARGUMENT"},
        {"login", AgentKind::gemini, "", "INVALID_ARGUMENT"},
        {"login", AgentKind::codex, (temp_ / "a-file").string(), "INVALID_ARGUMENT"},
        {"login", AgentKind::codex, (temp_ / "missing").string(), "INVALID_ARGUMENT"},
        {"login", AgentKind::codex, "no-such-relative-folder", "INVALID_ARGUMENT"},
        {"login", AgentKind::codex, std::string("/tmp\n"), "INVALID_ARGUMENT"},
        {"logout", AgentKind::claude, "", "AGENT_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        // Cases with an empty folder run in the temporary folder, so it is the action or the agent
        // that gets them refused.
        auto refused = account(c.action, c.agent, c.cwd);
        ASSERT_FALSE(refused) << c.action << " " << c.cwd;
        EXPECT_STREQ(refused.error().code, c.code) << c.action << " " << c.cwd;
    }
    auto terminals = global_terminals();
    ASSERT_EQ(terminals.size(), 1u);
    // The name from the first sign-in shows that no refused request replaced the terminal.
    EXPECT_EQ(terminals[0].name, "codex sign in");
}

TEST_F(AgentCommands, RequestRecordsRefuseUnknownMembers)
{
    auto account_request = [](const char* json) {
        return record::read<AgentAccountActionRequest>(boost::json::parse(json));
    };
    // A record also reads from an array, with the members in declared order.
    EXPECT_TRUE(account_request(R"(["login","claude","/"])"));
    EXPECT_EQ(account_request(R"({"action":"login","agent":"claude","cwd":"/","x":1})").error(),
              "unknown field `x`, expected one of `action`, `agent`, `cwd`");
    EXPECT_FALSE(account_request(R"({"action":"login","agent":"gpt","cwd":"/"})"));

    auto models_request = [](const char* json) {
        return record::read<ListAgentModelsRequest>(boost::json::parse(json));
    };
    auto plain = models_request(R"({"agent":"codex"})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->global || plain->refresh);
    // Null counts as absent for the optional `workspaceId`, but the flag `global` does not accept
    // it, as the case two lines down shows.
    EXPECT_TRUE(models_request(R"({"agent":"codex","workspaceId":null,"global":true})"));
    EXPECT_FALSE(models_request(R"({"agent":"codex","global":true,"extra":1})"));
    EXPECT_FALSE(models_request(R"({"agent":"codex","global":null})"));
    EXPECT_FALSE(models_request(R"({"global":true})"));
}

TEST_F(AgentCommands, ModelListingScopes)
{
    auto workspace = add_workspace("work");
    FakeAgents agents;
    // The project's path and repository path differ, so the folder recorded later shows which of
    // them a listing uses.
    sql("INSERT INTO projects (id, path, name, repository_path, created_at) VALUES "
        "('6f0c7a52-8a8e-4c56-9d53-0f3f3d0b8e11', '/p', 'P', '" +
        folder("repo").string() + "', 'now')");
    struct Case {
        std::string request;
        const char* code;
    };
    // The first three cases name no place or two places, where exactly one is required. The two
    // project cases separate a malformed identifier from a well-formed one without a row, and
    // "a/b" fails on its slash before any lookup.
    const Case cases[] = {
        {R"({"agent":"codex"})", "INVALID_ARGUMENT"},
        {R"({"agent":"codex","global":true,"workspaceId":"w"})", "INVALID_ARGUMENT"},
        {R"({"agent":"codex","workspaceId":"w","projectId":"p"})", "INVALID_ARGUMENT"},
        {R"({"agent":"codex","projectId":"not-a-uuid"})", "INVALID_ARGUMENT"},
        {R"({"agent":"codex","projectId":"1f0c7a52-8a8e-4c56-9d53-0f3f3d0b8e11"})", "NOT_FOUND"},
        {R"({"agent":"codex","workspaceId":"a/b"})", "INVALID_ARGUMENT"},
        {R"({"agent":"codex","workspaceId":"unknown"})", "NOT_FOUND"},
        {R"({"agent":"gemini","global":true})", "AGENT_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        auto refused = models(c.request);
        ASSERT_FALSE(refused) << c.request;
        EXPECT_STREQ(refused.error().code, c.code) << c.request;
    }

    agents.install("cline");
    // The fake exits without listing a model. The call still succeeds with the state
    // `unavailable`, which is enough to check the folder it ran in.
    agents.answer("cline.reply.1", "exit 0\n");
    ::setenv("FAKE_CATALOG_RECORD", "NO_COLOR", 1);
    auto in_workspace = models(R"({"agent":"cline","workspaceId":")" + workspace + R"("})");
    ASSERT_TRUE(in_workspace);
    EXPECT_EQ(read_file(agents.catalog() / "cline.cwd"), folder("work").string() + "\n");
    EXPECT_EQ(in_workspace->state, ModelCatalogState::unavailable);
    auto in_project = models(R"({"agent":"cline","projectId":"6f0c7a52-8a8e-4c56-9d53-0f3f3d0b8e11"})");
    ASSERT_TRUE(in_project);
    // The listing ran in the repository folder, not in the project's path "/p".
    EXPECT_EQ(read_file(agents.catalog() / "cline.cwd"), folder("repo").string() + "\n");

    // Without a place: a private folder of its own, removed afterwards.
    auto global = models(R"({"agent":"cline","global":true})");
    ::unsetenv("FAKE_CATALOG_RECORD");
    ASSERT_TRUE(global);
    auto private_folder = read_file(agents.catalog() / "cline.cwd");
    // Removes the newline after the recorded path; with it, the check that the folder is gone
    // would pass for a name that never existed.
    private_folder.pop_back();
    auto base = std::filesystem::temp_directory_path().string();
    // The temporary path may or may not end in a slash: "/tmp" matches the first form and "/tmp/"
    // the second.
    EXPECT_TRUE(private_folder.starts_with(base + "/quillmarrow-models-") ||
                private_folder.starts_with(base + "quillmarrow-models-"))
        << private_folder;
    EXPECT_FALSE(std::filesystem::exists(private_folder));

    // Codex has no fake in this test, yet it gives a `manual` catalogue where gemini was refused
    // as unavailable.
    auto codex = models(R"({"agent":"codex","global":true})");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->state, ModelCatalogState::manual);
}

TEST_F(AgentCommands, DiagnosticsTakeAnyObject)
{
    FakeAgents agents;
    // An array is refused, while an object passes even with a member nobody knows.
    EXPECT_STREQ(diagnose_agents(boost::json::array{}).error().code, "INVALID_ARGUMENT");
    auto reply = diagnose_agents(boost::json::object{{"ignored", 1}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 15u);
    // Index 14 is the last of the 15 entries, so this also pins the end of the order; with no fake
    // installed the agent is reported as missing.
    EXPECT_EQ(reply->at(14).agent, AgentKind::kilo);
    EXPECT_EQ(reply->at(14).compatibility, AgentCompatibility::missing);
}

}  // namespace
}  // namespace qm
