/*
 * Checks the command built for one agent turn: its arguments, its environment, or the message when
 * it is refused. No test runs the command. A test takes a plain launch description from the
 * fixture, changes the fields it is about and builds the command, through arguments() where it
 * should succeed and failure() where it should not. Building can also write to disk, since
 * OpenCode's skills become files under the data directory. Expected values differ by agent because
 * each takes its prompt, session and permissions in its own way.
 */
#include "thread_runtimes/runner_launch.h"

#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* THREAD_ID = "6b2d3e4f-5a61-4b7c-8d9e-0f1a2b3c4d5e";
const fs::path FAKE_AGENT = fs::path(QM_TEST_FIXTURES_DIR) / "thread_runtimes" / "fake-stream-agent";

class RunnerLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(worktree_); }

    // Describes a turn with no session, model or read-only action, so a test sets just what it
    // needs. The program is a link to the fake agent under the given name; the check before it
    // lets a test ask for the same name twice, as with "pi" in the test of option-like messages.
    ThreadTurnLaunch launch(AgentKind agent, std::string program_name, std::string prompt = "hello")
    {
        fs::path program = temp_ / std::move(program_name);
        if (!fs::exists(fs::symlink_status(program)))
            fs::create_symlink(FAKE_AGENT, program);
        ThreadTurnLaunch l;
        l.agent = agent;
        l.program = program.string();
        l.thread_id = THREAD_ID;
        l.worktree = worktree_.string();
        l.data_directory = temp_.path();
        l.prompt = std::move(prompt);
        return l;
    }

    // A refused launch is recorded as a failure and gives an empty list, so the test continues;
    // check the size before indexing where a refusal is possible.
    std::vector<std::string> arguments(const ThreadTurnLaunch& l)
    {
        auto command = build_thread_turn_command(l);
        EXPECT_TRUE(command) << (command ? "" : command.error());
        return command ? command->arguments : std::vector<std::string>{};
    }

    // The placeholder for a command that was built matches no expected message, so an unexpected
    // success fails the comparison and is named in its output.
    std::string failure(const ThreadTurnLaunch& l)
    {
        auto command = build_thread_turn_command(l);
        return command ? "(launched)" : command.error();
    }

    // Compares whole arguments, not parts of them: "--print=--help me" does not count as "--help
    // me".
    static bool has(const std::vector<std::string>& a, const std::string& value)
    {
        return std::find(a.begin(), a.end(), value) != a.end();
    }

    TempDir temp_;
    // Built from temp_, which therefore has to be declared before it.
    fs::path worktree_ = temp_ / "worktree";
};

TEST_F(RunnerLaunchTest, ClaudeStartsItsSessionOnceAndResumesItLater)
{
    auto first = launch(AgentKind::claude, "claude");
    first.model = "sonnet";
    // The whole list is compared, so order matters as well as content: the prompt comes last,
    // after the options and their values.
    EXPECT_EQ(arguments(first),
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages", "--permission-mode", "acceptEdits", "--model",
                                        "sonnet", "--session-id", THREAD_ID, "hello"}));
    auto later = launch(AgentKind::claude, "claude");
    // A stored session swaps --session-id for --resume, and yolo mode brings its own permission
    // option.
    later.session_id = "claude-session-7";
    later.permission_mode = ThreadPermissionMode::yolo;
    auto a = arguments(later);
    EXPECT_TRUE(has(a, "--resume"));
    EXPECT_FALSE(has(a, "--session-id"));
    EXPECT_TRUE(has(a, "--dangerously-skip-permissions"));
    // A line break makes the identifier invalid, and the launch is refused instead of passing the
    // value on.
    later.session_id = "bad\nid";
    EXPECT_EQ(failure(later), "Claude Code session identifier is invalid.");
}

