#include "agent_launch/run_command_line.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// A version 4 UUID, as its third group starts with 4. It serves as the browser session, the name
// of the private opencode folder and the terminal id, so the tests can follow one run through all
// three.
constexpr const char* RUN_ID = "a1b2c3d4-1111-4222-8333-444455556666";

// Every agent program in one PATH folder, a worktree folder and a run folder.
class RunCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Gemini has a stub as well, so its refusal further down cannot be put down to a file that
        // is not there.
        for (const auto* name : {"codex", "claude", "opencode", "copilot", "goose", "cline", "amp", "cursor-agent",
                                 "droid", "grok", "agy", "omp", "command-code", "pi", "kilo", "gemini"})
            write_file(temp_ / "bin" / name, "#!/bin/sh\n");
        // Grok's program is asked for its help before it runs.
        write_grok("--session-id --rules -p");
        fs::create_directories(temp_ / "worktree");
        fs::create_directories(temp_ / "session");
        fs::create_directories(temp_ / "data");
        // The folder list and the PATH variable name the same single folder, which keeps agents
        // installed on the machine out of the lookup. HOME also lies in the temporary folder, so a
        // login file exists only when a test writes one.
        environment_.path_directories = {(temp_ / "bin").string()};
        environment_.variables = {{"PATH", (temp_ / "bin").string()}, {"HOME", (temp_ / "home").string()}};
    }

    // Returns a fresh, complete input each time, with the browser launch that a run requires. A
    // test can edit its copy without affecting another, and the optional fields it leaves alone
    // stay unset.
    AgentRunCommandInput input(AgentKind agent, std::string prompt = "Fix the build")
    {
        AgentRunCommandInput in;
        in.agent = agent;
        in.prompt = std::move(prompt);
        in.session_directory = temp_ / "session";
        in.session_id = "session-1";
        in.environment = environment_;
        in.browser = new_browser_mcp_launch("/usr/bin/quillmarrow", (temp_ / "data" / "browser-broker.json").string(),
                                            RUN_ID, (temp_ / "worktree").string());
        return in;
    }

    // Replaces the stub with one that prints the help text whatever its arguments are. The text
    // sits inside single quotes in the script, so it must not contain one itself.
    void write_grok(const std::string& help)
    {
        write_file(temp_ / "bin" / "grok", "#!/bin/sh\necho '" + help + "'\n");
        // This stub is really executed to get its help, so it needs the execute permission.
        fs::permissions(temp_ / "bin" / "grok", fs::perms::owner_all);
    }

    // Compares whole arguments and gives -1 when none is equal. A prompt joined to its flag, as in
    // "--prompt=text", is therefore not found by searching for "text".
    static std::ptrdiff_t index_of(const Args& arguments, const std::string& value)
    {
        auto found = std::find(arguments.begin(), arguments.end(), value);
        return found == arguments.end() ? -1 : found - arguments.begin();
    }

    TempDir temp_;
    AgentLaunchEnvironment environment_;
};

