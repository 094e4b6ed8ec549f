// Walks every agent and checks what each mode starts it with, how a terminal
// resumes it, how its models are discovered, how it gets the tool servers and
// which parser reads it, against the texts the agents' programs take. The
// launch lines come from the real builders (agent runs, thread turns,
// terminal resume), not from the record they read.
//
// The agent programs cannot run here: thread turns are built for a small
// fake program (tests/fixtures/thread_runtimes/fake-stream-agent) that
// stands in for each agent, of which only the command line is looked at;
// model discovery starts another fake (tests/fixtures/agents/catalog-agent)
// under each agent's program name, which records the arguments of each start
// and ends the conversation of a probe at the first message. A terminal's
// skills are delivered through the real terminal launch builder, with a
// resolver that names a program without starting it (Grok's fake answers the
// help its identity check asks for).

#include "agents/agent_facts.h"

#include "agent_launch/config_json.h"
#include "agent_launch/run_command_line.h"
#include "agents/catalog_fixture.h"
#include "agents/model_discovery.h"
#include "common/text.h"
#include "run_events/output_framing.h"
#include "terminals/session_resume.h"
#include "thread_runtimes/runner_launch.h"
#include "workspace_terminals/agent_launch.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

using sv = std::string_view;

// Claude's thread_yolo text spells this id out, because its first turn passes the thread's id as
// the session id; the two must change together.
constexpr const char* THREAD_ID = "6b2d3e4f-5a61-4b7c-8d9e-0f1a2b3c4d5e";
// Put in place of U in resume_with_id. It differs from the terminal's T, so a line shows which of
// the two ids was used.
constexpr const char* SESSION = "0b0c6a58-7d8e-4f01-9a2b-3c4d5e6f7a8b";
const fs::path FAKE_AGENT = fs::path(QM_TEST_FIXTURES_DIR) / "thread_runtimes" / "fake-stream-agent";

// Flattens an argument list so that it can be compared with a text in the table. The borders
// between arguments are lost: --auto and high as two arguments read the same as one argument
// --auto high. A space is added only once there is text, so empty arguments at the front leave no
// trace.
std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

std::string joined(std::span<const std::string_view> arguments) { return joined(fill_template(arguments, {})); }

// The flags one launch mode has for full access, model and effort. An empty text means that the
// agent is expected to have no such flag there.
struct Flags {
    sv full_access;
    sv model;
    // Holds the option and, where there is one, the setting behind it, as in -c
    // model_reasoning_effort for codex.
    sv effort;
};

// What is expected of one agent, as flattened text. The table fills rows by position and most
// fields are string views, so a field added or moved here can shift the texts of the rows without
// a compile error. The views point at string literals and own nothing.
struct Row {
    AgentKind kind;
    Flags terminal;
    // Differs from terminal for droid, which takes --auto high in a terminal but
    // --skip-permissions-unsafe in a run.
    Flags run;
    // Agent runs, prompt "P", session "S", folder "D": fresh and standard;
    // resumed and plan-only (full access asked for, which plan-only drops);
    // fresh with full access.
    sv run_fresh;
    // Codex, for example, must show --sandbox read-only here and nothing of its bypass flag.
    sv run_resume_plan;
    // May equal run_fresh: claude stays at acceptEdits in both, while codex loses its sandbox
    // option and turns network access on.
    sv run_full;
    // Thread turns, prompt "P": model "M", effort "E", session "S", standard;
    // then the first turn with full access. Empty: the agent runs no thread
    // turns of this kind.
    sv thread_standard;
    // Carries no session, model or effort; claude, which names its session from the start, takes
    // the thread's id instead.
    sv thread_yolo;
    // A terminal launched with "A": restored with user input and a session
    // id; restored with user input and none; a fresh one (terminal "T").
    sv resume_with_id;
    // Agents differ in the fallback: codex asks for its last session with --last, claude resumes
    // the terminal's own id T, and cline just starts with A.
    sv resume_without_id;
    // Claude, copilot, goose and grok are given T already here, so a later restore without a
    // session id can name the same session.
    sv fresh;
    // Model discovery: the probe's arguments, the listing, the listing with
    // refresh, and the kind of listing parser.
    sv probe;
    // A row fills the probe or the listing, not both. Rows such as goose and amp fill neither, and
    // no start is expected of them.
    sv listing;
    sv refresh;
    sv listing_parser;
    // Tool servers: how, and into which file.
    sv tool_servers;
    // Compared as the raw template, so {session} stays unfilled in the texts for cline and pi.
    sv tool_server_file;
    sv output_parser;
    // A fresh terminal given the skill "review": its arguments; the
    // variables the skills set; the files written for them besides the
    // prompt file. "D" is the terminal's own folder, "W" its working
    // directory, "F" the prompt file, "P" the prompt and "T" the terminal.
    sv skills;
};

