/*
 * Checks what is stored when a terminal's transcript is saved: its screen, its agent and the
 * session a later start can resume. Snapshots are either made up, for terminals the registry does
 * not know, or taken from sleeping shells that carry an agent's kind. Saving looks for a real
 * session id first and otherwise writes a marker such as quillmarrow:latest or quillmarrow:fresh.
 * An id found for a running terminal goes to both the row and the registry, so some tests read it
 * back from each.
 */
#include "workspace_terminals/transcripts.h"

#include "workspace_terminals/session_discovery.h"
#include "workspace_terminals/workspace_fixture.h"

namespace qm {
namespace {

using namespace qm::testing;

class Transcripts : public ::testing::Test {
protected:
    Database& database() { return *services_.shared_database(); }

    std::optional<TerminalTranscript> row(const std::string& terminal_id, const std::string& workspace = "ws-1")
    {
        auto loaded = load_terminal_transcript(database(), workspace, terminal_id);
        // Unlike a missing row, which is a valid answer, a failed read fails the test.
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }

    // A snapshot of a terminal that is not running (its closing save).
    static TerminalSnapshot snapshot(const std::string& kind, bool input,
                                     std::optional<std::string> session = std::nullopt, std::string key = "ws-1")
    {
        TerminalSnapshot s;
        // A new id per snapshot gives each one its own row, so cases do not overwrite each other.
        s.id = random_id();
        s.workspace_id = std::move(key);
        s.kind = kind;
        s.output = kind + " screen";
        s.has_user_input = input;
        s.agent_session_id = std::move(session);
        return s;
    }

    // A running terminal of `kind` in the workspace (a sleeping shell).
    std::string run_terminal(const std::string& kind)
    {
        // The process has to be real because the tests need its pid and its place in the registry.
        // Only the kind is changed; the program remains a shell.
        auto request = shell_launch("sleep 60", "ws-1");
        request.kind = kind;
        auto started = services_.terminal_registry().start_terminal(request);
        EXPECT_TRUE(started);
        return request.terminal_id;
    }

    AgentWorld world_;
    TempDir data_;
    TestTerminalServices services_{data_.path()};
    fs::path folder_ = world_.path("project");
    // The folder must exist before the workspace is stored, and the workspace before any
    // transcript, since rows of an unknown one are refused. That is why it is built last.
    WorkspaceSummary workspace_ = [this] {
        fs::create_directories(folder_);
        return store_workspace(*services_.shared_database(), folder_, {});
    }();
};

TEST_F(Transcripts, AMissingAgentKeepsTheStoredOneAndAMissingSessionClearsIt)
{
    TerminalTranscript first{"ws-1", "t1", "out", "claude", "s1", true, "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(upsert_terminal_transcript(database(), first));
    // The same workspace and terminal id update the existing row. Both optional values are
    // missing, yet they are treated differently: the agent stays claude, while session s1 is
    // removed.
    TerminalTranscript second{"ws-1", "t1", "new out", std::nullopt, std::nullopt, false, "2026-01-02T00:00:00+00:00"};
    ASSERT_TRUE(upsert_terminal_transcript(database(), second));
    auto stored = row("t1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->output, "new out");
    EXPECT_EQ(stored->agent, "claude");
    EXPECT_EQ(stored->agent_session_id, std::nullopt);
    EXPECT_FALSE(stored->has_user_input);
    // Rows of a workspace that is not stored are refused by the store.
    EXPECT_FALSE(upsert_terminal_transcript(database(), {"no-such", "t1", "", {}, {}, false, "x"}));
}

TEST_F(Transcripts, RecordsTheAgentAndAPseudoSessionWhenNoneIsKnown)
{
    struct Case {
        const char* what;
        TerminalSnapshot snapshot;
        std::optional<std::string> agent;
        std::optional<std::string> session;
    };
    // The marker needs an agent, user input and no known id: claude without input gets none, and
    // with sess-1 the real id wins. A shell is stored without an agent, but powershell with an id
    // is recorded as codex. For kilo neither agent nor marker is stored, even after input.
    const Case cases[] = {
        {"claude after input", snapshot("claude", true), "claude", "quillmarrow:latest"},
        {"claude without input", snapshot("claude", false), "claude", std::nullopt},
        {"claude with its id", snapshot("claude", true, "sess-1"), "claude", "sess-1"},
        {"a shell", snapshot("bash", true), std::nullopt, std::nullopt},
        {"powershell with an id", snapshot("powershell", false, "p-1"), "codex", "p-1"},
        {"kilo keeps no agent", snapshot("kilo", true), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        persist_terminal_transcript(services_, c.snapshot, true);
        auto stored = row(c.snapshot.id);
        ASSERT_TRUE(stored) << c.what;
        EXPECT_EQ(stored->output, c.snapshot.output) << c.what;
        EXPECT_EQ(stored->agent, c.agent) << c.what;
        EXPECT_EQ(stored->agent_session_id, c.session) << c.what;
        EXPECT_TRUE(stored->updated_at.ends_with("+00:00")) << stored->updated_at;
    }
    // Terminals under these keys leave no transcript. The row is looked up with the same key it
    // would have been saved under, so its absence is not a matter of searching in the wrong
    // workspace.
    for (std::string key : {"global-terminal", "agent-run:r1", "agent-run-preview:r1"}) {
        auto s = snapshot("claude", true, std::nullopt, key);
        persist_terminal_transcript(services_, s, true);
        EXPECT_FALSE(row(s.id, key)) << key;
    }
}

TEST_F(Transcripts, ASecondTerminalOfTheKindStartsFreshNextTime)
{
    // This droid is still running in ws-1 when another one closes. With two of a kind the closing
    // one is marked fresh instead of taking an id from the index or the latest marker.
    run_terminal("droid");
    ScopedVariable home("HOME", std::string(QM_TEST_FIXTURES_DIR) + "/agents/home");
    auto closing = snapshot("droid", true);
    persist_terminal_transcript(services_, closing, true);
    EXPECT_EQ(row(closing.id)->agent_session_id, "quillmarrow:fresh");
}

TEST_F(Transcripts, ClosingAgentsAreAskedForTheirSession)
{
    // Droid and Antigravity keep an index per folder.
    const std::string index = R"({"entries": {"a": {"id": "droid-7", "cwd": ")" + workspace_.path +
                              R"(", "modifiedTimeMs": 7}, "b": {"id": "bad id!", "cwd": "/elsewhere"}}})";
    write_file(world_.home() / ".factory" / "cache" / "session-discovery-index.json", index);
    auto droid_id = run_terminal("droid");
    auto droid = *services_.terminal_registry().get_terminal_snapshot(droid_id);
    // Only the local copy is changed; the registry's terminal still has no input. The closing
    // terminal's own entry in the registry does not count as a second droid, so the index is used.
    droid.has_user_input = true;
    persist_terminal_transcript(services_, droid, true);
    EXPECT_EQ(row(droid_id)->agent_session_id, "droid-7");
    // The id found while saving is also handed to the registry, as the terminal is still running
    // there.
    EXPECT_EQ(services_.terminal_registry().get_terminal_snapshot(droid_id)->agent_session_id, "droid-7");