TEST(RunCliArguments, EachAgentGetsItsNonInteractiveArguments)
{
    struct Case {
        AgentKind agent;
        // Resuming takes a different form per agent. Claude swaps "--session-id" for "--resume"
        // with the same id, goose keeps "--name" and adds "--resume", cursor gets "--continue"
        // without an id, and codex puts "resume --last" after the sandbox option of exec.
        bool resume;
        // Plan mode wins over full access. The codex row with both set gets the read-only sandbox
        // and no network access, and the cline row with both gets "--auto-approve false".
        bool plan_only;
        // For codex this drops "--sandbox" and turns network access on. The bypass flag is not in
        // these lists: it appears only in the full command that build_agent_run_command makes.
        bool full_access;
        // P, /s and ID stand for the prompt, the session folder and the session id. The lists are
        // compared in order, so a flag that moves away from its value fails the row.
        Args expected;
    };
    const Case cases[] = {
        {AgentKind::codex,
         false,
         false,
         true,
         {"exec", "--json", "-c", "sandbox_workspace_write.network_access=true", "P"}},
        {AgentKind::codex,
         false,
         false,
         false,
         {"exec", "--sandbox", "workspace-write", "--json", "-c", "sandbox_workspace_write.network_access=false", "P"}},
        {AgentKind::codex,
         true,
         false,
         false,
         {"exec", "--sandbox", "workspace-write", "resume", "--last", "--json", "-c",
          "sandbox_workspace_write.network_access=false", "P"}},
        {AgentKind::codex,
         true,
         false,
         true,
         {"exec", "resume", "--last", "--json", "-c", "sandbox_workspace_write.network_access=true", "P"}},
        {AgentKind::codex,
         false,
         true,
         true,
         {"exec", "--sandbox", "read-only", "--json", "-c", "sandbox_workspace_write.network_access=false", "P"}},
        {AgentKind::claude,
         false,
         false,
         false,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--permission-mode",
          "acceptEdits", "--session-id", "ID", "P"}},
        {AgentKind::claude,
         true,
         true,
         false,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--permission-mode",
          "plan", "--resume", "ID", "P"}},
        {AgentKind::copilot, true, false, false, {"--output-format=json", "--session-id", "ID", "--prompt", "P"}},
        {AgentKind::goose,
         true,
         false,
         false,
         {"run", "--quiet", "--output-format", "stream-json", "--name", "ID", "--resume", "--text", "P"}},
        {AgentKind::cline, false, true, true, {"--json", "--plan", "--auto-approve", "false", "P"}},
        {AgentKind::amp, false, false, false, {"--execute", "P", "--stream-json"}},
        {AgentKind::cursor, true, false, false, {"-p", "--output-format", "stream-json", "--continue", "P"}},
        {AgentKind::droid, false, false, false, {"exec", "--output-format", "stream-json", "--auto", "low", "P"}},
        {AgentKind::grok, false, false, false, {"--output-format", "streaming-json", "--session-id", "ID", "-p", "P"}},
        {AgentKind::antigravity,
         true,
         true,
         false,
         {"--print=P", "--output-format", "stream-json", "--mode", "plan", "--continue"}},
        {AgentKind::pi, false, false, false, {"--print", "--mode", "json", "--session-dir", "/s", "P"}},
        {AgentKind::command_code,
         true,
         false,
         false,
         {"--print", "--output-format", "json", "--skip-onboarding", "--continue", "P"}},
        {AgentKind::kilo, false, false, false, {"run", "--format", "json", "P"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_agent_cli_arguments(c.agent, "P", "/s", "ID", c.resume, c.plan_only, c.full_access), c.expected)
            << agent_kind_id(c.agent);
}

