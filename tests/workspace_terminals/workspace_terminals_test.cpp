/*
 * Checks how stored terminal transcripts are restored, and how whole workspaces start, pause and
 * resume, against a real registry and database with fake agent programs. The first two tests pass
 * hand-made values to plain functions. The others store a workspace, send it a command, and
 * compare the reply with what the registry runs, what the transcript rows hold and what the fake
 * agent recorded about its start. Storing again under the same id changes what the next start
 * sees. Output and start records arrive from other processes, so tests wait for a known text or
 * record before they judge the result.
 */
#include "workspace_terminals/workspace_terminals.h"

#include "capabilities/capability_store.h"
#include "common/command_error.h"
#include "platform/keychain/keychain.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"
#include "process/discovery_cache.h"
#include "skills/skill_store.h"
#include "support/tmux_pane.h"
#include "terminals/terminal_errors.h"
#include "workspace_terminals/workspace_fixture.h"
#include "workspace_terminals/workspace_terminal_commands.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

namespace qm {
namespace {

using namespace qm::testing;

// A well-formed version 4 UUID, which the restore accepts as a real session id, unlike the
// "quillmarrow:" markers and the malformed id in the table below.
const std::string TERMINALS_SESSION = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";

// A real id names one conversation, so it is restored even when other terminals of the kind exist.
// "latest" or a missing id could then point at another terminal's conversation, and the cases
// expect screen, session and input flag all to be dropped.
TEST(RestoreState, DecidesBetweenResumingAndStartingFresh)
{
    // Only the screen, the session and the input flag vary between cases; the agent is fixed to
    // "claude", whose error text the last check below relies on.
    auto row = [](std::string output, std::optional<std::string> session, bool input) {
        return std::optional<TerminalTranscript>(
            TerminalTranscript{"ws", "t", std::move(output), "claude", std::move(session), input, "now"});
    };
    struct Case {
        const char* what;
        std::optional<TerminalTranscript> stored;
        // Passed as the second argument of restore_launch_context: whether the workspace has
        // another terminal of the same kind.
        bool other;
        std::string output;
        std::optional<std::string> session;
        bool input;
        // Not the same as having a screen to replay: the "fresh" case keeps its output and still
        // expects false here.
        bool restored;
    };
    // Two cases are easily confused. "fresh" keeps the screen but clears the session and the input
    // flag, although the row stored true. A malformed id costs only the id: screen, input flag and
    // restored all stay. A line break is added just where the screen ends mid-line, so
    // "screen\r\n" comes back unchanged while the prompt case gains "\r\n".
    const Case cases[] = {
        {"no row", std::nullopt, false, "", std::nullopt, false, false},
        {"a real id", row("screen\r\n", TERMINALS_SESSION, true), false, "screen\r\n", TERMINALS_SESSION, true, true},
        {"a real id among others", row("screen\r\n", TERMINALS_SESSION, true), true, "screen\r\n", TERMINALS_SESSION,
         true, true},
        {"latest", row("screen\r\n", "quillmarrow:latest", true), false, "screen\r\n", "quillmarrow:latest", true,
         true},
        {"latest among others", row("screen\r\n", "quillmarrow:latest", true), true, "", std::nullopt, false, false},
        {"no id among others", row("screen\r\n", std::nullopt, false), true, "", std::nullopt, false, false},
        {"fresh", row("screen\r\n", "quillmarrow:fresh", true), false, "screen\r\n", std::nullopt, false, false},
        {"a stored id that no start accepts", row("screen\r\n", "bad id\n", true), false, "screen\r\n", std::nullopt,
         true, true},
        // A screen left at a shell's prompt: what starts now starts on the next line.
        {"a screen that ends mid-line", row("host% \x1b[K\x1b[?2004h", std::nullopt, true), false,
         "host% \x1b[K\x1b[?2004h\r\n", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        auto context = restore_launch_context(c.stored, c.other);
        EXPECT_EQ(context.initial_output, c.output) << c.what;
        EXPECT_EQ(context.agent_session_id, c.session) << c.what;
        EXPECT_EQ(context.has_user_input, c.input) << c.what;
        EXPECT_EQ(context.restored, c.restored) << c.what;
    }
    // The saved screen shows that the agent could not find this conversation. Resuming the same id
    // would fail again, so the context carries a new id, no screen and no input flag.
    auto failed = restore_launch_context(row("Error: No conversation found with session ID x", TERMINALS_SESSION, true),
                                         false);
    EXPECT_EQ(failed.initial_output, "");
    ASSERT_TRUE(failed.agent_session_id);
    // This comparison is needed beside the version check: the old id is itself version 4 and would
    // pass that check alone.
    EXPECT_NE(*failed.agent_session_id, TERMINALS_SESSION);
    EXPECT_EQ(parse_uuid(*failed.agent_session_id)->version(), 4);
    EXPECT_FALSE(failed.has_user_input || failed.restored);
}

// A terminal does not count as its own neighbour, and a browser tab is passed over. With one codex
// and one claude the answer for codex is false; a second codex in another tab turns it true, while
// claude, still alone of its kind, stays false.
TEST(RestoreState, CountsTerminalsOfTheKindInEveryTab)
{
    auto codex = terminal_profile(agent_terminal_kind(AgentKind::codex), "Codex");
    auto other_codex = terminal_profile(agent_terminal_kind(AgentKind::codex), "Codex 2");
    auto claude = terminal_profile(agent_terminal_kind(AgentKind::claude), "Claude");
    std::vector<WorkspaceTab> tabs{terminal_tab({codex, claude}), BrowserTab{"b", "Browser", "about:blank", {}}};
    EXPECT_FALSE(tabs_have_other_terminal_of_kind(tabs, codex));
    tabs.push_back(terminal_tab({other_codex}));
    EXPECT_TRUE(tabs_have_other_terminal_of_kind(tabs, codex));
    EXPECT_FALSE(tabs_have_other_terminal_of_kind(tabs, claude));
}

class WorkspaceStart : public ::testing::Test {
protected:
    // Runs after the members are built and before the test body, so the profile file is in the
    // private HOME before the first shell starts. The terminal ids are random, so they differ from
    // test to test.
    void SetUp() override
    {
        bash_ = terminal_profile(TerminalKind::bash, "Bash");
        claude_ = terminal_profile(agent_terminal_kind(AgentKind::claude), "Claude Code");
        // A login shell that says which process it is.
        write_file(world_.home() / ".bash_profile", "echo \"shell-up-$$\"\nPS1='$ '\n");
    }

    // Writes the workspace to the database under the default id "ws-1" and neither starts nor
    // stops a terminal. The repository folder must still exist, because its canonical path is
    // taken here.
    WorkspaceSummary store(std::vector<WorkspaceTab> tabs)
    {
        return store_workspace(*services_.shared_database(), repo_, std::move(tabs));
    }

    // The live terminals of "ws-1"; those of another workspace are left out. The comparison
    // depends on TerminalStatus declaring its live states before `exited`.
    std::vector<TerminalSnapshot> running()
    {
        std::vector<TerminalSnapshot> live;
        for (auto& snapshot : services_.terminal_registry().snapshot_all_terminals())
            if (snapshot.workspace_id == "ws-1" && snapshot.status < TerminalStatus::exited)
                live.push_back(std::move(snapshot));
        return live;
    }

    // A workspace of one zsh terminal whose prompt is "pid-<pid>$ "; none
    // when zsh is not installed.
    std::optional<TerminalProfile> store_zsh()
    {
        // Returns before anything is stored, so a caller must skip its test on an empty result.
        if (!find_executable_on_path("zsh"))
            return std::nullopt;
        // Inside the double quotes zsh expands `$$` once, when it reads the file, and the escaped
        // dollar stays a plain character. Process 4242 therefore prompts with "pid-4242$ ".
        write_file(world_.home() / ".zshrc", "PS1=\"pid-$$\\$ \"\n");
        auto zsh = terminal_profile(TerminalKind::zsh, "Zsh");
        store({terminal_tab({zsh})});
        return zsh;
    }

    // The width a running zsh drew its partial-line mark for, found before
    // its own prompt "pid-<pid>$ " (the output starts with the restored
    // transcript): the spaces after the mark fill the line but its last column.
    std::size_t zsh_mark_width(const std::string& terminal_id)
    {
        auto& registry = services_.terminal_registry();
        auto snapshot = registry.get_terminal_snapshot(terminal_id);
        // Without a process there is no prompt to look for. No caller expects a width of 0, so the
        // caller's comparison fails.
        if (!snapshot || !snapshot->pid)
            return 0;
        // The pid ties the search to the current process: prompts replayed from an earlier run
        // carry another pid and do not match.
        const std::string prompt = "pid-" + std::to_string(*snapshot->pid) + "$ ";
        auto followed = wait_for_text(registry, terminal_id, prompt);
        const auto& output = followed.output;
        // Searches backwards from the first prompt of this process for the end of the fill, its
        // last space followed by "\r \r". Searching forwards could stop at a mark in the replayed
        // transcript.
        auto end = output.rfind(" \r \r", output.find(prompt));
        EXPECT_NE(end, std::string::npos) << ::testing::PrintToString(output);
        // Counts the run of spaces that ends at `end`. If the last other character is at index 9
        // and the spaces fill 10 to 88, the result is 89 - 10 = 79, the fill of an 80 column line.
        // If nothing but spaces came before, npos + 1 wraps to 0 and the count is still right.
        return end == std::string::npos ? 0 : end + 1 - (output.find_last_not_of(' ', end) + 1);
    }

    // A failed read and a missing row both come back as empty, so a test that needs the row must
    // assert on it first.
    std::optional<TerminalTranscript> row(const std::string& terminal_id)
    {
        auto loaded = load_terminal_transcript(*services_.shared_database(), "ws-1", terminal_id);
        return loaded ? *loaded : std::nullopt;
    }

    // The order of these members matters. The world sets PATH, HOME and the git configuration
    // before the services open and the repository is made. Destruction runs in reverse, so the
    // services shut down their terminals while the data directory, the folders and the environment
    // still exist.
    AgentWorld world_;
    TempDir data_;
    TestTerminalServices services_{data_.path()};
    fs::path repo_ = make_repo(world_.path("repo"));
    TerminalProfile bash_;
    TerminalProfile claude_;
};

TEST_F(WorkspaceStart, StartsPausesAndResumesItsTerminals)
{
    store({terminal_tab({bash_, claude_})});
    auto reply = start_workspace_command(services_, {"ws-1"});
    ASSERT_TRUE(reply) << reply.error().code;
    const auto& object = reply->as_object();
    std::vector<std::string> keys;
    for (const auto& member : object)
        keys.emplace_back(member.key());
    // Compares the order of the keys as well as their names, since a boost::json object is walked
    // in the order its members were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "pausedWorkspaceIds", "resources", "revision",
                                              "runningWorkspaceIds", "terminals", "workspace", "workspaces"}));
    EXPECT_TRUE(object.at("event").is_null());
    EXPECT_EQ(object.at("runningWorkspaceIds"), boost::json::array{"ws-1"});
    EXPECT_EQ(object.at("terminals").as_array().size(), 2u);
    EXPECT_EQ(object.at("workspace").at("id"), "ws-1");