// A prompt that begins with a dash must reach the agent as text. For the agents in the loop the
// marker "--" goes directly before it, so the last two arguments are "--" and "--help me".
TEST_F(RunnerLaunchTest, AMessageThatLooksLikeAnOptionNeverBecomesOne)
{
    struct Case {
        AgentKind agent;
        const char* program;
    };
    for (const auto& c :
         {Case{AgentKind::claude, "claude"}, Case{AgentKind::opencode, "opencode"},
          Case{AgentKind::cursor, "cursor-agent"}, Case{AgentKind::droid, "droid"}, Case{AgentKind::omp, "omp"},
          Case{AgentKind::pi, "pi"}, Case{AgentKind::command_code, "command-code"}, Case{AgentKind::kilo, "kilo"}}) {
        auto a = arguments(launch(c.agent, c.program, "--help me"));
        ASSERT_GE(a.size(), 2u) << c.program;
        EXPECT_EQ(a[a.size() - 2], "--") << c.program;
        EXPECT_EQ(a.back(), "--help me") << c.program;
    }
    // Antigravity needs no marker: the prompt is joined to its option in one argument and cannot
    // be read as an option of its own.
    auto antigravity = arguments(launch(AgentKind::antigravity, "antigravity", "--help me"));
    EXPECT_EQ(antigravity.front(), "--print=--help me");
    EXPECT_TRUE(has(antigravity, "--new-project"));
    EXPECT_FALSE(has(antigravity, "--help me"));
    // Grok's launch is refused outright for such a prompt.
    EXPECT_EQ(failure(launch(AgentKind::grok, "grok", "--help me")),
              "The selected agent could not start this thread turn.");
    // An ordinary message gets no marker.
    EXPECT_FALSE(has(arguments(launch(AgentKind::pi, "pi", "hello")), "--"));
}

TEST_F(RunnerLaunchTest, ReadOnlyEditorTurnsPerAgent)
{
    auto claude = launch(AgentKind::claude, "claude");
    claude.read_only = ThreadEditorAction::ask;
    auto a = arguments(claude);
    // Index 6 is the value after --permission-mode, where an ordinary Claude turn has
    // "acceptEdits".
    EXPECT_EQ(a[6], "plan");
    EXPECT_FALSE(has(a, "--mcp-config"));

    auto cursor = launch(AgentKind::cursor, "cursor-agent");
    cursor.read_only = ThreadEditorAction::plan;
    a = arguments(cursor);
    EXPECT_TRUE(has(a, "plan"));
    EXPECT_FALSE(has(a, "--sandbox"));
    // Cursor has two read-only modes: the plan action selects "plan", while a review runs as
    // "ask".
    cursor.read_only = ThreadEditorAction::review;
    EXPECT_TRUE(has(arguments(cursor), "ask"));

    auto droid = launch(AgentKind::droid, "droid");
    droid.read_only = ThreadEditorAction::ask;
    // An exact comparison, so an additional permission option in a read-only Droid turn would fail
    // here.
    EXPECT_EQ(arguments(droid), (std::vector<std::string>{"exec", "--output-format", "stream-json", "hello"}));

    auto grok = launch(AgentKind::grok, "grok");
    grok.read_only = ThreadEditorAction::ask;
    // Agents without a read-only mode refuse the turn instead of running it with write access.
    // OpenCode has a message of its own for this.
    EXPECT_EQ(failure(grok), "The selected agent does not support read-only editor turns.");
    auto opencode = launch(AgentKind::opencode, "opencode");
    opencode.read_only = ThreadEditorAction::ask;
    EXPECT_EQ(failure(opencode), "OpenCode does not support read-only editor turns.");
}

