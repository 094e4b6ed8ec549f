/*
 * Runs model discovery against fake agent programs whose answers are prepared in files, and checks
 * the catalog that comes out. The first two tests cover the pure steps: checking and normalising
 * IDs, picking them out of JSON, and parsing listing lines. The others go through the whole path,
 * from starting the program through its listing or its message exchange to the models, source,
 * state and detail text. An answer has to be prepared before discover is called, and the fakes
 * record their arguments and input for later checks.
 */
#include "agents/model_discovery.h"

#include "agents/catalog_fixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace qm::testing;
using namespace std::chrono_literals;
using Models = std::vector<std::string>;

// Handed in as the time of the refresh, so the serialised catalog can be compared as a fixed text.
constexpr const char* AT = "2026-01-02T03:04:05.678Z";
constexpr const char* NOT_LOADED =
    "The CLI model catalog could not be loaded. Check CLI sign-in and version, then refresh. You can still enter a "
    "model ID or use CLI default.";

class ModelDiscovery : public ::testing::Test {
protected:
    ModelCatalog discover(AgentKind agent, const std::string& program, bool refresh = false,
                          std::chrono::milliseconds deadline = 25s)
    {
        // Stays empty when the test has not installed the fake, which is how an absent program is
        // presented to discovery.
        std::optional<std::string> executable;
        if (std::filesystem::exists(agents_.bin() / program))
            executable = (agents_.bin() / program).string();
        return discover_agent_models(agent, executable, agents_.root(), refresh, AT, deadline);
    }

    FakeAgents agents_;
};

TEST(ModelIds, AreTrimmedBoundedAndFreeOfBlanksAndControls)
{
    // The limit of 200 applies after trimming: this string has 202 characters and still passes,
    // while 201 without blanks fails.
    EXPECT_TRUE(is_valid_model_id(" " + std::string(200, 'm') + "\t"));
    EXPECT_FALSE(is_valid_model_id(std::string(201, 'm')));
    EXPECT_FALSE(is_valid_model_id("a b"));
    // The bytes c2 a0 are a no-break space in UTF-8, so blanks beyond ASCII count too. The literal
    // is split because "b" is a hex digit and would be read as part of the escape.
    EXPECT_FALSE(is_valid_model_id("a\xc2\xa0"
                                   "b"));
    EXPECT_FALSE(is_valid_model_id("a\x7f"));
    EXPECT_FALSE(is_valid_model_id("  "));
    // Trimming comes before the comparison, so " m1 " and "m1" become one entry. Unusable IDs are
    // dropped without failing the rest.
    EXPECT_EQ(normalize_model_ids({" m1 ", "m1", "", "m 2", "m3"}), (Models{"m1", "m3"}));
    Models many;
    for (int i = 0; i < 5000; ++i)
        many.push_back("m" + std::to_string(i));
    EXPECT_EQ(normalize_model_ids(many).size(), MAX_MODELS);

    auto items = boost::json::parse(R"([{"model":"m1"},{"model":"m1"},{"model":"m2","hidden":true},{"id":"m3"},7])");
    // The hidden m2, the entry without a "model" member and the bare number are skipped, and the
    // repeated m1 is already merged at this step.
    EXPECT_EQ(collect_model_ids(items, "model", false), (Models{"m1"}));
    auto prefixed = boost::json::parse(R"([{"id":"a","provider":"p"},{"id":"b"},{"id":"c","provider":"q"}])");
    // With the last argument true an ID needs its provider as a prefix, so "b", which has none, is
    // left out.
    EXPECT_EQ(collect_model_ids(prefixed, "id", true), (Models{"p/a", "q/c"}));
    EXPECT_TRUE(collect_model_ids(boost::json::parse("{}"), "id", false).empty());
    auto claude = boost::json::parse(R"([{"value":"default"},{"value":"alpha[1m]","resolvedModel":"alpha-full"},)"
                                     R"({"value":"beta","resolvedModel":"beta-2"},{"value":"gamma"},)"
                                     R"({"value":"delta","hidden":true}])");
    // The "default" entry and the hidden one go. "beta" gives way to its resolved name, "gamma"
    // has none and keeps its value, and "alpha[1m]" is kept in spite of its resolved name.
    EXPECT_EQ(claude_model_ids(claude), (Models{"alpha[1m]", "beta-2", "gamma"}));
    EXPECT_EQ(strip_terminal_escapes("\x1b[32mauto\x1b[0m\x1b"
                                     "c - x"),
              "auto - x");
}