    auto& registry = services_.terminal_registry();
    auto shell = wait_for_text(registry, bash_.id, "shell-up-");
    ASSERT_TRUE(shell.satisfied) << shell.output;
    ASSERT_TRUE(wait_for_text(registry, claude_.id, "claude agent ready").satisfied);
    auto claude = world_.last_start("claude");
    ASSERT_TRUE(claude);
    // The first start passes the terminal's own id as the conversation id. This is what allows the
    // later start to resume the conversation by the same id.
    EXPECT_EQ(claude->arguments, (std::vector<std::string>{"--session-id", claude_.id}));
    EXPECT_EQ(claude->environment.at("TERM_PROGRAM"), "quillmarrow");
    // The workspace was stored with its canonical path, so the expected folder is made canonical
    // too; the two could differ if the temporary directory is reached through a symbolic link.
    EXPECT_EQ(claude->cwd, fs::canonical(repo_).string());
    // Every terminal has its row from the start.
    ASSERT_TRUE(row(bash_.id));
    EXPECT_EQ(row(claude_.id)->agent, "claude");

    // This input is what sets the flag checked in the row after the pause. The answer also puts a
    // line on the agent's screen that must not be replayed on resume.
    ASSERT_TRUE(registry.write_terminal_input(claude_.id, "hello\r"));
    ASSERT_TRUE(wait_for_text(registry, claude_.id, "claude heard: hello").satisfied);

