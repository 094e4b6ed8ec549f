/*
 * Checks how the session id of an agent is found: in the agent's database, in an index file per
 * folder, or by asking Cline for its history. The first tests call the lookups directly on
 * prepared stores and expect an empty answer, not an error, when something is missing or
 * malformed. The Discovery tests start terminals through the services, wait for the background
 * search and compare the id in the registry with the one in the transcript row. Environment
 * variables decide which stores are read, so they must be set before a lookup runs.
 */
#include "workspace_terminals/session_discovery.h"

#include "workspace_terminals/workspace_fixture.h"

namespace qm {
namespace {

using namespace qm::testing;

const std::string FIXTURE_HOME = std::string(QM_TEST_FIXTURES_DIR) + "/agents/home";

TEST(SessionStores, ListTheUnarchivedSessionsOfTheFolder)
{
    AgentWorld world;
    // The columns are id, folder and archived flag. For /work/project only c1 remains: c2 is
    // archived, c3 and c4 belong to other folders and c5 has none. Backslashes are ordinary
    // characters in an SQLite string, so c4 is found by its exact Windows path.
    run_sql(world.home() / ".codex" / "state_5.sqlite",
            "INSERT INTO threads VALUES ('c1', '/work/project', 0), ('c2', '/work/project', 1), "
            "('c3', '/work/other', 0), ('c4', 'C:\\work\\project', 0), ('c5', NULL, 0);");
    EXPECT_EQ(discover_agent_sessions("codex", "/work/project"), (std::set<std::string>{"c1"}));
    EXPECT_EQ(discover_agent_sessions("codex", "C:\\work\\project"), (std::set<std::string>{"c4"}));

    // Sessions may sit in either table and the results are joined: o1 comes from session_v2 and o3
    // from session. An archive time that is not NULL, such as the 5 of o2, excludes the row.
    run_sql(world.home() / ".local" / "share" / "opencode" / "opencode.db",
            "CREATE TABLE session_v2 (id TEXT, directory TEXT, time_archived INTEGER);"
            "INSERT INTO session_v2 VALUES ('o1', '/work/project', NULL), ('o2', '/work/project', 5);"
            "INSERT INTO session VALUES ('o3', '/work/project', NULL);");
    EXPECT_EQ(discover_agent_sessions("opencode", "/work/project"), (std::set<std::string>{"o1", "o3"}));
    EXPECT_TRUE(discover_agent_sessions("claude", "/work/project").empty());

    // A relative HOME counts as no home at all; otherwise the result would depend on the current
    // directory.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
        ScopedVariable variable("HOME", home);
        EXPECT_FALSE(user_home_dir());
        EXPECT_TRUE(discover_agent_sessions("codex", "/work/project").empty());
    }
    ScopedVariable missing("CODEX_HOME", (world.home() / "nowhere").string());
    EXPECT_TRUE(discover_agent_sessions("codex", "/work/project").empty());
    // Looking into a missing store must not create it.
    EXPECT_FALSE(fs::exists(world.home() / "nowhere"));
}

TEST(SessionStores, CompleteAnAbbreviatedIdOnlyWhenOneUuidMatches)
{
    const std::string a = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";
    const std::string b = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f11";
    struct Case {
        std::string abbreviated;
        std::set<std::string> ids;
        std::optional<std::string> found;
    };
    // Cutting after 24 characters keeps everything up to and including the fourth hyphen, the
    // shortest prefix accepted; 23 is refused even with a single candidate. Ids a and b differ
    // only in their last two digits, so their shared prefix is ambiguous. In the last case the one
    // match is not a UUID and is ignored.
    const Case cases[] = {
        {a.substr(0, 24), {a, "other"}, a},
        {a.substr(0, 35), {a}, a},
        {a.substr(0, 23), {a}, std::nullopt},
        {a.substr(0, 24), {a, b}, std::nullopt},
        {"0195f0e2-7b1c-4a5e-9d3f-", {"0195f0e2-7b1c-4a5e-9d3f-not-a-uuid"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_session_prefix(c.abbreviated, c.ids), c.found) << c.abbreviated;
}

TEST(SessionIndexes, PickTheLatestEntryOfTheFolder)
{
    ScopedVariable home("HOME", FIXTURE_HOME);
    struct Case {
        std::string kind;
        std::string directory;
        std::optional<std::string> found;
    };
    // An entry without a usable id gives the same nullopt as an absent folder. Codex has no index
    // of this sort, so it finds nothing even for a folder the other two know.
    const Case cases[] = {
        {"droid", "/work/project", "droid-session-newer"},
        {"droid", "/work/tie", "droid-tie-last"},
        {"droid", "C:\\work\\win", "droid-windows"},
        {"droid", "/work/no-id", std::nullopt},
        {"droid", "/work/absent", std::nullopt},
        {"antigravity", "/work/project", "antigravity-conversation-1"},
        {"antigravity", "C:/work/win", "antigravity-windows"},
        {"antigravity", "/work/number", std::nullopt},
        {"codex", "/work/project", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discover_indexed_session(c.kind, c.directory), c.found) << c.kind << " " << c.directory;
}

TEST(ClineHistory, NamesTheSessionOfOneOfTheTerminalsProcesses)
{
    AgentWorld world;
    auto history = world.path("history.json");
    ScopedVariable file("FAKE_CLINE_HISTORY_FILE", history.string());
    // 4294967308 is 2^32 + 12, so its low 32 bits are 12 and process 12 matches cline-a. The entry
    // before it, with a text pid and no session, must not end the search, nor may the leading
    // spaces spoil the parsing.
    write_file(
        history,
        R"(  [{"pid": "12"}, {"pid": 4294967308, "sessionId": "cline-a"}, {"pid": 13, "sessionId": "cline-b"}])");
    EXPECT_EQ(discover_cline_session({12}, "/"), "cline-a");
    EXPECT_EQ(discover_cline_session({13}, "/"), "cline-b");
    EXPECT_EQ(discover_cline_session({99}, "/"), std::nullopt);
    EXPECT_EQ(discover_cline_session({}, "/"), std::nullopt);
    // The pid matches, but an entry without a session id is no answer.
    write_file(history, R"([{"pid": 12}])");
    EXPECT_EQ(discover_cline_session({12}, "/"), std::nullopt);
    // A single object is not taken for a list of one.
    write_file(history, R"({"pid": 12, "sessionId": "x"})");
    EXPECT_EQ(discover_cline_session({12}, "/"), std::nullopt);
    {
        // This history would match process 12, so the empty result is due to the exit status
        // alone: output of a failed command is not used.
        write_file(history, R"([{"pid": 12, "sessionId": "x"}])");
        ScopedVariable failing("FAKE_CLINE_HISTORY_STATUS", "3");
        EXPECT_EQ(discover_cline_session({12}, "/"), std::nullopt);
    }
    // The matching history is still in place, but the cline command can no longer be found through
    // PATH.
    ScopedVariable no_cline("PATH", "/usr/bin:/bin");
    EXPECT_EQ(discover_cline_session({12}, "/"), std::nullopt);
}

class Discovery : public ::testing::Test {
protected:
    TerminalLaunchRequest agent_terminal(const std::string& kind)
    {
        // Starts from a shell request for its ids and defaults, then swaps in the agent's name as
        // the program. The folder is made canonical so that it equals the path the agent records
        // for its session.
        auto request = shell_launch("unused", "ws-1");
        request.kind = kind;
        request.profile_id = kind;
        request.name = kind;
        request.program = kind;
        request.arguments = {};
        request.working_directory = fs::canonical(repo_).string();
        return request;
    }

    std::optional<TerminalTranscript> row(const std::string& terminal_id)
    {
        // A failed read and a missing row both come back as nullopt here.
        auto loaded = load_terminal_transcript(*services_.shared_database(), "ws-1", terminal_id);
        return loaded ? *loaded : std::nullopt;
    }

    std::optional<std::string> session_of(const std::string& terminal_id)
    {
        // The search runs in the background, so reading the snapshot without waiting could miss an
        // id that is about to arrive.
        services_.terminal_registry().wait_for_session_discovery(terminal_id);
        return services_.terminal_registry().get_terminal_snapshot(terminal_id)->agent_session_id;
    }

    // Members are built in this order and destroyed in reverse: the services need the data folder,
    // the repository needs the world, and the workspace needs both the services and the
    // repository.
    AgentWorld world_;
    TempDir data_;
    TestTerminalServices services_{data_.path()};
    fs::path repo_ = make_repo(world_.path("repo"));
    WorkspaceSummary workspace_ = store_workspace(*services_.shared_database(), repo_, {});
};

TEST_F(Discovery, ACodexTerminalLearnsTheSessionItsAgentCreated)
{
    auto first = agent_terminal("codex");
    auto started = start_terminal_with_session_discovery(services_, first);
    ASSERT_TRUE(started) << started.error().code;
    // The start returns before the search has finished, so its snapshot has no session yet, while
    // the transcript row already exists.
    EXPECT_FALSE(started->agent_session_id);
    ASSERT_TRUE(row(first.terminal_id));

    auto found = session_of(first.terminal_id);
    ASSERT_TRUE(found);
    EXPECT_TRUE(parse_uuid(*found));
    EXPECT_EQ(row(first.terminal_id)->agent_session_id, found);

    // The second terminal's known set holds the first one's session, so it
    // can only take its own.
    auto second = agent_terminal("codex");
    ASSERT_TRUE(start_terminal_with_session_discovery(services_, second));
    auto own = session_of(second.terminal_id);
    ASSERT_TRUE(own);
    EXPECT_NE(*own, *found);
}

TEST_F(Discovery, OpenCodeToo_ButNotATerminalThatAlreadyHasASession)
{
    auto opencode = agent_terminal("opencode");
    ASSERT_TRUE(start_terminal_with_session_discovery(services_, opencode));
    auto found = session_of(opencode.terminal_id);
    ASSERT_TRUE(found);
    // OpenCode ids are not UUIDs, so the check is on their prefix.
    EXPECT_TRUE(found->starts_with("ses_"));

    auto pinned = agent_terminal("codex");
    // Set before the start, which makes a search unnecessary; the given id must survive in both
    // the registry and the row.
    pinned.agent_session_id = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";
    ASSERT_TRUE(start_terminal_with_session_discovery(services_, pinned));
    EXPECT_EQ(session_of(pinned.terminal_id), pinned.agent_session_id);
    EXPECT_EQ(row(pinned.terminal_id)->agent_session_id, pinned.agent_session_id);
}

TEST_F(Discovery, AFailedStartWritesNothing)
{
    auto broken = agent_terminal("codex");
    // A relative working directory makes the start fail, and no row may remain for a terminal that
    // never ran.
    broken.working_directory = "relative";
    EXPECT_FALSE(start_terminal_with_session_discovery(services_, broken));
    EXPECT_FALSE(row(broken.terminal_id));
}

}  // namespace
}  // namespace qm