// "U" stands for the session id in the resume columns.
const std::vector<Row>& rows()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // There must be one row for each agent kind. Rows with empty run texts are those of the
    // unsupported kinds: gemini, aider and deepseek.
    static const std::vector<Row> table = {
        {AgentKind::codex,
         {"--dangerously-bypass-approvals-and-sandbox", "--model", "-c model_reasoning_effort"},
         {"--dangerously-bypass-approvals-and-sandbox", "--model", "-c model_reasoning_effort"},
         "exec --sandbox workspace-write --json -c sandbox_workspace_write.network_access=false P",
         "exec --sandbox read-only resume --last --json -c sandbox_workspace_write.network_access=false P",
         "exec --json -c sandbox_workspace_write.network_access=true P",
         "",
         "",
         "resume U A",
         "resume --last A",
         "A",
         "-c features.plugins=false -c features.apps=false app-server",
         "",
         "",
         "",
         "command line",
         "",
         "codex",
         R"(-c developer_instructions="P" -c tui.alternate_screen="always" -c tui.terminal_title=["app-name","thread-id","thread-title"])"},
        {AgentKind::claude,
         {"--dangerously-skip-permissions", "--model", "--effort"},
         {"--dangerously-skip-permissions", "--model", "--effort"},
         "-p --output-format stream-json --verbose --include-partial-messages --permission-mode acceptEdits "
         "--session-id S P",
         "-p --output-format stream-json --verbose --include-partial-messages --permission-mode plan --resume S P",
         "-p --output-format stream-json --verbose --include-partial-messages --permission-mode acceptEdits "
         "--session-id S P",
         "-p --output-format stream-json --verbose --include-partial-messages --permission-mode acceptEdits "
         "--model M --effort E --resume S P",
         "-p --output-format stream-json --verbose --include-partial-messages --permission-mode bypassPermissions "
         "--dangerously-skip-permissions --session-id 6b2d3e4f-5a61-4b7c-8d9e-0f1a2b3c4d5e P",
         "A --resume U",
         "A --resume T",
         "A --session-id T",
         "-p --input-format stream-json --output-format stream-json --verbose --no-session-persistence "
         R"(--strict-mcp-config --mcp-config {"mcpServers":{}} --settings {"disableAllHooks":true})",
         "",
         "",
         "",
         "command line",
         "",
         "claude",
         "--append-system-prompt-file F --session-id T"},
        {AgentKind::opencode,
         {"--auto", "--model", ""},
         {"--auto", "--model", ""},
         "run --format json P",
         "run --format json --continue P",
         "run --format json P",
         "run --format json --thinking --session S --model M --variant E P",
         "run --format json --thinking --auto P",
         "A --session U",
         "A --continue",
         "A",
         "",
         "models",
         "models --refresh",
         "path",
         "command line",
         "",
         "opencode",
         R"(; OPENCODE_CONFIG_CONTENT={"skills":{"paths":["D/opencode-skills"],"urls":[]}}; D/opencode-skills/review/SKILL.md)"},
        {AgentKind::gemini,
         {},
         {},
         "",
         "",
         "",
         "",
         "",
         "A",
         "A",
         "A",
         "",
         "",
         "",
         "",
         "file",
         ".gemini/settings.json",
         "generic",
         "refused"},
        {AgentKind::copilot,
         {"--allow-all", "--model", ""},
         {"--allow-all", "--model", ""},
         "--output-format=json --session-id S --prompt P",
         "--output-format=json --session-id S --prompt P",
         "--output-format=json --session-id S --prompt P",
         "",
         "",
         "A --session-id U",
         "A --session-id T",
         "A --session-id T",
         "--headless --stdio --no-auto-update --disable-builtin-mcps",
         "",
         "",
         "",
         "inline",
         "",
         "generic",
         "--session-id T; COPILOT_CUSTOM_INSTRUCTIONS_DIRS=D; D/AGENTS.md"},
        {AgentKind::aider, {}, {}, "", "", "", "", "", "A", "A", "A", "", "", "", "", "", "", "generic", "refused"},
        {AgentKind::goose,
         {},
         {},
         "run --quiet --output-format stream-json --name S --text P",
         "run --quiet --output-format stream-json --name S --resume --text P",
         "run --quiet --output-format stream-json --name S --text P",
         "",
         "",
         "session --resume --history --name U A",
         "session --name T A",
         "session --name T A",
         "",
         "",
         "",
         "",
         "inline",
         "",
         "goose",
         "session --name T; GOOSE_MOIM_MESSAGE_FILE=F"},
        {AgentKind::cline,
         {"--auto-approve true", "--model", "--thinking"},
         {"--auto-approve true", "--model", "--thinking"},
         "--json --auto-approve false P",
         "--json --plan --auto-approve false P",
         "--json P",
         "",
         "",
         "A --id U",
         "A",
         "A",
         "--acp",
         "",
         "",
         "",
         "file",
         ".quillmarrow/cline/mcp-{session}.json",
         "generic",
         "--auto-approve false; W/.cline/skills/review/SKILL.md"},
        {AgentKind::amp,
         {"--dangerously-allow-all", "", ""},
         {"--dangerously-allow-all", "", ""},
         "--execute P --stream-json",
         "--execute P --stream-json",
         "--execute P --stream-json",
         "",
         "",
         "threads continue U A",
         "threads continue --last A",
         "A",
         "",
         "",
         "",
         "",
         "inline",
         "",
         "generic",
         "--settings-file D/amp-settings.json; D/amp-settings.json D/amp-skills/review/SKILL.md"},
        {AgentKind::cursor,
         {"--force", "--model", ""},
         {"--force", "--model", ""},
         "-p --output-format stream-json P",
         "-p --output-format stream-json --continue P",
         "-p --output-format stream-json P",
         "-p --output-format stream-json --stream-partial-output --model M --resume S --sandbox enabled --auto-review P",
         "-p --output-format stream-json --stream-partial-output --force P",
         "A --resume U",
         "A --continue",
         "A",
         "",
         "--list-models",
         "--list-models",
         "section",
         "file",
         ".cursor/mcp.json",
         "generic",
         "--plugin-dir D/cursor-plugin; D/cursor-plugin/plugin.json D/cursor-plugin/skills/review/SKILL.md"},
        {AgentKind::droid,
         {"--auto high", "", ""},
         {"--skip-permissions-unsafe", "--model", "--reasoning-effort"},
         "exec --output-format stream-json --auto low P",
         "exec --output-format stream-json P",
         "exec --output-format stream-json P",
         "exec --output-format stream-json --model M --reasoning-effort E --session-id S --auto low P",
         "exec --output-format stream-json --skip-permissions-unsafe P",
         "A --resume U",
         "A --resume --last",
         "A",
         "",
         "exec --help",
         "exec --help",
         "help",
         "file",
         ".factory/mcp.json",
         "generic",
         "--append-system-prompt-file F"},
        {AgentKind::deepseek, {}, {}, "", "", "", "", "", "A", "A", "A", "", "", "", "", "", "", "generic", "refused"},
        {AgentKind::grok,
         {"--always-approve", "--model", "--reasoning-effort"},
         {"--always-approve", "--model", "--reasoning-effort"},
         "--output-format streaming-json --session-id S -p P",
         "--output-format streaming-json --resume S -p P",
         "--output-format streaming-json --session-id S -p P",
         "--output-format streaming-json -p --model M --reasoning-effort E --resume S P",
         "--output-format streaming-json -p --always-approve P",
         "A --resume U",
         "A --session-id T",
         "A --session-id T",
         "",
         "models",
         "models",
         "section",
         "file",
         ".grok/config.toml",
         "generic",
         "--rules P --session-id T"},
        {AgentKind::antigravity,
         {"--dangerously-skip-permissions", "--model", "--effort"},
         {"--dangerously-skip-permissions", "--model", "--effort"},
         "--print=P --output-format stream-json --new-project",
         "--print=P --output-format stream-json --mode plan --continue",
         "--print=P --output-format stream-json --new-project",
         "--print=P --output-format stream-json --sandbox --model M --effort E --conversation S",
         "--print=P --output-format stream-json --dangerously-skip-permissions --new-project",
         "A --conversation U",
         "A --continue",
         "A --new-project",
         "",
         "models",
         "models",
         "section",
         "file",
         ".agents/mcp_config.json",
         "generic",
         "--prompt-interactive Load these Quillmarrow-assigned skills for this session. Do not take project "
         "actions yet.\n\nP --new-project; counts as input"},
        {AgentKind::omp,
         {"--auto-approve", "--model", "--thinking"},
         {"--auto-approve", "--model", "--thinking"},
         "--print --mode json --session-dir D P",
         "--print --mode json --session-dir D --continue P",
         "--print --mode json --session-dir D P",
         "--print --mode json --model M --thinking E --resume S P",
         "--print --mode json P",
         "A --resume U",
         "A --continue",
         "A",
         "",
         "models --json",
         "models refresh --json",
         "json",
         "file",
         ".omp/mcp.json",
         "generic",
         "--append-system-prompt F"},
        {AgentKind::command_code,
         {"--yolo", "--model", "--effort"},
         {"--yolo", "--model", "--effort"},
         "--print --output-format json --skip-onboarding P",
         "--print --output-format json --skip-onboarding --continue P",
         "--print --output-format json --skip-onboarding P",
         "--print --output-format json --skip-onboarding --model M --effort E --session S P",
         "--print --output-format json --skip-onboarding --yolo P",
         "A --session U",
         "A --continue",
         "A",
         "",
         "--list-models",
         "--list-models",
         "section",
         "file",
         ".mcp.json",
         "generic",
         "--skill D/assigned-skills; D/assigned-skills/review/SKILL.md"},
        {AgentKind::pi,
         {"", "--model", "--thinking"},
         {"", "--model", "--thinking"},
         "--print --mode json --session-dir D P",
         "--print --mode json --session-dir D --continue P",
         "--print --mode json --session-dir D P",
         "--print --mode json --model M --thinking E --session S P",
         "--print --mode json P",
         "A --session U",
         "A --continue",
         "A",
         "",
         "--list-models",
         "--list-models",
         "section",
         "file",
         ".quillmarrow/browser/pi-{session}.mjs",
         "generic",
         "--skill D/assigned-skills; D/assigned-skills/review/SKILL.md"},
        {AgentKind::kilo,
         {"--auto", "--model", ""},
         {"--auto", "--model", ""},
         "run --format json P",
         "run --format json --continue P",
         "run --format json P",
         "run --format json --model M --session S P",
         "run --format json --auto P",
         "A --session U",
         "A --continue",
         "A",
         "",
         "models",
         "models --refresh",
         "path",
         "command line",
         "",
         "generic",
         R"(; KILO_CONFIG_CONTENT={"skills":{"paths":["D/kilo-skills"],"urls":[]}}; D/kilo-skills/review/SKILL.md)"},
    };
    return table;
}