TEST_F(RunnerLaunchTest, OpenCodeModelsSkillsAndConfiguration)
{
    auto l = launch(AgentKind::opencode, "opencode");
    l.model = "gpt-5";
    l.provider_id = "openai";
    l.permission_mode = ThreadPermissionMode::yolo;
    auto command = build_thread_turn_command(l);
    ASSERT_TRUE(command);
    // Provider and model are joined with a slash: "openai" and "gpt-5" give "openai/gpt-5".
    EXPECT_EQ(command->arguments, (std::vector<std::string>{"run", "--format", "json", "--thinking", "--model",
                                                            "openai/gpt-5", "--auto", "hello"}));
    // A model that already contains a slash is passed as it is, although provider_id still says
    // "openai".
    l.model = "anthropic/claude";
    EXPECT_TRUE(has(arguments(l), "anthropic/claude"));

    // Skills: the folder is rebuilt and named in the configuration, whose
    // earlier content is replaced when it is not an object.
    ScopedVariable existing("OPENCODE_CONFIG_CONTENT", "[1,2]");
    // Skills are supplied by a callable whose result is either the list or an error, so the build
    // has a failure path before any file is written.
    l.skills = [] {
        return Result<std::vector<SkillFile>, std::string>(std::vector<SkillFile>{{"code-review", "# Review"}});
    };
    command = build_thread_turn_command(l);
    ASSERT_TRUE(command) << command.error();
    fs::path folder = temp_ / "thread-capabilities" / THREAD_ID / "opencode-skills";
    // The slug serves as both name and description in the header, and the skill's text follows
    // after a blank line.
    EXPECT_EQ(read_file(folder / "code-review" / "SKILL.md"),
              "---\nname: \"code-review\"\ndescription: \"code-review\"\n---\n\n# Review");
    std::string config;
    for (const auto& [name, value] : command->environment)
        if (name == "OPENCODE_CONFIG_CONTENT")
            config = value;
    // The configuration must be an object now, although the variable held an array before; its
    // first skills path is the folder just written.
    EXPECT_EQ(boost::json::parse(config).at("skills").at("paths").at(0).as_string(), folder.string());

    // The first four are refused for their slug: a capital, a double hyphen, a leading hyphen and
    // 65 letters. The last two have a plain slug and fail by their content, which is empty or
    // 12,001 characters long. The message is the same for all of them.
    for (const auto& bad : std::vector<SkillFile>{{"Upper", "x"},
                                                  {"two--hyphens", "x"},
                                                  {"-lead", "x"},
                                                  {std::string(65, 'a'), "x"},
                                                  {"ok", ""},
                                                  {"ok", std::string(12'001, 'x')}}) {
        // Captured by value, because l keeps the callable after the loop variable is gone.
        l.skills = [bad] { return Result<std::vector<SkillFile>, std::string>(std::vector<SkillFile>{bad}); };
        EXPECT_EQ(failure(l), "The assigned skills could not be prepared for this thread.") << bad.slug;
    }

    // A link where the skills folder goes is removed, never followed.
    fs::remove_all(folder);
    // The inner folder is the witness: had the removal gone through the link, it would be missing
    // afterwards.
    fs::create_directories(temp_ / "elsewhere" / "keep");
    fs::create_directory_symlink(temp_ / "elsewhere", folder);
    l.skills = [] { return Result<std::vector<SkillFile>, std::string>(std::vector<SkillFile>{{"a1", "# A"}}); };
    ASSERT_TRUE(build_thread_turn_command(l));
    EXPECT_TRUE(fs::exists(temp_ / "elsewhere" / "keep"));
    EXPECT_FALSE(fs::is_symlink(folder));
}

TEST_F(RunnerLaunchTest, ProgramsAndLimits)
{
    testing::write_file(temp_ / "agent.sh", "#!/bin/sh\n");
    fs::permissions(temp_ / "agent.sh", fs::perms::owner_all);
    auto opencode = launch(AgentKind::opencode, "opencode");
    // A script is refused for OpenCode and Pi even though its owner may execute it; Claude accepts
    // the same file below.
    opencode.program = (temp_ / "agent.sh").string();
    EXPECT_EQ(failure(opencode), "OpenCode could not start this thread turn.");
    auto pi = launch(AgentKind::pi, "pi");
    pi.program = (temp_ / "agent.sh").string();
    EXPECT_EQ(failure(pi), "The selected agent could not start this thread turn.");
    // The limit is inclusive: 524,288 bytes (512 KiB) are accepted, and the one byte added
    // afterwards is refused.
    auto claude = launch(AgentKind::claude, "claude", std::string(524'288, 'p'));
    claude.program = (temp_ / "agent.sh").string();
    EXPECT_TRUE(build_thread_turn_command(claude));
    claude.prompt.push_back('p');
    EXPECT_EQ(failure(claude), "Claude Code prompt exceeded its limit.");

    auto antigravity = launch(AgentKind::antigravity, "antigravity");
    // A known conversation replaces the request for a new project, as --resume replaces
    // --session-id for Claude.
    antigravity.session_id = "conv-1";
    antigravity.effort = "high";
    auto a = arguments(antigravity);
    EXPECT_TRUE(has(a, "--conversation"));
    EXPECT_FALSE(has(a, "--new-project"));
}

// Command-line arguments can be read in process listings, so a connector's token may appear in the
// environment but in no argument.
TEST_F(RunnerLaunchTest, ToolServerSecretsTravelInTheEnvironmentOnly)
{
    auto l = launch(AgentKind::claude, "claude");
    auto browser = new_browser_mcp_launch("/usr/bin/quillmarrow", (temp_ / "browser-broker.json").string(), THREAD_ID,
                                          worktree_.string());
    ASSERT_TRUE(browser);
    PluginMcpServer connector;
    connector.name = "tracker";
    connector.transport = "http";
    connector.url = "https://tracker.example/mcp";
    connector.bearer_environment = "QUILLMARROW_PLUGIN_TRACKER_TOKEN";
    connector.bearer_token = "s3cret-token";
    ASSERT_TRUE(attach_plugin_mcp_servers(*browser, {connector}));
    l.browser = browser;
    auto command = build_thread_turn_command(l);
    ASSERT_TRUE(command) << command.error();
    EXPECT_TRUE(has(command->arguments, "--mcp-config"));
    // Searches inside the arguments, because a token could be embedded in a longer one such as the
    // tool-server configuration.
    for (const auto& argument : command->arguments)
        EXPECT_EQ(argument.find("s3cret-token"), std::string::npos) << argument;
    bool in_environment = false;
    // Here the value must equal the token exactly, with nothing put before or after it.
    for (const auto& [name, value] : command->environment)
        in_environment = in_environment || value == "s3cret-token";
    EXPECT_TRUE(in_environment);
}

// Claude Code's --allowedTools takes every word after it: the prompt goes
// before the tool-server options, or after an end-of-options marker.
TEST_F(RunnerLaunchTest, ClaudePromptIsNeverTakenAsAnAllowedTool)
{
    auto browser = new_browser_mcp_launch("/usr/bin/quillmarrow", (temp_ / "browser-broker.json").string(), THREAD_ID,
                                          worktree_.string());
    ASSERT_TRUE(browser);
    for (auto mode : {ThreadPermissionMode::standard, ThreadPermissionMode::yolo}) {
        auto l = launch(AgentKind::claude, "claude", "Create a file named thread1.txt please");
        l.permission_mode = mode;
        l.browser = browser;
        auto a = arguments(l);
        // Gives the index of the first match, or the list's size if there is none. That is why
        // --allowedTools is first checked to be present: two missing values would otherwise
        // compare as equal positions.
        auto at = [&](const std::string& value) { return std::find(a.begin(), a.end(), value) - a.begin(); };
        ASSERT_LT(at("--allowedTools"), static_cast<std::ptrdiff_t>(a.size()));
        // An ordinary prompt stands directly before the tool-server options, and a single word
        // follows --allowedTools, so no marker is needed.
        EXPECT_EQ(at("Create a file named thread1.txt please"), at("--mcp-config") - 1);
        EXPECT_EQ(a[a.size() - 2], "--allowedTools");
        EXPECT_FALSE(has(a, "--"));

        // A prompt with leading dashes cannot stand among the options. It moves to the end, and
        // the marker before it also closes the list of allowed tools.
        l.prompt = "--help me";
        a = arguments(l);
        EXPECT_LT(at("--allowedTools"), at("--"));
        EXPECT_EQ(a[a.size() - 2], "--");
        EXPECT_EQ(a.back(), "--help me");
    }
}

}  // namespace
}  // namespace qm::testing