TEST(ModelListing, ParsesEachAgentsOutput)
{
    struct Case {
        AgentKind agent;
        Models lines;
        Models models;
    };
    // Each row mixes good lines with ones its parser must pass over. For opencode the result is
    // sorted and "xy" falls out for want of a slash. Cursor and grok ignore what precedes the
    // heading, and grok also needs a bullet. For command_code two spaces must follow the ID, so
    // "cc-2 Slow" is no entry, and "Pass the full id" ends the list. omp takes the first line with
    // a models array. For droid a blank line after the heading is harmless, but a later line such
    // as "Next:" ends the list.
    const Case cases[] = {
        {AgentKind::opencode, {"p/m2", "p/m1", "p/m1", "a b/c", "xy", " q/z "}, {"p/m1", "p/m2", "q/z"}},
        {AgentKind::cursor,
         {"Loading", "x - y", "Available models", "auto - Auto", "m-1 - Model One", "plain"},
         {"auto", "m-1"}},
        {AgentKind::grok,
         {"- early", "Available Models:", "- grok-4 fast", "* grok-3", "-", "grok-2"},
         {"grok-4", "grok-3"}},
        {AgentKind::antigravity, {"gemini-pro\tGemini Pro", "no tab"}, {"gemini-pro"}},
        {AgentKind::command_code,
         {"available models", "cc-1  Fast", "cc-2 Slow", "Pass the full id", "cc-3  x"},
         {"cc-1"}},
        {AgentKind::pi, {"provider  model  context  max-out", "prov  m-x  128K  16K", "short row"}, {"prov/m-x"}},
        {AgentKind::omp,
         {"not json", R"({"other":1})", R"({"models":[{"id":"a","provider":"p"}]})",
          R"({"models":[{"id":"b","provider":"p"}]})"},
         {"p/a"}},
        {AgentKind::droid,
         {"Usage", "Available Models:", "", "  m1  the first", "m1 again", "m2", "Next:", "m3"},
         {"m1", "m2"}},
        {AgentKind::droid, {"Available Models:", "m1", "Model details:", "m2"}, {"m1"}},
    };
    // Normalising follows parsing here, so a row does not tell which of the two removed a
    // duplicate. It keeps the order, as grok-4 before grok-3 shows.
    for (const auto& c : cases)
        EXPECT_EQ(normalize_model_ids(parse_model_listing(c.agent, c.lines)), c.models) << agent_kind_id(c.agent);
}

TEST_F(ModelDiscovery, CatalogueWithoutModelsWhenNothingAnswers)
{
    // No fake is installed yet. Codex still reports "manual" and not "unavailable", since a model
    // ID can be typed in without a catalog.
    auto codex = discover(AgentKind::codex, "codex");
    EXPECT_EQ(boost::json::serialize(record::write(codex)),
              R"({"agent":"codex","detail":"This CLI accepts a model ID but does not expose a stable )"
              R"(machine-readable model catalog.","models":[],"refreshedAt":"2026-01-02T03:04:05.678Z",)"
              R"("source":"manual","state":"manual"})");

    agents_.install("goose");
    auto goose = discover(AgentKind::goose, "goose");
    EXPECT_EQ(goose.detail, "This adapter uses the model configured inside the CLI.");
    EXPECT_EQ(goose.state, ModelCatalogState::unavailable);
    EXPECT_EQ(agents_.starts("goose"), "") << "never started";

    agents_.install("cursor-agent");
    // The listing itself is good; only the exit status set next is not. A failing status must
    // discard the output, so "auto" may not appear.
    agents_.answer("cursor-agent.models", "Available models\nauto - Auto");
    ::setenv("FAKE_CATALOG_LISTING_STATUS", "1", 1);
    auto failed = discover(AgentKind::cursor, "cursor-agent");
    ::unsetenv("FAKE_CATALOG_LISTING_STATUS");
    EXPECT_EQ(failed.detail, NOT_LOADED);
    EXPECT_EQ(failed.state, ModelCatalogState::unavailable);
    EXPECT_EQ(failed.source, ModelCatalogSource::manual);

    // The program now succeeds and its heading is right, so the size of the output alone makes the
    // catalog unavailable.
    agents_.answer("cursor-agent.models", "Available models\n" + std::string(5 * 1024 * 1024, 'x'));
    EXPECT_EQ(discover(AgentKind::cursor, "cursor-agent").state, ModelCatalogState::unavailable) << "over 4 MiB";
}