    // An id the agent reports that a start would refuse is not stored.
    write_file(world_.home() / ".gemini" / "antigravity-cli" / "cache" / "last_conversations.json",
               R"({")" + workspace_.path + R"(": "has spaces"})");
    // No antigravity terminal is running, and the snapshot has input, so the rejected id falls
    // back to the latest marker and not to fresh.
    auto antigravity = snapshot("antigravity", true);
    persist_terminal_transcript(services_, antigravity, true);
    EXPECT_EQ(row(antigravity.id)->agent_session_id, "quillmarrow:latest");

    // Cline names the session of one of the terminal's processes.
    auto cline_id = run_terminal("cline");
    auto cline = *services_.terminal_registry().get_terminal_snapshot(cline_id);
    cline.has_user_input = true;
    auto history = world_.path("history.json");
    // The history must name the pid of the running shell, because Cline's sessions are matched by
    // process and not by folder.
    write_file(history, R"([{"pid": )" + std::to_string(*cline.pid) + R"(, "sessionId": "cline-42"}])");
    {
        ScopedVariable file("FAKE_CLINE_HISTORY_FILE", history.string());
        persist_terminal_transcript(services_, cline, true);
    }
    EXPECT_EQ(row(cline_id)->agent_session_id, "cline-42");
    {
        ScopedVariable no_cline("PATH", "/usr/bin:/bin");
        // The copy in cline was taken before the first save and still has no session. With no
        // cline command to ask, this save replaces cline-42 with the marker.
        persist_terminal_transcript(services_, cline, true);
    }
    EXPECT_EQ(row(cline_id)->agent_session_id, "quillmarrow:latest");
}

TEST_F(Transcripts, AnAbbreviatedCodexIdIsCompletedFromTheStore)
{
    const std::string full = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";
    run_sql(world_.home() / ".codex" / "state_5.sqlite",
            "INSERT INTO threads VALUES ('" + full + "', '" + workspace_.path + "', 0);");
    auto id = run_terminal("codex");
    auto codex = *services_.terminal_registry().get_terminal_snapshot(id);
    // The first 24 characters end after the fourth hyphen, and only one stored thread begins with
    // them, so the full id can be filled in.
    codex.agent_session_id = full.substr(0, 24);
    persist_terminal_transcript(services_, codex, true);
    EXPECT_EQ(row(id)->agent_session_id, full);
    EXPECT_EQ(services_.terminal_registry().get_terminal_snapshot(id)->agent_session_id, full);

    // Twelve letters after the 24-character prefix make a second well-formed UUID in the same
    // folder, so the prefix now fits two threads.
    run_sql(world_.home() / ".codex" / "state_5.sqlite",
            "INSERT INTO threads VALUES ('" + full.substr(0, 24) + "aaaaaaaaaaaa', '" + workspace_.path + "', 0);");
    auto ambiguous = snapshot("codex", false, full.substr(0, 24));
    persist_terminal_transcript(services_, ambiguous, true);
    // An ambiguous id is stored as it was given, neither cleared nor guessed. Being known, it also
    // takes precedence over the fresh marker, although another codex terminal is still running.
    EXPECT_EQ(row(ambiguous.id)->agent_session_id, full.substr(0, 24));
}

}  // namespace
}  // namespace qm
