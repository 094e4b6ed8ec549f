/*
 * Checks that the table of agent programs is consistent however it is reached. A kind, a textual
 * id and a walk over the manifest must lead to the same entry object, so entries are compared by
 * address where identity matters. Unsupported kinds share a single entry, which is why their ids
 * and terminal names are asked for through separate functions. Ids are also read from JSON
 * requests, where a refusal must stay short.
 */
#include "agents/agent_kind.h"
#include "agents/agent_kind_record.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qm {
namespace {

TEST(AgentTable, EveryKindResolvesToOneEntryAndTheUnsupportedShareOne)
{
    std::set<AgentKind> kinds;
    for (const auto& entry : agent_cli_manifest()) {
        EXPECT_FALSE(is_unsupported_agent(entry.kind));
        // Comparing addresses also rules out duplicates: if two entries had the same kind, the
        // lookup could return only one of them and the other would fail here.
        EXPECT_EQ(&agent_cli_adapter(entry.kind), &entry);
        EXPECT_EQ(entry.capabilities.read_only, entry.has_read_only_mode);
        kinds.insert(entry.kind);
    }
    // Has to change with the manifest; the kinds on the shared entry do not count.
    EXPECT_EQ(kinds.size(), 15u);
    const auto& shared = agent_cli_adapter(AgentKind::gemini);
    for (auto kind : {AgentKind::aider, AgentKind::deepseek})
        EXPECT_EQ(&agent_cli_adapter(kind), &shared);
    EXPECT_EQ(shared.display_name, "Unsupported CLI");
    EXPECT_TRUE(shared.executable.empty() && shared.command_text.empty());
    EXPECT_EQ(shared.support, AdapterSupport::experimental);
    EXPECT_EQ(shared.full_access, FullAccessControl::unsupported);
    const auto& c = shared.capabilities;
    EXPECT_TRUE(c.cancellation);
    EXPECT_FALSE(c.effort_selection || c.model_selection || c.plugins || c.read_only || c.skills || c.team_run ||
                 c.task || c.thread || c.routine);
    // The id, never the shared entry's empty command text.
    EXPECT_EQ(agent_kind_id(AgentKind::deepseek), "deepseek");
}

TEST(AgentTable, NamesProgramsAndInterfaceEntries)
{
    EXPECT_EQ(agent_cli_adapter(AgentKind::cursor).executable, "cursor-agent");
    EXPECT_EQ(agent_cli_adapter(AgentKind::cursor).command_text, "cursor");
    EXPECT_EQ(agent_cli_adapter(AgentKind::antigravity).executable, "agy");
    EXPECT_EQ(agent_cli_adapter(AgentKind::antigravity).command_text, "antigravity");
    const auto& kilo = agent_cli_adapter(AgentKind::kilo);
    EXPECT_EQ(kilo.help_arguments.front(), "run");
    // For kilo, run is an argument used to ask for the help, not an entry required of it.
    EXPECT_EQ(std::count(kilo.required_entries.begin(), kilo.required_entries.end(), "run"), 0);
    const auto& amp = agent_cli_adapter(AgentKind::amp);
    EXPECT_EQ(amp.required_entries.back(), "amp.dangerouslyAllowAll");
    // An entry's key_entry has to be one of its required_entries, so a change to either needs a
    // look at the other.
    for (const auto& entry : agent_cli_manifest())
        EXPECT_NE(std::find(entry.required_entries.begin(), entry.required_entries.end(), entry.key_entry),
                  entry.required_entries.end())
            << entry.display_name;

    std::set<AgentKind> read_only;
    for (const auto& entry : agent_cli_manifest())
        if (entry.capabilities.read_only)
            read_only.insert(entry.kind);
    // Whole sets are compared, so an agent that gains read-only mode fails this as surely as one
    // that loses it.
    EXPECT_EQ(read_only, (std::set{AgentKind::codex, AgentKind::claude, AgentKind::cline, AgentKind::antigravity}));
    EXPECT_TRUE(agent_cli_capabilities(AgentKind::copilot).text_output);
    EXPECT_EQ(agent_cli_capabilities(AgentKind::amp).model_discovery, ModelDiscoverySupport::unsupported);
    EXPECT_FALSE(agent_cli_capabilities(AgentKind::goose).model_selection);
}

TEST(AgentTable, LooksUpByIdAndReadsIdsInRequests)
{
    for (auto kind : ALL_AGENT_KINDS) {
        EXPECT_EQ(agent_kind_from_id(agent_kind_id(kind)), kind);
        EXPECT_EQ(find_agent_cli_adapter(agent_kind_id(kind)), &agent_cli_adapter(kind));
    }
    // Ids match exactly: a capital letter is refused, and cursor's executable name is not its id.
    EXPECT_EQ(find_agent_cli_adapter("Codex"), nullptr);
    EXPECT_EQ(find_agent_cli_adapter("cursor-agent"), nullptr);

    EXPECT_EQ(record::read<AgentKind>(boost::json::value("command-code")).value(), AgentKind::command_code);
    // A kind may also come as an object whose single key is the id and whose value is null.
    EXPECT_EQ(record::read<AgentKind>(boost::json::parse(R"({"pi":null})")).value(), AgentKind::pi);
    auto unknown = record::read<AgentKind>(boost::json::value("gpt"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("unknown variant `gpt`, expected one of `codex`")) << unknown.error();
    EXPECT_FALSE(record::read<AgentKind>(boost::json::value(3)));
    // A long name is echoed only by its start, as a string or a map's key.
    const std::string long_name(10'000'000, 'A');
    for (const auto& value :
         {boost::json::value(long_name), boost::json::value(boost::json::object{{long_name, nullptr}})}) {
        auto refused = record::read<AgentKind>(value);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("unknown variant `" + std::string(100, 'A') + "…`, expected one of"))
            << refused.error().substr(0, 200);
        // The echo is cut after 100 characters, so a name of ten million still leaves room below
        // 1000 bytes for the expected ids.
        EXPECT_LT(refused.error().size(), 1'000u);
    }
}

TEST(AgentTable, TerminalNamesOfEveryAgentButDeepseek)
{
    EXPECT_EQ(agent_terminal_names(AgentKind::claude).profile_name, "Claude Code");
    EXPECT_EQ(agent_terminal_names(AgentKind::gemini).profile_name, "Gemini CLI");
    EXPECT_TRUE(agent_terminal_names(AgentKind::deepseek).profile_name.empty());
    // Gemini and deepseek are checked by hand above because the manifest holds no unsupported
    // kinds.
    for (const auto& entry : agent_cli_manifest())
        EXPECT_EQ(agent_terminal_names(entry.kind).profile_name, entry.display_name);
}

}  // namespace
}  // namespace qm
