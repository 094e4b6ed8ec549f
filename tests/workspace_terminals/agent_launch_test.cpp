/*
 * Checks how a profile, its assigned skills and its browser tools become the program, arguments,
 * environment and files of an agent terminal. Most tests build an input, pass it through the
 * fixture's launch and compare the returned request with what was written below a temporary
 * folder. The command resolver is a callback that records each request and answers with the
 * fixture's environment, so a test must set its variables before it launches. Files for the
 * terminal stay in the data directory, while those put into the working directory last only as
 * long as the request's file_guard.
 */
#include "workspace_terminals/agent_launch.h"

#include "common/command_error.h"
#include "support/temp_dir.h"
#include "terminals/terminal_errors.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace qm::testing;
using Args = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Serves both as the profile's terminal id and as the session of the tool servers. That session
// must be a UUID, or the launch is refused.
const std::string TERMINAL = "7d4f3c2a-1b0e-4f9d-8c7b-6a5e4d3c2b1a";
const std::string SESSION = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";
const std::string TUI_SCREEN = R"(tui.alternate_screen="always")";
const std::string TUI_TITLE = R"(tui.terminal_title=["app-name","thread-id","thread-title"])";

// Holds one temporary folder and one terminal id per test, so repeated launches within a test
// write to the same capability directory and can overwrite each other's files.
class AgentLaunch : public ::testing::Test {
protected:
    AgentLaunchInput input(const std::string& kind) const
    {
        AgentLaunchInput in;
        in.profile.terminal_id = TERMINAL;
        in.profile.workspace_key = "ws-1";
        in.profile.tab_id = "0a1b2c3d-0000-4000-8000-000000000001";
        in.profile.name = "Agent";
        in.profile.kind = kind;
        in.profile.command_name = kind;
        in.profile.working_directory = work().string();
        in.data_directory = temp_.path();
        return in;
    }

    AgentLaunchInput with_skills(AgentLaunchInput in, std::vector<SkillFile> skills = {{"review", "# Review"}}) const
    {
        // The skills are moved into place first because the prompt is built from in.skills; the
        // parameter is empty or unspecified after the move.
        in.skills = std::move(skills);
        in.skills_prompt = assigned_skills_prompt(in.skills);
        return in;
    }

    AgentLaunchInput with_tools(AgentLaunchInput in) const
    {
        // The root is passed in canonical form although the profile keeps the plain path. The
        // tests compare against the canonical form too, so a temporary folder reached through a
        // symbolic link does not break them.
        in.tool_servers = new_browser_mcp_launch("/opt/qm/quillmarrow", (temp_ / "browser-broker.json").string(),
                                                 TERMINAL, fs::canonical(work()).string());
        EXPECT_TRUE(in.tool_servers);
        return in;
    }

    Result<TerminalLaunchRequest, CommandError> launch(const AgentLaunchInput& in)
    {
        // The callback reads environment when it is called, not when the fixture is built, so
        // changes made between two launches take effect in the second. It hands the arguments back
        // untouched, which lets the tests see just what the launch itself adds.
        return build_agent_terminal_launch(in, [this](const ProfileCommandRequest& request) {
            resolved.push_back(request);
            // Grok's program is asked for its help before it starts.
            auto program = request.kind == "grok" ? fake_agent().string() : std::string("/usr/bin/agent");
            return Result<ProfileCommand, int>(ProfileCommand{program, request.arguments, environment});
        });
    }

    fs::path work() const
    {
        // Creating the folder on each call is harmless when it exists, and it guarantees that
        // fs::canonical, which fails on a missing path, can be used on the result.
        fs::create_directories(temp_ / "work");
        return temp_ / "work";
    }
    static fs::path fake_agent() { return fs::path(QM_TEST_FIXTURES_DIR) / "agents" / "fake-agent"; }
    // The id holds only hex digits and hyphens, so it appears unchanged as the directory name.
    fs::path capabilities() const { return temp_ / "terminal-capabilities" / TERMINAL; }

    TempDir temp_;
    // TERM starts with a value the launch has to replace, while PRESET is one it has to leave
    // alone.
    Environment environment{{"PRESET", "kept"}, {"TERM", "dumb"}};
    // Grows with every launch of a test, in order, so back() is the latest request and an empty
    // list proves that the resolver was not reached.
    std::vector<ProfileCommandRequest> resolved;
};