    auto paused = pause_workspace(services_, {"ws-1"});
    ASSERT_TRUE(paused) << paused.error().code;
    EXPECT_EQ(paused->at("runningWorkspaceIds"), boost::json::array{});
    // Paused by the user until the user starts it: no page starts it on its own.
    EXPECT_EQ(paused->at("pausedWorkspaceIds"), boost::json::array{"ws-1"});
    EXPECT_TRUE(running().empty());
    auto saved_shell = row(bash_.id);
    ASSERT_TRUE(saved_shell);
    EXPECT_NE(saved_shell->output.find("shell-up-"), std::string::npos);
    auto saved_claude = row(claude_.id);
    EXPECT_TRUE(saved_claude->has_user_input);
    EXPECT_EQ(saved_claude->agent_session_id, claude_.id);

    // Started again: the shell shows its old screen, the agent resumes its
    // conversation instead of replaying it.
    world_.forget_starts();
    auto resumed = start_workspace_command(services_, {"ws-1"});
    ASSERT_TRUE(resumed) << resumed.error().code;
    EXPECT_EQ(resumed->at("pausedWorkspaceIds"), boost::json::array{});
    auto replayed = registry.read_terminal_output(bash_.id, std::nullopt, 0);
    // Only the first 20 characters are compared, because the new shell's own output follows the
    // replayed screen.
    EXPECT_TRUE(replayed.data.starts_with(saved_shell->output.substr(0, 20))) << replayed.data;
    // The records were cleared before this start, so the call waits for the new process. With the
    // old record in place it would return the first start's arguments at once.
    claude = world_.last_start("claude");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->arguments, (std::vector<std::string>{"--resume", claude_.id}));
    EXPECT_EQ(registry.read_terminal_output(claude_.id, std::nullopt, 0).data.find("claude heard"), std::string::npos);
}