// Puts the recorded flags in the form full access|model|effort. The bars keep empty parts in view:
// pi gives |--model|--thinking, and an agent without flags gives two bars. The setting follows its
// option after a space only if there is one.
std::string flags_text(const AgentLaunchFlags& flags)
{
    return joined(flags.full_access) + "|" + std::string(flags.model_option) + "|" + std::string(flags.effort_option) +
           (flags.effort_setting.empty() ? "" : " ") + std::string(flags.effort_setting);
}

// Has to build the same layout as flags_text, since only the two texts are compared.
std::string expected_flags(const Flags& flags)
{
    return std::string(flags.full_access) + "|" + std::string(flags.model) + "|" + std::string(flags.effort);
}

std::string with_session(sv text)
{
    std::string out(text);
    // Only a U standing alone between spaces or the ends of the text is a placeholder. In resume U
    // A the middle word becomes the session id, while a capital U within a longer word would stay.
    for (auto at = out.find('U'); at != std::string::npos; at = out.find('U', at + 1))
        if ((at == 0 || out[at - 1] == ' ') && (at + 1 == out.size() || out[at + 1] == ' '))
            out.replace(at, 1, SESSION);
    return out;
}

// Builds the line a terminal gets from the user's own argument A. The resume arguments are applied
// to the list in place and may go before A, as in codex's resume U A, or after it, as in claude's
// A --resume U.
std::string resumed(AgentKind kind, std::optional<std::string> session, bool restored)
{
    TerminalLaunchContext context;
    context.agent_session_id = std::move(session);
    context.restored = restored;
    // Restored terminals count as used and fresh ones as unused, the only two pairings the columns
    // describe.
    context.has_user_input = restored;
    std::vector<std::string> arguments{"A"};
    apply_resume_arguments(agent_kind_id(kind), "T", context, arguments);
    return joined(arguments);
}