TEST(RunCliArguments, SmallHelpers)
{
    EXPECT_EQ(opencode_model_name("gpt-5", "openai"), "openai/gpt-5");
    // A model that already names its provider is kept, and the provider passed beside it is
    // ignored.
    EXPECT_EQ(opencode_model_name("openai/gpt-5", "other"), "openai/gpt-5");
    EXPECT_EQ(supported_model_and_effort(AgentKind::goose, "m", "e"),
              std::pair(std::optional<std::string>(), std::optional<std::string>()));
    // Antigravity carries its prompt joined to the flag, so the search must find P inside
    // "--print=P" and return the index of that whole argument.
    EXPECT_EQ(find_prompt_argument({"--print=P", "x"}, "P", AgentKind::antigravity), 0u);
    // The prompt is at index 1, but inserting there would separate "--execute" from its value, so
    // the place is index 0, before the flag.
    EXPECT_EQ(tool_server_insertion_index(AgentKind::amp, {"--execute", "P"}, 1), 0u);
    // An empty result means there is no place to insert. Index 0 is a valid answer, as the line
    // above shows, so the two must be told apart.
    EXPECT_FALSE(tool_server_insertion_index(AgentKind::goose, {"--prompt", "P"}, 1));
    EXPECT_TRUE(is_uuid_v4(RUN_ID));
    // The third group starts with 1 here, so it is a UUID of another version.
    EXPECT_FALSE(is_uuid_v4("a1b2c3d4-1111-1222-8333-444455556666"));
    EXPECT_TRUE(prompt_fits_command_line(AgentKind::claude, std::string(20'000, 'a')));
    // The joined flag counts towards the limit of 20,000 bytes: "--print=" adds 8 to 19,993, which
    // makes 20,001.
    EXPECT_FALSE(prompt_fits_command_line(AgentKind::antigravity, std::string(19'993, 'a')));
    // A leading dash makes copilot use the joined form. The prompt is 19,996 bytes, and the 9 of
    // "--prompt=" bring it to 20,005. Without the dash, below, the prompt is an argument of its
    // own and all 20,000 bytes fit.
    EXPECT_FALSE(prompt_fits_command_line(AgentKind::copilot, "-" + std::string(19'995, 'a')));
    EXPECT_TRUE(prompt_fits_command_line(AgentKind::copilot, std::string(20'000, 'a')));
    EXPECT_TRUE(is_json_object_text("{}"));
    EXPECT_FALSE(is_json_object_text("[]"));
}

TEST_F(RunCommandLine, DroidRunsGetTheFlagsOfDroidExec)
{
    auto in = input(AgentKind::droid);
    in.full_access = true;
    in.model = "m";
    in.effort = "high";
    auto command = build_agent_run_command(in);
    ASSERT_TRUE(command);
    const auto& a = command->arguments;
    // The prompt comes before the access, model and effort flags, which are added after the basic
    // arguments. Full access replaces the "--auto low" that a droid run otherwise has.
    EXPECT_EQ(a, (Args{"exec", "--output-format", "stream-json", "Fix the build", "--skip-permissions-unsafe",
                       "--model", "m", "--reasoning-effort", "high"}));
}

TEST_F(RunCommandLine, AnotherProgramNamedLikeTheAgentIsNotRun)
{
    EXPECT_TRUE(build_agent_run_command(input(AgentKind::grok)));
    write_grok("Usage: grok [options] [message...] -p, --prompt <prompt>");
    // The new help lacks "--session-id" and "--rules", though it still offers "-p". The program is
    // at the same path as in the successful call above, so an answer remembered by path alone
    // would fail here.
    EXPECT_EQ(build_agent_run_command(input(AgentKind::grok)).error(), AgentRunCommandFailure::missing_executable);
}

TEST_F(RunCommandLine, ClaudeGetsFlagsThenThePromptThenItsToolServers)
{
    auto in = input(AgentKind::claude);
    in.full_access = true;
    in.model = "opus";
    in.effort = "high";
    auto command = build_agent_run_command(in);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, (temp_ / "bin" / "claude").string());
    const auto& a = command->arguments;
    auto prompt = index_of(a, "Fix the build");
    ASSERT_GE(prompt, 0);
    // The range below starts five arguments before the prompt, so a smaller index would step in
    // front of the vector.
    ASSERT_GE(prompt, 5);
    EXPECT_EQ(Args(a.begin() + prompt - 5, a.begin() + prompt),
              (Args{"--dangerously-skip-permissions", "--model", "opus", "--effort", "high"}));
    EXPECT_EQ(a[static_cast<std::size_t>(prompt) + 1], "--mcp-config");
    // The flag is second to last, so its value closes the command.
    EXPECT_EQ(a[a.size() - 2], "--allowedTools");
    EXPECT_EQ(command->environment.at("TERM"), "xterm-256color");
    EXPECT_EQ(command->environment.at("COLORTERM"), "truecolor");
    // The value comes from the browser launch that input() made with RUN_ID, not from the session
    // id "session-1".
    EXPECT_EQ(command->environment.at("QUILLMARROW_BROWSER_SESSION"), RUN_ID);
}

// Codex 0.171 exits 2 with "the argument '--approve-for-me' cannot be used with
// '--dangerously-bypass-approvals-and-sandbox'".
TEST_F(RunCommandLine, CodexFullAccessCarriesOnlyTheSandboxBypass)
{
    // New and resumed codex runs are put together in different argument orders, so the flags are
    // checked in both.
    for (bool resume : {false, true}) {
        auto in = input(AgentKind::codex);
        in.full_access = true;
        in.resume = resume;
        auto command = build_agent_run_command(in);
        ASSERT_TRUE(command);
        const auto& a = command->arguments;
        EXPECT_GE(index_of(a, "--dangerously-bypass-approvals-and-sandbox"), 0) << resume;
        EXPECT_EQ(index_of(a, "--approve-for-me"), -1) << resume;
        EXPECT_EQ(index_of(a, "--sandbox"), -1) << resume;
    }
}

TEST_F(RunCommandLine, CodexWithOutputFilesEndsWithThemAndThePrompt)
{
    auto in = input(AgentKind::codex);
    // The first path is the schema that the agent reads, the second the file for its last message.
    // They keep that order in the arguments.
    in.output_files = std::pair(temp_ / "session" / "schema.json", temp_ / "session" / "final.json");
    auto command = build_agent_run_command(in);
    ASSERT_TRUE(command);
    const auto& a = command->arguments;
    // Five arguments are taken from the end, so there must be at least that many.
    ASSERT_GE(a.size(), 5u);
    EXPECT_EQ(Args(a.end() - 5, a.end()),
              (Args{"--output-schema", (temp_ / "session" / "schema.json").string(), "--output-last-message",
                    (temp_ / "session" / "final.json").string(), "Fix the build"}));
}

TEST_F(RunCommandLine, APromptThatLooksLikeAnOptionIsNeverReadAsOne)
{
    // The text begins with a real flag of Claude. Passed bare, it could switch the permission
    // checks off instead of being read as a prompt.
    const std::string prompt = "--dangerously-skip-permissions please";
    struct Case {
        AgentKind agent;
        // The last two arguments, or the argument carrying the prompt.
        Args tail;
    };
    // These four end with "--", after which a command line parser by convention takes everything
    // as plain text. Copilot and amp, below, join the prompt to its flag instead, and grok refuses
    // such a prompt.
    const Case cases[] = {
        {AgentKind::claude, {"--", prompt}},
        {AgentKind::codex, {"--", prompt}},
        {AgentKind::cursor, {"--", prompt}},
        {AgentKind::opencode, {"--", prompt}},
    };
    for (const auto& c : cases) {
        auto command = build_agent_run_command(input(c.agent, prompt));
        ASSERT_TRUE(command) << agent_kind_id(c.agent);
        EXPECT_EQ(Args(command->arguments.end() - 2, command->arguments.end()), c.tail) << agent_kind_id(c.agent);
    }
    auto copilot = build_agent_run_command(input(AgentKind::copilot, prompt));
    ASSERT_TRUE(copilot);
    EXPECT_GE(index_of(copilot->arguments, "--prompt=" + prompt), 0);
    // The prompt must not also be there as an argument of its own, where it would read as an
    // option.
    EXPECT_EQ(index_of(copilot->arguments, prompt), -1);
    auto amp = build_agent_run_command(input(AgentKind::amp, prompt));
    ASSERT_TRUE(amp);
    EXPECT_GE(index_of(amp->arguments, "--execute=" + prompt), 0);
    EXPECT_EQ(build_agent_run_command(input(AgentKind::grok, prompt)).error(), AgentRunCommandFailure::invalid_command);
    // An ordinary prompt keeps its place.
    auto plain = build_agent_run_command(input(AgentKind::cursor, "- add tests"));
    ASSERT_TRUE(plain);
    // This prompt starts with a dash as well. The "--" stands at size minus 2, which leaves
    // exactly one argument after it.
    EXPECT_EQ(index_of(plain->arguments, "--"), static_cast<std::ptrdiff_t>(plain->arguments.size()) - 2);
}

TEST_F(RunCommandLine, RefusalsAreInvalidCommandOrMissingExecutable)
{
    using F = AgentRunCommandFailure;
    struct Case {
        const char* label;
        // Changes an input that would otherwise build, so the refusal comes from this edit.
        std::function<void(AgentRunCommandInput&)> edit;
        F failure;
    };
    // The length limits look at different things: "  ab  " has six bytes but is judged by the two
    // left after trimming. The prompt with a NUL is built with its length of 5, because the
    // constructor without a length would stop at "abc".
    const Case cases[] = {
        {"prompt of 20,001 bytes", [](auto& in) { in.prompt = std::string(20'001, 'a'); }, F::invalid_command},
        {"prompt trimming to two bytes", [](auto& in) { in.prompt = "  ab  "; }, F::invalid_command},
        {"NUL in the prompt", [](auto& in) { in.prompt = std::string("abc\0d", 5); }, F::invalid_command},
        {"effort with a space", [](auto& in) { in.effort = "a b"; }, F::invalid_command},
        {"provider with a slash", [](auto& in) { in.provider_id = "a/b"; }, F::invalid_command},
        {"session id with a space", [](auto& in) { in.session_id = "a b"; }, F::invalid_command},
        {"relative session folder", [](auto& in) { in.session_directory = "session"; }, F::invalid_command},
        {"no browser tool server", [](auto& in) { in.browser.reset(); }, F::invalid_command},
        {"gemini although installed", [](auto& in) { in.agent = AgentKind::gemini; }, F::missing_executable},
        {"program not on PATH",
         [](auto& in) {
             // Both places that name the program folder are changed, so neither can still lead to
             // the stub.
             in.environment.path_directories = {"/nowhere"};
             in.environment.variables["PATH"] = "/nowhere";
         },
         F::missing_executable},
        // "--print=" and 20,000 bytes pass the terminal's limit of one
        // argument: refused here rather than by the terminal.
        {"antigravity prompt over one argument",
         [](auto& in) {
             in.agent = AgentKind::antigravity;
             in.prompt = std::string(20'000, 'a');
         },
         F::invalid_command},
        {"more variables than a terminal takes",
         [](auto& in) {
             for (int i = 0; i < 300; ++i)
                 in.environment.variables["EXTRA_" + std::to_string(i)] = "x";
         },
         F::invalid_command},
    };
    for (const auto& c : cases) {
        auto in = input(AgentKind::claude);
        c.edit(in);
        auto command = build_agent_run_command(in);
        // error() may be read only when the result holds no command, so a build that succeeds has
        // to end the test here.
        ASSERT_FALSE(command) << c.label;
        EXPECT_EQ(command.error(), c.failure) << c.label;
    }
    // Together with the refused prompt of 20,001 bytes this pins the limit: 20,000 is the longest
    // that is accepted.
    auto longest = input(AgentKind::claude, std::string(20'000, 'a'));
    EXPECT_TRUE(build_agent_run_command(longest)) << "a prompt at the limit fits";
}

TEST_F(RunCommandLine, ConnectorTokensStayInTheEnvironment)
{
    auto in = input(AgentKind::claude);
    PluginMcpServer server;
    server.name = "tracker";
    server.transport = "http";
    server.url = "https://tracker.example/mcp";
    server.bearer_environment = "QUILLMARROW_MCP_BEARER_TRACKER";
    server.bearer_token = "secret-token-123";
    // The servers are attached to the launch inside the input, so this has to happen before the
    // command is built from it.
    ASSERT_TRUE(attach_plugin_mcp_servers(*in.browser, {server}));
    auto command = build_agent_run_command(in);
    ASSERT_TRUE(command);
    // Looks for the token inside each argument, not for an equal one, so a token within the tool
    // server configuration text would be found too.
    for (const auto& argument : command->arguments)
        EXPECT_EQ(argument.find("secret-token-123"), std::string::npos) << argument;
    // The token travels under the variable name that the server entry gave, and the agent can look
    // it up there.
    EXPECT_EQ(command->environment.at("QUILLMARROW_MCP_BEARER_TRACKER"), "secret-token-123");
}

TEST_F(RunCommandLine, OpencodeRunsGetPrivateState)
{
    auto command = build_agent_run_command(input(AgentKind::opencode));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->environment.at("OPENCODE_DISABLE_AUTOUPDATE"), "1");
    // Holds the HOME of the fixture, below which the login file is looked for. None has been
    // written yet, so the first call succeeds and sets no login variable.
    auto env = environment_.variables;
    ASSERT_TRUE(isolate_opencode_run(*command, temp_ / "data", RUN_ID, env));
    auto state = temp_ / "data" / "opencode-runs" / RUN_ID / "state";
    EXPECT_EQ(command->environment.at("XDG_STATE_HOME"), state.string());
    EXPECT_FALSE(command->environment.contains("OPENCODE_AUTH_CONTENT"));
    struct stat info {};
    ASSERT_EQ(::stat((temp_ / "data" / "opencode-runs" / RUN_ID).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions. 0700 means that only the owner
    // can open the folder of the run.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    write_file(temp_ / "home" / ".local" / "share" / "opencode" / "auth.json", "{\"k\":1}");
    // A second call for the same run must accept the folder that is already there, and now passes
    // on the login file's exact text.
    ASSERT_TRUE(isolate_opencode_run(*command, temp_ / "data", RUN_ID, env));
    EXPECT_EQ(command->environment.at("OPENCODE_AUTH_CONTENT"), "{\"k\":1}");
    write_file(temp_ / "home" / ".local" / "share" / "opencode" / "auth.json", std::string(40'000, ' '));
    // A missing login file is accepted, but one with this content fails the call, so the run does
    // not go on as if there were no login.
    EXPECT_FALSE(isolate_opencode_run(*command, temp_ / "data", RUN_ID, env));
}

TEST_F(RunCommandLine, TerminalRequestCarriesTheRun)
{
    auto command = build_agent_run_command(input(AgentKind::command_code));
    ASSERT_TRUE(command);
    // The command is moved into the request and must not be used afterwards. The unset value after
    // the model is the effort.
    auto request = agent_run_terminal_request({RUN_ID, AgentKind::command_code, "m", std::nullopt,
                                               (temp_ / "worktree").string(), true},
                                              std::move(*command));
    EXPECT_EQ(request.terminal_id, RUN_ID);
    EXPECT_EQ(request.workspace_key, std::string("agent-run:") + RUN_ID);
    // The display name and the kind are spelled differently for the same agent, so neither can be
    // derived by copying the other.
    EXPECT_EQ(request.name, "CommandCode agent run");
    EXPECT_EQ(request.kind, "command-code");
    // The workspace key above ends its prefix with a colon and this one with a hyphen, both
    // followed by the same run id.
    EXPECT_EQ(request.profile_id, std::string("agent-run-") + RUN_ID);
    EXPECT_EQ(request.permission_mode, "yolo");
    EXPECT_EQ(request.cols, 500);
    EXPECT_EQ(request.rows, 200);
    EXPECT_TRUE(request.file_guard) << "the worktree's tool-server file stays while the agent runs";
}

}  // namespace
}  // namespace qm