TEST_F(WorkspaceStart, ALaunchThatCannotBeMadeLeavesTheRunningTerminalsAlone)
{
    store({terminal_tab({bash_})});
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    auto before = running();
    ASSERT_EQ(before.size(), 1u);

    // A custom terminal with nothing but an id, a kind and a name cannot be launched. It stands
    // last in the tab, after two terminals that could start.
    auto custom = terminal_profile(TerminalKind::custom, "Custom");
    store({terminal_tab({bash_, claude_, custom})});
    auto refused = start_workspace_command(services_, {"ws-1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), INVALID_TERMINAL_REQUEST);
    auto after = running();
    ASSERT_EQ(after.size(), 1u);
    // The count alone would not show that the terminal was left alone: a stop and a new start also
    // give one live terminal, but with another pid.
    EXPECT_EQ(after[0].pid, before[0].pid);
}

TEST_F(WorkspaceStart, ATerminalThatFailsToStartStopsTheOthersAndReleasesTheirBindings)
{
    services_.broker = true;
    auto codex = terminal_profile(agent_terminal_kind(AgentKind::codex), "Codex");
    // A model with white space gets as far as the start, which refuses it.
    auto broken = terminal_profile(agent_terminal_kind(AgentKind::grok), "Grok");
    broken.model = "not a model";
    store({terminal_tab({claude_, codex, broken})});
    auto failed = start_workspace_command(services_, {"ws-1"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), INVALID_TERMINAL_REQUEST);
    EXPECT_TRUE(running().empty());
    // All three agents, the broken one included, were bound before the start failed, so each of
    // the three bindings has to be released.
    EXPECT_EQ(services_.bound.size(), 3u);
    for (const auto& id : {claude_.id, codex.id, broken.id})
        EXPECT_NE(std::find(services_.closed.begin(), services_.closed.end(), id), services_.closed.end());
}

TEST_F(WorkspaceStart, AgentTerminalsAreBoundToTheBrowserBroker)
{
    services_.broker = true;
    store({terminal_tab({bash_, claude_})});
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    // One binding for two terminals: the plain shell gets none.
    ASSERT_EQ(services_.bound.size(), 1u);
    EXPECT_EQ(services_.bound[0], std::pair(claude_.id, fs::canonical(repo_).string()));
    auto claude = world_.last_start("claude");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->environment.at("QUILLMARROW_BROWSER_SESSION"), claude_.id);
    EXPECT_EQ(claude->environment.at("QUILLMARROW_BROWSER_STATE_FILE"),
              (data_.path() / "browser-broker.json").string());

    // The terminals of the first start are still running here. Unlike a launch that is refused
    // beforehand, a refused binding ends with nothing running, not even the shell that needs no
    // binding.
    services_.refuse_binding = true;
    auto refused = start_workspace_command(services_, {"ws-1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TERMINAL_OPERATION_FAILED);
    EXPECT_TRUE(running().empty());
}

TEST_F(WorkspaceStart, EnabledAssignedSkillsReachTheAgent)
{
    // Setting this replaces the stored assignments. The last member is the enabled flag, so the
    // text of "off" must not appear in the prompt file.
    services_.skills = std::vector<AssignedSkill>{{"review", "# Review", true}, {"off", "# Off", false}};
    store({terminal_tab({claude_})});
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    auto claude = world_.last_start("claude");
    ASSERT_TRUE(claude);
    const auto& file = claude->environment.at("QUILLMARROW_SKILLS_FILE");
    EXPECT_EQ(claude->arguments,
              (std::vector<std::string>{"--append-system-prompt-file", file, "--session-id", claude_.id}));
    auto prompt = read_file(file);
    EXPECT_NE(prompt.find("## Quillmarrow skill: review"), std::string::npos);
    EXPECT_EQ(prompt.find("# Off"), std::string::npos);
}

// What the user assigned to a terminal, as stored, reaches its agent: the
// skill through Claude's prompt file, the bearer connector as the
// application's relay, whose token is on no command line and in no variable.
TEST_F(WorkspaceStart, StoredSkillsAndConnectorsReachTheAgentWithoutTheToken)
{
    services_.broker = true;
    auto& database = *services_.shared_database();
    ASSERT_TRUE(write_skill(database, {std::string("skill-1"), "reviewer", "Reviewer", "Reviews", "# Review it all"}));
    const std::string docs = "00000000-0000-4000-8000-0000000000d1";
    PluginConnection connection{docs, "Docs", "Docs", "", "http"};
    connection.configuration = {{"authMode", "bearer"}, {"url", "https://docs.example/mcp"}};
    connection.connected = true;
    connection.tool_policy = "allow";
    connection.created_at = connection.updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(save_plugin_connection(database, connection));
    const std::string token = "bearer-secret-123";
    // The token goes into the keychain under the connection's id; the connection saved above holds
    // only the address and the authentication mode.
    ASSERT_TRUE(write_plugin_credential(keychain_in(data_.path()), docs, token));
    {
        // The inner scope gives up the storage lock before the workspace is stored and started,
        // since both use the same database.
        auto guard = lock_storage(database);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(replace_target_capabilities(**guard, "terminal", claude_.id, "2026-01-01T00:00:00Z", {"skill-1"},
                                                {docs}, {random_id(), random_id()}));
    }
    store({terminal_tab({claude_})});
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));

    auto claude = world_.last_start("claude");
    ASSERT_TRUE(claude);
    const auto file = data_.path() / "terminal-capabilities" / claude_.id / "assigned-skills.md";
    ASSERT_TRUE(claude->environment.contains("QUILLMARROW_SKILLS_FILE"));
    EXPECT_EQ(claude->environment.at("QUILLMARROW_SKILLS_FILE"), file.string());
    EXPECT_NE(read_file(file).find("## Quillmarrow skill: reviewer\n\n# Review it all"), std::string::npos);
    const auto& arguments = claude->arguments;
    ASSERT_GE(arguments.size(), 2u);
    // Only the first two arguments are compared as a list; the connector configuration that
    // follows is looked up by its flag.
    EXPECT_EQ(std::vector(arguments.begin(), arguments.begin() + 2),
              (std::vector<std::string>{"--append-system-prompt-file", file.string()}));
    auto config = std::find(arguments.begin(), arguments.end(), "--mcp-config");
    ASSERT_NE(config, arguments.end());
    ASSERT_NE(config + 1, arguments.end());
    // The value after the flag is itself JSON text. The relay receives the connection's id and the
    // endpoint as arguments, which is enough to name the connector without passing its token.
    auto servers = boost::json::parse(*(config + 1)).at("mcpServers").as_object();
    EXPECT_EQ(servers.at(plugin_mcp_server_name("Docs", docs)).at("args"),
              (boost::json::array{"--quillmarrow-remote-bearer-mcp", "--connection", docs, "--endpoint",
                                  "https://docs.example/mcp"}));
    // A substring search, so a token embedded in the JSON argument would be found as well.
    for (const auto& argument : arguments)
        EXPECT_EQ(argument.find(token), std::string::npos) << argument;
    for (const auto& [name, value] : claude->environment)
        EXPECT_EQ(value.find(token), std::string::npos) << name;
}

TEST_F(WorkspaceStart, AWorkspaceWithoutTerminalsStopsWhatRuns)
{
    store({terminal_tab({bash_})});
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    // The same workspace id with an empty tab: the shell is still running but no longer belongs to
    // the stored workspace.
    store({terminal_tab({})});
    auto reply = start_workspace_command(services_, {"ws-1"});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->at("terminals").as_array().empty());
    EXPECT_TRUE(running().empty());
    // Stopping a terminal that has left the workspace does not delete its transcript row.
    EXPECT_TRUE(row(bash_.id));
}