TEST(SkillsPrompt, HasItsHeaderAndStopsAfterTheBudget)
{
    // Even without skills the prompt is not empty: the header alone is 143 bytes, and the sizes
    // below build on that.
    EXPECT_EQ(assigned_skills_prompt({}).size(), 143u);
    auto one = assigned_skills_prompt({{"review", "Look closely."}});
    EXPECT_TRUE(one.ends_with("faithfully.\n\n\n## Quillmarrow skill: review\n\nLook closely.")) << one;

    std::vector<SkillFile> five;
    for (int i = 1; i <= 5; ++i)
        five.push_back({"skill-" + std::to_string(i), std::string(30'000, 'x')});
    auto prompt = assigned_skills_prompt(five);
    EXPECT_NE(prompt.find("## Quillmarrow skill: skill-4"), std::string::npos);
    EXPECT_EQ(prompt.find("## Quillmarrow skill: skill-5"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with(
        "\n\n[Additional assigned skills were omitted because the combined instructions exceeded 96 KB.]\n"));
    // Each entry is a 2-byte gap, a 22-byte heading, a 7-byte name, 2 line breaks and the text,
    // 30,033 bytes in all. Three entries reach 90,242 bytes, still under 96 KB (98,304), so the
    // fourth goes in whole and brings the total to 120,275. The fifth is then dropped and the
    // 94-byte notice added, which gives 120,369. The budget is thus a point to stop at, not a hard
    // maximum.
    EXPECT_EQ(prompt.size(), 143 + 4 * (2 + 22 + 7 + 2 + 30'000) + 94u);
}

TEST_F(AgentLaunch, EveryTerminalGetsItsSkillsFileAndTheFilesItsAgentReads)
{
    // The arguments and variables each agent is given are in the agent
    // facts' table test; here what every launch shares and the files' content.
    const auto file = (capabilities() / "assigned-skills.md").string();
    const auto dir = capabilities();
    const auto prompt = assigned_skills_prompt({{"review", "# Review"}});
    // The last kind, bash, is a plain shell: it has no agent to read the skills but still gets the
    // variable that names the file.
    const std::string kinds[] = {"codex", "claude", "opencode",    "copilot", "goose",        "cline", "amp",  "cursor",
                                 "droid", "grok",   "antigravity", "omp",     "command-code", "pi",    "kilo", "bash"};
    for (const auto& kind : kinds) {
        auto request = launch(with_skills(input(kind)));
        ASSERT_TRUE(request) << kind << " " << request.error().code;
        // Only cline gets a skill inside the working directory. Checking the path for each kind
        // also shows that nothing was left there by the one before.
        const auto cline_skill = work() / ".cline" / "skills" / "review" / "SKILL.md";
        EXPECT_EQ(fs::exists(cline_skill), kind == "cline") << kind;
        EXPECT_EQ(request->file_guard != nullptr, kind == "cline") << kind;
        if (kind == "cline") {
            EXPECT_EQ(read_file(cline_skill), "---\nname: \"review\"\ndescription: \"review\"\n---\n\n# Review");
            // Dropping the guard removes the file and the directories made for it, so the content
            // has to be read before this point.
            request->file_guard.reset();
            EXPECT_FALSE(fs::exists(work() / ".cline"));
        }
        EXPECT_EQ(request->program, kind == "grok" ? fake_agent().string() : "/usr/bin/agent");
        EXPECT_EQ(request->environment.at("QUILLMARROW_SKILLS_FILE"), file) << kind;
        EXPECT_EQ(request->environment.at("TERM"), "xterm-256color");
        EXPECT_EQ(request->environment.at("COLORTERM"), "truecolor");
        EXPECT_EQ(request->environment.at("TERM_PROGRAM"), "quillmarrow");
        EXPECT_EQ(request->environment.at("PRESET"), "kept");
        EXPECT_EQ(request->has_user_input, kind == "antigravity") << kind;
    }
    // The files below come from different kinds in the loop. They can be read together because all
    // launches share one directory and a later launch leaves the files of earlier ones in place.
    EXPECT_EQ(read_file(dir / "assigned-skills.md"), prompt);
    EXPECT_EQ(read_file(dir / "AGENTS.md"), prompt);
    EXPECT_EQ(read_file(dir / "kilo-skills" / "review" / "SKILL.md"),
              "---\nname: \"review\"\ndescription: \"review\"\n---\n\n# Review");
    EXPECT_EQ(read_file(dir / "amp-settings.json"),
              "{\n  \"amp.skills.path\": \"" + (dir / "amp-skills").string() + "\"\n}");
    EXPECT_EQ(read_file(dir / "cursor-plugin" / "plugin.json"),
              "{\n  \"$schema\": \"https://cursor.com/schemas/1.0.0/plugin.schema.json\",\n  \"author\": {\n"
              "    \"name\": \"Quillmarrow\"\n  },\n  \"description\": \"Skills assigned to this Quillmarrow "
              "terminal.\",\n  \"name\": \"quillmarrow-assigned-skills\",\n  \"version\": \"1.0.0\"\n}");
    EXPECT_TRUE(fs::exists(dir / "cursor-plugin" / "skills" / "review" / "SKILL.md"));
    // Only zsh and bash get base arguments from the launch.
    for (const auto& request : resolved)
        EXPECT_EQ(request.arguments.empty(), request.kind != "bash") << request.kind;
}

TEST_F(AgentLaunch, ValuesAlreadyInTheEnvironmentAreMergedOrRefused)
{
    const auto dir = capabilities().string();
    // Entries are split at commas, trimmed and dropped when blank, so this value becomes /a and
    // /b, with the terminal's directory appended last.
    environment["COPILOT_CUSTOM_INSTRUCTIONS_DIRS"] = " /a , ,/b";
    environment["OPENCODE_CONFIG_CONTENT"] = "{not json";
    environment["KILO_CONFIG_CONTENT"] = "{not json";
    EXPECT_EQ(launch(with_skills(input("copilot")))->environment.at("COPILOT_CUSTOM_INSTRUCTIONS_DIRS"),
              "/a,/b," + dir);
    // A directory that is already listed is neither added twice nor moved to the end.
    environment["COPILOT_CUSTOM_INSTRUCTIONS_DIRS"] = dir + ",/a";
    EXPECT_EQ(launch(with_skills(input("copilot")))->environment.at("COPILOT_CUSTOM_INSTRUCTIONS_DIRS"), dir + ",/a");
    // The same unreadable text has two outcomes: for opencode it is replaced by a fresh
    // configuration, for kilo the whole launch fails.
    EXPECT_EQ(launch(with_skills(input("opencode")))->environment.at("OPENCODE_CONFIG_CONTENT"),
              R"({"skills":{"paths":[")" + dir + R"(/opencode-skills"],"urls":[]}})");
    EXPECT_EQ(launch(with_skills(input("kilo"))).error(), TERMINAL_OPERATION_FAILED);
}

TEST_F(AgentLaunch, RefusesWhatCannotBeLaunched)
{
    for (const char* kind : {"custom", "gemini", "aider", "deepseek", "nonsense"})
        EXPECT_EQ(launch(input(kind)).error(), INVALID_TERMINAL_REQUEST) << kind;
    // These kinds are turned down before any command is looked up.
    EXPECT_TRUE(resolved.empty());

    // The resolver's own error number does not reach the caller; whatever fails there is reported
    // as a failed operation, not as an invalid request.
    auto unresolved = build_agent_terminal_launch(input("claude"), [](const ProfileCommandRequest&) {
        return Result<ProfileCommand, int>(tl::unexpected(4));
    });
    EXPECT_EQ(unresolved.error(), TERMINAL_OPERATION_FAILED);

    // A prompt that would go on the command line has a limit; files do not.
    auto big = with_skills(input("codex"), {{"big", std::string(20'000, 'x')}});
    // At 20,000 characters the skill is far below the 96 KB budget, so the prompt is not shortened
    // and the refusal comes from the command line limit alone.
    for (const char* kind : {"codex", "grok", "antigravity"}) {
        big.profile.kind = big.profile.command_name = kind;
        EXPECT_EQ(launch(big).error(), INVALID_TERMINAL_REQUEST) << kind;
    }
    for (const char* kind : {"claude", "cline"}) {
        big.profile.kind = big.profile.command_name = kind;
        EXPECT_TRUE(launch(big)) << kind;
    }

    // A slug becomes a directory name, as in amp-skills/review, so its form is checked and a bad
    // one counts as the caller's mistake.
    EXPECT_EQ(launch(with_skills(input("amp"), {{"Bad_Slug", "x"}})).error(), INVALID_TERMINAL_REQUEST);
    auto bad_tools = with_tools(input("claude"));
    // A malformed tool session is reported as a failed operation, unlike the bad slug above, which
    // is an invalid request.
    bad_tools.tool_servers->session = "not-a-uuid";
    EXPECT_EQ(launch(bad_tools).error(), TERMINAL_OPERATION_FAILED);
}

TEST_F(AgentLaunch, ClineAsksForApprovalUnlessTheProfileDecidesOtherwise)
{
    EXPECT_EQ(launch(input("cline"))->arguments, (Args{"--auto-approve", "false"}));
    auto yolo = input("cline");
    yolo.profile.permission_mode = "yolo";
    EXPECT_EQ(launch(yolo)->arguments, Args{});
    // With yolo the launch adds no approval argument itself; it passes full access on to the
    // resolver, which is expected to turn it into arguments. The one used here returns them
    // unchanged, hence the empty list above.
    EXPECT_TRUE(resolved.back().full_access);
}

TEST_F(AgentLaunch, CodexOrdersResumeInstructionsInterfaceAndToolArguments)
{
    auto in = with_tools(with_skills(input("codex")));
    // Carries a saved screen and a session to resume. The session ends up in the arguments and in
    // the request, but the old screen is not replayed: initial_output stays empty.
    in.profile.context = {"old screen", SESSION, true, true};
    auto request = launch(in);
    ASSERT_TRUE(request);
    const auto& arguments = request->arguments;
    // Two arguments resume the session, two carry the instructions, four set the interface and
    // twelve describe the tool server. The tool block therefore starts at index 8, and index 9 is
    // its first value.
    ASSERT_EQ(arguments.size(), 2u + 2 + 4 + 12);
    EXPECT_EQ(Args(arguments.begin(), arguments.begin() + 3), (Args{"resume", SESSION, "-c"}));
    // The value after the equals sign is a quoted JSON string, so it is parsed to get the plain
    // text back. Skills and preview instructions share this one argument, skills first, with a
    // blank line between them.
    auto instructions = boost::json::parse(arguments[3].substr(std::string("developer_instructions=").size()));
    const std::string text(instructions.as_string());
    EXPECT_TRUE(text.starts_with(assigned_skills_prompt({{"review", "# Review"}}) +
                                 "\n\nQuillmarrow preview tools are available"));
    EXPECT_TRUE(text.ends_with("Report the actual error if a Quillmarrow browser call fails."));
    EXPECT_EQ(Args(arguments.begin() + 4, arguments.begin() + 8), (Args{"-c", TUI_SCREEN, "-c", TUI_TITLE}));
    EXPECT_EQ(arguments[9], R"(mcp_servers.quillmarrow_browser.command="/opt/qm/quillmarrow")");
    EXPECT_EQ(request->agent_session_id, SESSION);
    EXPECT_EQ(request->initial_output, "");

    Args alone;
    append_preview_instructions(alone);
    ASSERT_EQ(alone.size(), 2u);
    // 23 is the length of "developer_instructions=", the prefix cut off above by name. The 754
    // bytes are counted after unquoting.
    EXPECT_EQ(boost::json::parse(alone[1].substr(23)).as_string().size(), 754u);
}

TEST_F(AgentLaunch, ToolServersReachEachAgentTheWayItReadsThem)
{
    struct Case {
        std::string kind;
        // Arguments that must be present; each is searched for separately, so their position is
        // not checked.
        Args tail;
        // Path below the working directory of the file the launch writes there, or nullopt when
        // the agent gets its tools without such a file and the request has no guard.
        std::optional<std::string> file;
    };
    // The files of cline and pi carry the terminal id in their names; the others use one fixed
    // project path per agent.
    const Case cases[] = {
        {"cursor", {"--approve-mcps"}, ".cursor/mcp.json"},
        {"cline", {}, ".quillmarrow/cline/mcp-" + TERMINAL + ".json"},
        {"pi",
         {"--extension", (fs::canonical(work()) / ".quillmarrow/browser" / ("pi-" + TERMINAL + ".mjs")).string()},
         ".quillmarrow/browser/pi-" + TERMINAL + ".mjs"},
        {"droid", {}, ".factory/mcp.json"},
        {"grok", {}, ".grok/config.toml"},
        {"antigravity", {}, ".agents/mcp_config.json"},
        {"omp", {}, ".omp/mcp.json"},
        {"command-code", {}, ".mcp.json"},
        {"claude", {}, std::nullopt},
        {"copilot", {}, std::nullopt},
        {"goose", {}, std::nullopt},
        {"amp", {}, std::nullopt},
        {"opencode", {}, std::nullopt},
        {"kilo", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = launch(with_tools(input(c.kind)));
        ASSERT_TRUE(request) << c.kind << " " << request.error().code;
        EXPECT_EQ(request->environment.at("QUILLMARROW_BROWSER_SESSION"), TERMINAL) << c.kind;
        EXPECT_EQ(request->environment.at("QUILLMARROW_BROWSER_ROOT"), fs::canonical(work()).string());
        EXPECT_EQ(request->file_guard != nullptr, c.file.has_value()) << c.kind;
        if (c.file) {
            EXPECT_TRUE(fs::exists(work() / *c.file)) << c.kind;
            for (const auto& argument : c.tail)
                EXPECT_NE(std::find(request->arguments.begin(), request->arguments.end(), argument),
                          request->arguments.end());
            if (c.kind == "cline") {
                EXPECT_EQ(request->environment.at("CLINE_MCP_SETTINGS_PATH"),
                          (fs::canonical(work()) / *c.file).string());
            }
            // The guard must be dropped before the checks that follow, since the file is meant to
            // exist for as long as the request holds it.
            request->file_guard.reset();
            EXPECT_FALSE(fs::exists(work() / *c.file)) << c.kind;
            EXPECT_FALSE(fs::exists(work() / ".quillmarrow")) << c.kind;
        }
    }
    // A shell gets no browser variables even when tool servers are supplied.
    auto shell = launch(with_tools(input("bash")));
    ASSERT_TRUE(shell);
    EXPECT_FALSE(shell->environment.contains("QUILLMARROW_BROWSER_SESSION"));
}

TEST_F(AgentLaunch, AmpsSettingsFileCarriesTheUsersOwnSettings)
{
    TempDir home;
    // The comment and the trailing comma are not strict JSON but must be accepted. Of the two
    // settings the first is carried over, and the second is replaced by the terminal's own skills
    // path.
    write_file(home / ".config" / "amp" / "settings.json",
               "{\n  // mine\n  \"amp.notifications.enabled\": false,\n  \"amp.skills.path\": \"/old\",\n}\n");
    // HOME is set in the resolved environment, not in the test process, so this is where the
    // launch has to look for the user's settings.
    environment["HOME"] = home.path().string();
    auto request = launch(with_skills(input("amp")));
    ASSERT_TRUE(request);
    const auto dir = capabilities();
    EXPECT_EQ(read_file(dir / "amp-settings.json"),
              "{\n  \"amp.notifications.enabled\": false,\n  \"amp.skills.path\": \"" + (dir / "amp-skills").string() +
                  "\"\n}");
    EXPECT_EQ(read_file(dir / "amp-skills" / "review" / "SKILL.md"),
              "---\nname: \"review\"\ndescription: \"review\"\n---\n\n# Review");
    // Only the owner may read or write the copy, as it can hold the user's own settings. The mask
    // leaves special bits such as setgid out of the comparison.
    EXPECT_EQ(fs::status(dir / "amp-settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The user's file is only read; a file Amp could not read adds nothing.
    EXPECT_NE(read_file(home / ".config" / "amp" / "settings.json").find("// mine"), std::string::npos);
    // Valid JSON, but an array instead of an object. The launch still succeeds, and the setting
    // copied earlier is gone because the file is written anew.
    write_file(home / ".config" / "amp" / "settings.json", "[1]");
    ASSERT_TRUE(launch(with_skills(input("amp"))));
    EXPECT_EQ(read_file(dir / "amp-settings.json"),
              "{\n  \"amp.skills.path\": \"" + (dir / "amp-skills").string() + "\"\n}");
}

TEST(CapabilityDirectory, ReplacesCharactersOutsideLettersDigitsAndHyphens)
{
    // The two braces and the dot each become one underscore, while letter case, digits and the
    // hyphen are kept.
    EXPECT_EQ(terminal_capability_directory("/data", "{ab-C9.x}"), fs::path("/data/terminal-capabilities/_ab-C9_x_"));
}

}  // namespace
}  // namespace qm