TEST_F(ModelDiscovery, ListingCommandsWithRefreshAndColours)
{
    agents_.install("opencode");
    // Mixes a carriage return, colour codes, a duplicate and two unusable lines, so cleaning has
    // to happen before the IDs are checked.
    agents_.answer("opencode.models", "p/m2\r\n\x1b[32mp/m1\x1b[0m\np/m1\na b/c\nxy");
    auto listed = discover(AgentKind::opencode, "opencode");
    EXPECT_EQ(listed.models, (Models{"p/m1", "p/m2"}));
    EXPECT_EQ(listed.detail, "Models reported by CLI providers.");
    EXPECT_EQ(listed.source, ModelCatalogSource::cli);
    auto refreshed = discover(AgentKind::opencode, "opencode", true);
    EXPECT_EQ(refreshed.detail, "Models refreshed from CLI providers.");
    // Each call started the program once, and only the second carried the refresh flag.
    EXPECT_EQ(agents_.starts("opencode"), "models\nmodels --refresh\n");

    agents_.install("omp");
    agents_.answer("omp.models", R"({"models":[{"id":"x","provider":"p"}]})");
    // For omp a refresh is a subcommand and not a flag, and the output is asked for as JSON.
    EXPECT_EQ(discover(AgentKind::omp, "omp", true).models, (Models{"p/x"}));
    EXPECT_EQ(agents_.starts("omp"), "models refresh --json\n");
}

TEST_F(ModelDiscovery, CodexPagesThroughItsAppServer)
{
    agents_.install("codex");
    // The number in the file name counts the lines the fake has received. The second line is the
    // "initialized" notification, which gets no answer, so reply 3 carries request ID 2 and reply
    // 4 carries ID 3.
    agents_.answer("codex.reply.1", R"(printf '{"id":1,"result":{}}\n')");
    agents_.answer("codex.reply.3", R"(printf '{"id":2,"result":{"data":[{"model":"m1"},{"model":"m1"},)"
                                    R"({"model":"m2","hidden":true},{"id":"m3"}],"nextCursor":"c1"}}\n')");
    agents_.answer("codex.reply.4", R"(printf '{"id":3,"result":{"data":[{"model":"m4"}],"nextCursor":null}}\n')");
    auto catalog = discover(AgentKind::codex, "codex");
    EXPECT_EQ(catalog.models, (Models{"m1", "m4"}));
    EXPECT_EQ(catalog.detail, "Models reported by the CLI for its configured account and providers.");
    EXPECT_EQ(agents_.starts("codex"), "-c features.plugins=false -c features.apps=false app-server\n");
    auto received = read_file(agents_.catalog() / "codex.received");
    EXPECT_NE(received.find(R"({"method":"initialized","params":{}})"), std::string::npos);
    // The second page must be asked for with the cursor that the first one returned.
    EXPECT_NE(received.find(R"("params":{"limit":200,"includeHidden":false,"cursor":"c1"})"), std::string::npos);
}