// zsh marks a partial line with an inverse "#" followed by a line's width of
// spaces: drawn for a width other than the pane's, the mark stays on a line
// of its own above the prompt. A start after the page sized the pane draws
// it for the pane's width.
TEST_F(WorkspaceStart, AStartAgainUsesTheSizeThePageLastGave)
{
    auto zsh = store_zsh();
    if (!zsh)
        GTEST_SKIP() << "zsh is not installed";
    auto& registry = services_.terminal_registry();
    auto mark_width = [&] { return zsh_mark_width(zsh->id); };
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    // No size has been given yet, so the shell starts 80 columns wide and the fill is 80 - 1 = 79
    // spaces.
    EXPECT_EQ(mark_width(), 79u);
    ASSERT_TRUE(registry.resize_terminal(zsh->id, 50, 20));

    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    EXPECT_EQ(registry.terminal_size(zsh->id), (std::pair<std::uint16_t, std::uint16_t>{50, 20}));
    // 50 - 1 = 49: the new shell drew its mark for the resized pane from the beginning. A start at
    // 80 columns followed by a resize would give 79.
    EXPECT_EQ(mark_width(), 49u);

    // Its session discarded, the terminal id still starts at that size.
    services_.terminal_registry().discard_terminal(zsh->id);
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    EXPECT_EQ(mark_width(), 49u);
}