// Swaps each occurrence in one pass and goes on after the inserted text, so a replacement that
// contains the searched text is not replaced again: a/a with a changed to aa gives aa/aa. An empty
// search text leaves the input as it is, since find would otherwise match it at every position.
std::string replaced(std::string text, const std::string& from, std::string_view to)
{
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The files below `root` (relative, sorted), each led by `mark`.
std::string files_below(const fs::path& root, std::string_view mark, const fs::path& except)
{
    std::vector<std::string> files;
    std::error_code error;
    // With the error code in use, a missing folder ends the loop at once instead of throwing, and
    // the result is an empty text.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && it->path() != except)
            files.push_back(std::string(mark) + "/" + it->path().lexically_relative(root).string());
    // Directory order is unspecified; sorting makes the text repeatable.
    std::sort(files.begin(), files.end());
    return joined(files);
}

// Launches the same terminal without and with a skill and describes the second launch: its
// arguments, the variables that differ from the first, the files found and whether it counts as
// having input, in that order. Ids, paths and the prompt are shortened to letters at the end, so
// the text does not depend on the temporary folder.
std::string terminal_with_skills(AgentKind kind, const fs::path& data)
{
    const std::string terminal = "7d4f3c2a-1b0e-4f9d-8c7b-6a5e4d3c2b1a";
    const auto work = data / "work";
    fs::create_directories(work);
    AgentLaunchInput input;
    input.profile.terminal_id = terminal;
    input.profile.workspace_key = "ws-1";
    input.profile.tab_id = "0a1b2c3d-0000-4000-8000-000000000001";
    input.profile.name = "Agent";
    input.profile.kind = input.profile.command_name = std::string(agent_kind_id(kind));
    input.profile.working_directory = work.string();
    input.data_directory = data;
    const std::map<std::string, std::string> environment{{"TERM", "dumb"}};
    auto launch = [&](const AgentLaunchInput& in) {
        return build_agent_terminal_launch(in, [&](const ProfileCommandRequest& request) {
            auto program = request.kind == "grok" ? (fs::path(QM_TEST_FIXTURES_DIR) / "agents" / "fake-agent").string()
                                                  : std::string("/usr/bin/agent");
            // Hands the requested arguments back unchanged with a fixed environment, so whatever
            // else turns up in the launch was put there by the builder.
            return Result<ProfileCommand, int>(ProfileCommand{program, request.arguments, environment});
        });
    };
    // Has to run before the skills are set on the same input, as it is the baseline for the
    // variables.
    auto plain = launch(input);
    input.skills = {{"review", "# Review"}};
    input.skills_prompt = assigned_skills_prompt(input.skills);
    auto request = launch(input);
    // The rows of the unsupported agents expect this text.
    if (!request || !plain)
        return "refused";
    const auto folder = terminal_capability_directory(data, terminal);
    const auto file = folder / "assigned-skills.md";
    std::string text = joined(request->arguments);
    // A variable the plain launch lacks reads as empty there, so it is listed as soon as it has a
    // value. The skills file variable is left out and the rows do not mention it. The leading
    // separator is why opencode's text begins with a semicolon: it gets no arguments at all.
    for (const auto& [name, value] : request->environment)
        if (name != "QUILLMARROW_SKILLS_FILE" && plain->environment[name] != value)
            text += "; " + name + "=" + value;
    // Joining leaves a trailing space when only the first list has files, hence the trim.
    auto files = joined(std::vector<std::string>{files_below(folder, "D", file), files_below(work, "W", {})});
    if (!trim(files).empty())
        text += "; " + std::string(trim(files));
    // Only antigravity's row expects this; its skills prompt is passed with --prompt-interactive.
    if (request->has_user_input)
        text += "; counts as input";
    // The order matters from here. The prompt file lies inside the folder, so it must become F
    // before the folder becomes D, or the text would read D/assigned-skills.md.
    text = replaced(text, file.string(), "F");
    text = replaced(text, folder.string(), "D");
    text = replaced(text, work.string(), "W");
    // Codex gets the prompt as a quoted configuration string, where escaping can make it differ
    // from the raw prompt; that form is looked for first and keeps its quotes.
    text = replaced(text, quote_config_string(*input.skills_prompt), "\"P\"");
    text = replaced(text, *input.skills_prompt, "P");
    // Comes last because the folder is derived from this id: shortening it sooner could leave
    // paths that no longer match.
    return replaced(text, terminal, "T");
}

// Builds the command line of one thread turn. The standard form continues session S with a model
// and an effort; the other is a first turn with full access and leaves all three unset.
std::string thread_turn(AgentKind kind, const fs::path& data, bool standard)
{
    ThreadTurnLaunch launch;
    launch.agent = kind;
    launch.program = FAKE_AGENT.string();
    launch.thread_id = THREAD_ID;
    launch.worktree = data.string();
    launch.data_directory = data;
    launch.prompt = "P";
    if (standard) {
        launch.model = "M";
        launch.effort = "E";
        launch.session_id = "S";
    } else {
        launch.permission_mode = ThreadPermissionMode::yolo;
    }
    auto command = build_thread_turn_command(launch);
    // A refusal is returned as text, so the failed comparison shows its reason.
    return command ? joined(command->arguments) : "refused: " + command.error();
}

std::string parser_name(ModelListingParser parser)
{
    switch (parser) {
    case ModelListingParser::none: return "";
    case ModelListingParser::path_lines: return "path";
    case ModelListingParser::json_lines: return "json";
    case ModelListingParser::help_section: return "help";
    // Covers the remaining parsers, which the table groups under one name.
    default: return "section";
    }
}

std::string route_name(ToolServerRoute route)
{
    switch (route) {
    case ToolServerRoute::none: return "";
    case ToolServerRoute::command_line_configuration: return "command line";
    case ToolServerRoute::inline_arguments: return "inline";
    case ToolServerRoute::project_file: return "file";
    }
    // No row holds this text, so a value outside the cases fails the comparison. Without a default
    // label, compilers can warn when an enumerator is missing above.
    return "?";
}

std::string output_parser_name(AgentOutputParser parser)
{
    switch (parser) {
    case AgentOutputParser::claude: return "claude";
    case AgentOutputParser::codex: return "codex";
    case AgentOutputParser::opencode: return "opencode";
    case AgentOutputParser::goose: return "goose";
    case AgentOutputParser::generic: return "generic";
    }
    return "?";
}

// Takes each row through launch flags, runs, thread turns, resume, discovery, tool servers and
// skills. Launch lines are built and compared as text; for discovery the fake really starts, and
// its recorded arguments are read back.
TEST(AgentFacts, EveryAgentIsStartedResumedDiscoveredAndConfiguredAsItsProgramExpects)
{
    // Makes a new agent kind fail until it has a row.
    ASSERT_EQ(rows().size(), ALL_AGENT_KINDS.size());
    TempDir temp;
    FakeAgents agents;
    for (const auto& row : rows()) {
        const auto id = std::string(agent_kind_id(row.kind));
        SCOPED_TRACE(id);
        EXPECT_EQ(flags_text(agent_launch_flags(row.kind, AgentLaunchMode::interactive)), expected_flags(row.terminal));
        EXPECT_EQ(flags_text(agent_launch_flags(row.kind, AgentLaunchMode::non_interactive)), expected_flags(row.run));

        auto run_line = [&](bool resume, bool plan, bool full) {
            return joined(build_agent_cli_arguments(row.kind, "P", "D", "S", resume, plan, full));
        };
        EXPECT_EQ(run_line(false, false, false), row.run_fresh);
        EXPECT_EQ(run_line(true, true, true), row.run_resume_plan);
        EXPECT_EQ(run_line(false, false, true), row.run_full);
        // Ties the table to the code: an empty run text is allowed for unsupported agents and for
        // no others.
        EXPECT_EQ(is_unsupported_agent(row.kind), row.run_fresh.empty());

        if (!row.thread_standard.empty()) {
            fs::path data = temp / id;
            fs::create_directories(data);
            EXPECT_EQ(thread_turn(row.kind, data, true), row.thread_standard);
            EXPECT_EQ(thread_turn(row.kind, data, false), row.thread_yolo);
        }

        // The only column that contains U; the other two hold T as the terminal id itself.
        EXPECT_EQ(resumed(row.kind, SESSION, true), with_session(row.resume_with_id));
        EXPECT_EQ(resumed(row.kind, std::nullopt, true), row.resume_without_id);
        EXPECT_EQ(resumed(row.kind, std::nullopt, false), row.fresh);

        // Discovery once as it is, once refreshed.
        const auto program = std::string(agent_cli_adapter(row.kind).executable);
        // Unsupported agents have no program to install, and their starts are taken as empty
        // below.
        if (!program.empty()) {
            auto executable = agents.install(program).string();
            // Ends a probe at its first message. Only the starts are of interest, so the discovery
            // results are dropped.
            agents.answer(program + ".reply.1", "exit 0");
            for (bool refresh : {false, true})
                (void)discover_agent_models(row.kind, executable, agents.root(), refresh, "now",
                                            std::chrono::seconds(30));
        }
        // One line per call is expected, so the refreshing call has to start the program again:
        // opencode gives models, then models --refresh. A probe that gets no answer must not lead
        // to a further start either.
        std::string starts;
        if (!row.probe.empty())
            starts = std::string(row.probe) + "\n" + std::string(row.probe) + "\n";
        else if (!row.listing.empty())
            starts = std::string(row.listing) + "\n" + std::string(row.refresh) + "\n";
        EXPECT_EQ(program.empty() ? "" : agents.starts(program), starts);
        const auto& discovery = agent_facts(row.kind).discovery;
        EXPECT_EQ(discovery.content_length_framing, row.kind == AgentKind::copilot);
        EXPECT_EQ(parser_name(discovery.parser), row.listing_parser);

        const auto& tool_servers = agent_facts(row.kind).tool_servers;
        EXPECT_EQ(route_name(tool_servers.route), row.tool_servers);
        EXPECT_EQ(tool_servers.file, row.tool_server_file);
        EXPECT_EQ(output_parser_name(provider_parser_for(row.kind)), row.output_parser);
        // A data folder per agent keeps another agent's skill files out of the list.
        EXPECT_EQ(terminal_with_skills(row.kind, temp / ("skills-" + id)), row.skills);
    }
}

TEST(AgentFacts, TemplatesFillTheirPlaceholdersOnceAndNeverInsideAValue)
{
    // The values themselves look like placeholders. The last element becomes pi-{dir}.mjs, and a
    // second pass over the results would turn it into pi-/d.mjs.
    constexpr std::array<sv, 5> pattern = {"--print={prompt}", "{session}", "{dir}", "{prompt}", "pi-{session}.mjs"};
    EXPECT_EQ(fill_template(pattern, {.prompt = "{session} {prompt}", .session = "{dir}", .directory = "/d"}),
              (std::vector<std::string>{"--print={session} {prompt}", "{dir}", "/d", "{session} {prompt}",
                                        "pi-{dir}.mjs"}));
    // Text that only looks like the start of a placeholder stays.
    constexpr std::array<sv, 1> plain = {"{\"mcpServers\":{}}"};
    // Claude's probe passes exactly this text as an argument, so braces around anything but a
    // known name must survive.
    EXPECT_EQ(fill_template(plain, {.prompt = "P"}), (std::vector<std::string>{"{\"mcpServers\":{}}"}));
}

}  // namespace
}  // namespace qm::testing