TEST_F(ModelDiscovery, CodexRepeatingACursorOrAnsweringEmptyPages)
{
    agents_.install("codex");
    agents_.answer("codex.reply.1", R"(printf '{"id":1,"result":{}}\n')");
    // Every page names the cursor "same". Following it would never end, so the whole catalog
    // fails, even though the pages did contain a model.
    for (int n = 3; n <= 6; ++n)
        agents_.answer("codex.reply." + std::to_string(n),
                       R"(printf '{"id":%d,"result":{"data":[{"model":"m"}],"nextCursor":"same"}}\n' $((count-1)))");
    auto repeated = discover(AgentKind::codex, "codex");
    EXPECT_EQ(repeated.state, ModelCatalogState::unavailable);
    EXPECT_EQ(repeated.detail, NOT_LOADED);

    // A 33rd page that still names a next cursor.
    for (int n = 3; n <= 40; ++n)
        agents_.answer("codex.reply." + std::to_string(n),
                       R"(printf '{"id":%d,"result":{"data":[],"nextCursor":"c%d"}}\n' $((count-1)) $count)");
    // These cursors all differ, so it is the number of pages that stops the paging and not a
    // repeated cursor.
    EXPECT_EQ(discover(AgentKind::codex, "codex").state, ModelCatalogState::unavailable);

    // Replaces only the first page; its null cursor ends the paging before the other replies are
    // reached. An empty list that was properly answered is "ready", unlike a failed one.
    agents_.answer("codex.reply.3", R"(printf '{"id":2,"result":{"data":[],"nextCursor":null}}\n')");
    auto empty = discover(AgentKind::codex, "codex");
    EXPECT_EQ(empty.state, ModelCatalogState::ready);
    EXPECT_TRUE(empty.models.empty());
}

TEST_F(ModelDiscovery, ClaudeCopilotAndClineConversations)
{
    agents_.install("claude");
    // The "banner" line is not JSON and has to be skipped before the response with the matching
    // request ID is found.
    agents_.answer("claude.reply.1",
                   R"(printf 'banner\n{"type":"control_response","response":{"subtype":"success",)"
                   R"("request_id":"models","response":{"models":[{"value":"default"},{"value":"opus"}]}}}\n')");
    EXPECT_EQ(discover(AgentKind::claude, "claude").models, (Models{"opus"}));
    EXPECT_EQ(read_file(agents_.catalog() / "claude.received"),
              R"({"type":"control_request","request_id":"models","request":{"subtype":"initialize",)"
              R"("hooks":{},"agents":{}}})"
              "\n");
    // The probe starts with no MCP servers and with hooks disabled, so asking for models does not
    // run what the user has configured there.
    EXPECT_NE(agents_.starts("claude").find(R"(--mcp-config {"mcpServers":{}} --settings {"disableAllHooks":true})"),
              std::string::npos);

    agents_.install("copilot");
    // This exchange is framed by Content-Length and not by lines. The header must give the exact
    // byte count of the body, which is why it is computed from the string.
    std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"models":[{"id":"gpt-5"},{"id":"sonnet"}]}})";
    agents_.answer("copilot.reply.1",
                   "printf 'Content-Length: " + std::to_string(body.size()) + "\\r\\n\\r\\n%s' '" + body + "'\n");
    EXPECT_EQ(discover(AgentKind::copilot, "copilot").models, (Models{"gpt-5", "sonnet"}));

    agents_.install("cline");
    // A null result still answers the first request, so the exchange must go on to session/new.
    agents_.answer("cline.reply.1", R"(printf '{"id":1,"result":null}\n')");
    agents_.answer("cline.reply.2",
                   R"(printf '{"id":2,"result":{"models":{"availableModels":[{"modelId":"a/b"}]}}}\n')");
    EXPECT_EQ(discover(AgentKind::cline, "cline").models, (Models{"a/b"}));
    auto received = read_file(agents_.catalog() / "cline.received");
    EXPECT_NE(received.find(R"("method":"session/new","params":{"cwd":")" + agents_.root().string() +
                            R"(","mcpServers":[]})"),
              std::string::npos)
        << received;
}

TEST_F(ModelDiscovery, AProbeThatFailsFallsBackWithoutWaitingLong)
{
    agents_.install("copilot");
    // The program ends without a reply, so discovery sees its output close instead of an answer.
    agents_.answer("copilot.reply.1", "exit 0\n");
    auto exited = discover(AgentKind::copilot, "copilot");
    EXPECT_EQ(exited.state, ModelCatalogState::unavailable);

    agents_.install("claude");
    // The sleep outlasts even the default deadline of 25 seconds, so only the deadline can end
    // this probe; 200 ms keeps the test short.
    agents_.answer("claude.reply.1", "/bin/sleep 30\n");
    auto late = discover(AgentKind::claude, "claude", false, 200ms);
    EXPECT_EQ(late.detail, NOT_LOADED);
}

}  // namespace
}  // namespace qm