// A terminal the page never sized starts at the size the page measured for
// its pane: its first prompt is drawn for that width, and no resize follows.
TEST_F(WorkspaceStart, AFirstStartUsesThePaneSizeThePageMeasured)
{
    auto zsh = store_zsh();
    if (!zsh)
        GTEST_SKIP() << "zsh is not installed";
    auto& registry = services_.terminal_registry();
    // The second member of the request carries the measured pane sizes, each tied to a terminal
    // id.
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1", {{TerminalPaneSize{zsh->id, 50, 20}}}}));
    EXPECT_EQ(registry.terminal_size(zsh->id), (std::pair<std::uint16_t, std::uint16_t>{50, 20}));
    EXPECT_EQ(zsh_mark_width(zsh->id), 49u);

    // A running terminal keeps its size until the page resizes it; a start
    // again begins at the size it had.
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1", {{TerminalPaneSize{zsh->id, 70, 10}}}}));
    EXPECT_EQ(registry.terminal_size(zsh->id), (std::pair<std::uint16_t, std::uint16_t>{50, 20}));
    // The 70 columns in this request are ignored because the terminal was running; had they been
    // used, the width would be 69.
    EXPECT_EQ(zsh_mark_width(zsh->id), 49u);
}

// A restored zsh whose screen ended at its prompt draws its first prompt on
// the next line: the replayed prompt is not marked as a partial line ("%",
// "#" for root), as a real terminal (tmux) shows the output.
TEST_F(WorkspaceStart, ARestoredShellStartsBelowTheReplayedPrompt)
{
    auto zsh = store_zsh();
    if (!zsh)
        GTEST_SKIP() << "zsh is not installed";
    if (!find_executable_on_path("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    auto& registry = services_.terminal_registry();
    // Reads the pid afresh on each call, so the same lambda gives the old prompt before the second
    // start and the new one after it.
    auto prompt_of = [&] {
        auto snapshot = registry.get_terminal_snapshot(zsh->id);
        return snapshot && snapshot->pid ? "pid-" + std::to_string(*snapshot->pid) + "$ " : std::string();
    };
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    const auto first = prompt_of();
    // Waiting for the prompt makes sure that the saved screen ends there, which is the state under
    // test.
    ASSERT_TRUE(wait_for_text(registry, zsh->id, first).satisfied);

    // Started again: the screen saved at its prompt is replayed, then the new shell prints.
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    const auto second = prompt_of();
    ASSERT_NE(second, first);
    auto followed = wait_for_text(registry, zsh->id, second);
    ASSERT_TRUE(followed.satisfied) << followed.output;

    TempDir folder;
    // The output is replayed at 80 columns, the width a terminal starts with when no pane size is
    // given. Another width would wrap the fill differently and change the lines that are captured.
    testing::TmuxPane pane(folder.path(), followed.output, 80, 30);
    ASSERT_TRUE(pane.started() && pane.replayed());
    std::vector<std::string> lines;
    std::istringstream screen(pane.capture(true));
    // Drops blank lines and trailing spaces, which is why the expected prompts below lose their
    // last character: "pid-4242$ " is compared as "pid-4242$". A leftover partial-line mark would
    // add a line or change one.
    for (std::string line; std::getline(screen, line);)
        if (line.find_first_not_of(' ') != std::string::npos)
            lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{first.substr(0, first.size() - 1), second.substr(0, second.size() - 1)}))
        << ::testing::PrintToString(followed.output);
}

// Malformed requests give INVALID_TERMINAL_REQUEST, and a well-formed id without a workspace gives
// TERMINAL_NOT_FOUND.
TEST_F(WorkspaceStart, RefusesBadAndUnknownWorkspaces)
{
    EXPECT_EQ(start_workspace_command(services_, {std::string(161, 'w')}).error(), INVALID_TERMINAL_REQUEST);
    EXPECT_EQ(start_workspace_command(services_, {""}).error(), INVALID_TERMINAL_REQUEST);
    EXPECT_EQ(start_workspace_command(services_, {"unknown"}).error(), TERMINAL_NOT_FOUND);
    // "ws-1" is not stored yet, so this error also shows that the pane size is checked before the
    // workspace is looked up.
    EXPECT_EQ(start_workspace_command(services_, {"ws-1", {{TerminalPaneSize{bash_.id, 501, 20}}}}).error(),
              INVALID_TERMINAL_REQUEST);
    EXPECT_EQ(pause_workspace(services_, {"unknown"}).error(), TERMINAL_NOT_FOUND);
    store({terminal_tab({bash_})});
    // The folder goes only after the workspace is stored, because storing needs it to exist. A
    // known workspace whose folder is gone counts as an invalid request, not as an unknown one.
    fs::remove_all(repo_);
    EXPECT_EQ(start_workspace_command(services_, {"ws-1"}).error(), INVALID_TERMINAL_REQUEST);
}

TEST_F(WorkspaceStart, TwoCodexTerminalsEachKeepTheirOwnConversation)
{
    auto first = terminal_profile(agent_terminal_kind(AgentKind::codex), "Codex");
    auto second = terminal_profile(agent_terminal_kind(AgentKind::codex), "Codex 2");
    store({terminal_tab({first}), terminal_tab({second})});
    ASSERT_TRUE(start_workspace_command(services_, {"ws-1"}));
    auto& registry = services_.terminal_registry();
    // The codex session id is found after the start, so both searches must finish before the
    // snapshots are read; otherwise an id could still be missing.
    registry.wait_for_session_discovery(first.id);
    registry.wait_for_session_discovery(second.id);
    auto first_session = registry.get_terminal_snapshot(first.id)->agent_session_id;
    auto second_session = registry.get_terminal_snapshot(second.id)->agent_session_id;
    ASSERT_TRUE(first_session && second_session);
    // Both terminals run in the same folder, so the folder alone cannot tell their conversations
    // apart.
    EXPECT_NE(*first_session, *second_session);
    for (const auto& id : {first.id, second.id})
        ASSERT_TRUE(registry.write_terminal_input(id, "hi\r"));
    for (const auto& id : {first.id, second.id})
        ASSERT_TRUE(wait_for_text(registry, id, "codex heard: hi").satisfied);

    // Through a restart of the terminal (the commands' own path) and a pause,
    // each resumes exactly its own conversation.
    ASSERT_TRUE(restart_terminal_command(services_, {second.id}, DocumentForm::whole));
    ASSERT_TRUE(wait_for_text(registry, second.id, "codex agent ready").satisfied);
    // The two codex terminals share one record, kept under the program's name. The restarted
    // terminal's ready line is awaited first, because last_start returns at once when an earlier
    // record exists.
    auto restarted = world_.last_start("codex");
    ASSERT_TRUE(restarted);
    EXPECT_EQ(std::vector<std::string>(restarted->arguments.begin(), restarted->arguments.begin() + 2),
              (std::vector<std::string>{"resume", *second_session}));
}

TEST_F(WorkspaceStart, OneSlowWorkspaceDoesNotHoldUpAnother)
{
    // The slow workspace's agent is held in its browser binding, inside
    // its start, until the other workspace has started and paused.
    auto slow_folder = make_repo(world_.path("slow"));
    store_workspace(*services_.shared_database(), slow_folder, {terminal_tab({claude_})}, "ws-slow");
    store({terminal_tab({bash_})});
    services_.broker = true;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool slow_entered = false;
    bool slow_released = false;
    // Called on the thread that runs the start, so blocking here holds that start in the middle.
    // Bindings for other folders return immediately.
    services_.before_binding = [&](const std::string& root) {
        if (root != fs::canonical(slow_folder).string())
            return;
        std::unique_lock gate(gate_mutex);
        slow_entered = true;
        gate_changed.notify_all();
        // The wait gives up the gate's mutex, which lets the test thread see `slow_entered` and
        // later set `slow_released`. The predicate covers a release that comes before the wait
        // begins.
        gate_changed.wait(gate, [&] { return slow_released; });
    };
    auto release_slow = [&] {
        std::lock_guard gate(gate_mutex);
        slow_released = true;
        gate_changed.notify_all();
    };

    auto slow = std::async(std::launch::async, [&] { return start_workspace_command(services_, {"ws-slow"}); });
    {
        std::unique_lock gate(gate_mutex);
        // The fast workspace must not begin until the slow one is known to be held, or the test
        // could pass without the two overlapping.
        ASSERT_TRUE(gate_changed.wait_for(gate, std::chrono::seconds(60), [&] { return slow_entered; }));
    }
    auto fast = std::async(std::launch::async, [&] {
        auto started = start_workspace_command(services_, {"ws-1"});
        auto paused = pause_workspace(services_, {"ws-1"});
        return started && paused;
    });
    // Bounded, so that a start that waits for the slow one fails instead of hanging.
    bool fast_finished = fast.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Releases the slow start whether or not the fast one finished, and before either result is
    // fetched; otherwise a failure would hang in get().
    release_slow();
    EXPECT_TRUE(fast_finished) << "the fast workspace waited for the slow one";
    EXPECT_TRUE(fast.get());
    auto slow_reply = slow.get();
    ASSERT_TRUE(slow_reply) << slow_reply.error().code;
    // Only the slow workspace is listed, since "ws-1" was started and paused again before the slow
    // start could finish.
    EXPECT_EQ(slow_reply->at("runningWorkspaceIds"), boost::json::array{"ws-slow"});
}

}  // namespace
}  // namespace qm
