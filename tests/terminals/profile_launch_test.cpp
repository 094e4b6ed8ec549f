/*
 * Checks how a terminal profile becomes a program with arguments, environment and session id.
 * build_profile_launch refuses some kinds outright, hands a request to the resolver it is given,
 * and then adds agent options and session arguments to the result. Most launch tests pass a
 * resolver that records its requests, which lets them tell what was settled before resolving from
 * what was added after. The resume arguments, the check of the agent program and the real command
 * resolver are also tested on their own.
 */
#include "common/command_error.h"
#include "terminals/profile_launch.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "terminals/terminal_errors.h"

#include <cstdlib>
#include <filesystem>

namespace qm {
namespace {

const std::string TERMINAL = "7d4f3c2a-1b0e-4f9d-8c7b-6a5e4d3c2b1a";
const std::string SESSION = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";

using Args = std::vector<std::string>;

TEST(ResumeArguments, PerAgentRows)
{
    // One call of apply_resume_arguments: the arguments before and after, the session id left in
    // the context, and whether the earlier screen text is still there.
    struct Case {
        std::string kind;
        TerminalLaunchContext context;
        Args before;
        Args after;
        std::optional<std::string> session;
        bool keeps_screen;
    };
    // The contexts differ mainly in the session id: none, a UUID, the two special ids for "latest"
    // and "fresh", and a text that is no UUID.
    TerminalLaunchContext fresh{"old screen", std::nullopt, false, false};
    TerminalLaunchContext resumed{"old screen", SESSION, true, true};
    TerminalLaunchContext latest{"old screen", std::string(LATEST_SESSION_ID), true, true};
    TerminalLaunchContext pseudo_fresh{"old screen", std::string(FRESH_SESSION_ID), false, false};
    TerminalLaunchContext not_uuid{"old screen", "abc", true, true};
    // A fresh claude, goose or grok gets the terminal's own id as its session id, so that id is
    // known from the start. A resumed one names the recorded session instead. Subcommands such as
    // "resume" go ahead of arguments already present: codex turns "-c x" into "resume --last -c
    // x". For codex, the "fresh" id and the non-UUID "abc" add nothing and are cleared from the
    // context.
    const Case cases[] = {
        {"claude", fresh, {}, {"--session-id", TERMINAL}, TERMINAL, false},
        {"claude", resumed, {}, {"--resume", SESSION}, SESSION, false},
        {"codex", latest, {"-c", "x"}, {"resume", "--last", "-c", "x"}, std::string(LATEST_SESSION_ID), false},
        {"codex", resumed, {}, {"resume", SESSION}, SESSION, false},
        {"codex", pseudo_fresh, {}, {}, std::nullopt, false},
        {"codex", not_uuid, {}, {}, std::nullopt, false},
        {"opencode", latest, {}, {"--continue"}, std::string(LATEST_SESSION_ID), false},
        {"goose", resumed, {"x"}, {"session", "--resume", "--history", "--name", SESSION, "x"}, SESSION, false},
        {"goose", fresh, {}, {"session", "--name", TERMINAL}, TERMINAL, false},
        {"grok", fresh, {}, {"--session-id", TERMINAL}, TERMINAL, false},
        {"antigravity", fresh, {}, {"--new-project"}, std::nullopt, false},
        {"antigravity", fresh, {"--project=/some/dir"}, {"--project=/some/dir"}, std::nullopt, false},
        {"amp", resumed, {}, {"threads", "continue", SESSION}, SESSION, false},
        // Without an id both would open a picker.
        {"amp", latest, {"x"}, {"threads", "continue", "--last", "x"}, std::string(LATEST_SESSION_ID), false},
        {"droid", latest, {}, {"--resume", "--last"}, std::string(LATEST_SESSION_ID), false},
        {"droid", resumed, {}, {"--resume", SESSION}, SESSION, false},
        {"kilo", fresh, {}, {}, std::nullopt, true},
        {"bash", fresh, {"-l"}, {"-l"}, std::nullopt, true},
        {"cmd", fresh, {"/d", "/s", "/c", "run", "more"}, {"/d", "/s", "/c", "run", "more"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The call changes both the context and the arguments in place, so each row works on
        // copies.
        auto context = c.context;
        auto arguments = c.before;
        apply_resume_arguments(c.kind, TERMINAL, context, arguments);
        EXPECT_EQ(arguments, c.after) << c.kind;
        EXPECT_EQ(context.agent_session_id, c.session) << c.kind;
        EXPECT_EQ(!context.initial_output.empty(), c.keeps_screen) << c.kind;
    }
    // With cmd's switches the front is not index 0: what follows /c is the command to run, so
    // "first" lands behind "run", as its first argument.
    Args switches{"/d", "/s", "/c", "run", "more"};
    insert_at_front(switches, {"first"});
    EXPECT_EQ(switches, (Args{"/d", "/s", "/c", "run", "first", "more"}));
}

TEST(ResumeArguments, FailureOutput)
{
    EXPECT_TRUE(is_resume_failure_output("Error: No Conversation Found with session ID abc"));
    EXPECT_TRUE(is_resume_failure_output("thread 1234 not found"));
    EXPECT_TRUE(is_resume_failure_output("Session ID abc already exists"));
    // What Claude Code, OpenCode and Kilo Code, and Pi write.
    EXPECT_TRUE(is_resume_failure_output("Error: Session ID 7d4f3c2a-1b0e-4f9d-8c7b-6a5e4d3c2b1a is already in use."));
    EXPECT_TRUE(is_resume_failure_output("Error: Invalid session ID: ses_123"));
    EXPECT_TRUE(is_resume_failure_output("No session found matching 'abc'"));
    EXPECT_TRUE(is_resume_failure_output("Error: No sessions found in current directory. Use --resume <sessionId>"));
    // "Already in use" and "not found" are common in ordinary output, so on their own they must
    // not count as a failed resume; the accepted lines also speak of a session, thread or
    // conversation.
    EXPECT_FALSE(is_resume_failure_output("port 8080 is already in use"));
    EXPECT_FALSE(is_resume_failure_output("file not found: main.rs"));
    EXPECT_FALSE(is_resume_failure_output("all good"));
    EXPECT_EQ(resumable_agent_name("claude"), "claude");
    EXPECT_FALSE(resumable_agent_name("bash"));
}

// Builds the smallest input the tests need, with the kind doubling as the command name. Model,
// effort and permission mode are not set here; a test that needs them sets them on the result.
ProfileLaunchInput input_for(std::string kind)
{
    ProfileLaunchInput input;
    input.terminal_id = TERMINAL;
    input.workspace_key = "global-terminal";
    input.tab_id = SESSION;
    input.name = "Terminal";
    input.kind = kind;
    input.command_name = kind;
    input.working_directory = "/";
    return input;
}

// Makes a resolver that finds /bin/cat for every request and returns the request's arguments
// unchanged, so any difference in the final launch was added after resolving. It keeps only the
// pointer, so the vector must outlive the resolver.
ProfileCommandResolver fixed_program(std::vector<ProfileCommandRequest>* seen)
{
    return [seen](const ProfileCommandRequest& request) -> Result<ProfileCommand, int> {
        seen->push_back(request);
        return ProfileCommand{"/bin/cat", request.arguments, {{"NO_COLOR", "1"}}};
    };
}

TEST(ProfileLaunch, ShellsAndAgentDefaults)
{
    std::vector<ProfileCommandRequest> seen;
    auto bash = build_profile_launch(input_for("bash"), fixed_program(&seen));
    ASSERT_TRUE(bash);
    // The shell's default arguments are already in the request, so the resolver sees them.
    EXPECT_EQ(seen.back().arguments, (Args{"-l", "-i"}));
    EXPECT_EQ(bash->arguments, (Args{"-l", "-i"}));
    EXPECT_EQ(bash->environment.at("TERM"), "xterm-256color");
    EXPECT_EQ(bash->environment.at("COLORTERM"), "truecolor");
    EXPECT_EQ(bash->environment.at("TERM_PROGRAM"), "quillmarrow");
    EXPECT_EQ(bash->program, "/bin/cat");
    EXPECT_EQ(bash->profile_id, "bash");
    EXPECT_EQ(bash->cols, 80);
    EXPECT_EQ(bash->rows, 30);

    auto codex = build_profile_launch(input_for("codex"), fixed_program(&seen));
    ASSERT_TRUE(codex);
    // For codex the request is empty and the -c options appear only in the launch, so they are
    // added after the resolver has answered. The title option asks for the app name, thread id and
    // thread title, the order of the "codex | id | name" titles that the title tracker reads.
    EXPECT_TRUE(seen.back().arguments.empty());
    EXPECT_EQ(codex->arguments, (Args{"-c", R"(tui.alternate_screen="always")", "-c",
                                      R"(tui.terminal_title=["app-name","thread-id","thread-title"])"}));

    auto cline = build_profile_launch(input_for("cline"), fixed_program(&seen));
    ASSERT_TRUE(cline);
    EXPECT_EQ(cline->arguments, (Args{"--auto-approve", "false"}));
    auto yolo_input = input_for("cline");
    // The yolo mode reaches the resolver as full_access, and the option that turns automatic
    // approval off is then left out.
    yolo_input.permission_mode = "yolo";
    auto yolo = build_profile_launch(yolo_input, fixed_program(&seen));
    ASSERT_TRUE(yolo);
    EXPECT_TRUE(seen.back().full_access);
    EXPECT_TRUE(yolo->arguments.empty());

    auto claude = build_profile_launch(input_for("claude"), fixed_program(&seen));
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->arguments, (Args{"--session-id", TERMINAL}));
    EXPECT_EQ(claude->agent_session_id, TERMINAL);
}

TEST(ProfileLaunch, RefusalsAndResolverFailures)
{
    std::vector<ProfileCommandRequest> seen;
    for (auto kind : {"custom", "gemini", "aider", "deepseek", "no-such-kind"}) {
        auto refused = build_profile_launch(input_for(kind), fixed_program(&seen));
        ASSERT_FALSE(refused) << kind;
        EXPECT_EQ(refused.error(), INVALID_TERMINAL_REQUEST);
    }
    // The recorded requests show that the refusal comes before the resolver is called.
    EXPECT_TRUE(seen.empty()) << "refused before any other work";
    auto unresolved = build_profile_launch(input_for("bash"),
                                           [](const ProfileCommandRequest&) -> Result<ProfileCommand, int> {
                                               // The resolver's own error number does not reach the
                                               // caller; it is replaced by the general terminal
                                               // error.
                                               return tl::unexpected(4);
                                           });
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), TERMINAL_OPERATION_FAILED);
}

TEST(ProfileLaunch, DroidLeavesOutWhatItsInteractiveCommandCannotTake)
{
    std::vector<ProfileCommandRequest> seen;
    auto input = input_for("droid");
    input.model = "m";
    input.effort = "high";
    input.permission_mode = "yolo";
    // This resolver records the request and then runs the real resolve_profile_command with
    // /bin/cat as the droid program, so the arguments checked below are those made for droid.
    auto droid = build_profile_launch(input, [&seen](const ProfileCommandRequest& request) {
        seen.push_back(request);
        return resolve_profile_command(request, {{}, "/bin/cat", {}}, {{AgentKind::droid, std::nullopt, false}}, {});
    });
    ASSERT_TRUE(droid);
    EXPECT_EQ(seen.back().mode, AgentLaunchMode::interactive);
    // The "high" here is the level of --auto that goes with full access, not the effort set above.
    // Model and effort are dropped, and the initial output tells the user so.
    EXPECT_EQ(droid->arguments, (Args{"--auto", "high"}));
    EXPECT_NE(droid->initial_output.find("Droid's interactive mode has no model or reasoning-effort option"),
              std::string::npos);

    // With neither option asked for there is nothing to report, so the notice must be gone
    // although full access is still on.
    input.model.reset();
    input.effort.reset();
    auto plain = build_profile_launch(input, fixed_program(&seen));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->initial_output.empty());
}

TEST(ProfileLaunch, RefusesWhatTheAgentProgramWouldRefuse)
{
    ProfileCommandRequest yolo;
    yolo.kind = "claude";
    yolo.full_access = true;
    ProfileCommand command{"/bin/cat", {}, {}};
    // Claude Code refuses full access to the superuser, unless it is told
    // that it runs in a sandbox.
    EXPECT_EQ(check_agent_launch(AgentKind::claude, yolo, command, "/", true).error(), AGENT_FULL_ACCESS_AS_ROOT);
    EXPECT_TRUE(check_agent_launch(AgentKind::claude, yolo, command, "/", false));
    EXPECT_TRUE(check_agent_launch(AgentKind::codex, yolo, command, "/", true));
    command.environment["IS_SANDBOX"] = "1";
    EXPECT_TRUE(check_agent_launch(AgentKind::claude, yolo, command, "/", true));
    yolo.full_access = false;
    // A new command is passed because the earlier one now carries IS_SANDBOX, which would let the
    // launch through by itself and hide the effect of full_access.
    EXPECT_TRUE(check_agent_launch(AgentKind::claude, yolo, {"/bin/cat", {}, {}}, "/", true));

    // Another program named grok is not started as Grok Build.
    qm::testing::TempDir temp;
    // Writes a shell script that prints the given help text whatever its arguments are. The text
    // sits inside single quotes in the script, so it must not contain one. Without the execute
    // permission the script could not be started.
    auto write_program = [&](const std::string& name, const std::string& help) {
        auto path = temp.path() / name;
        qm::testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' '" + help + "'\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return ProfileCommand{path.string(), {}, {}};
    };
    ProfileCommandRequest grok;
    grok.kind = "grok";
    // Both help texts begin with "Usage: grok" and offer -p, so the name and that option cannot
    // tell them apart; only the second lists --session-id and --rules.
    auto other = write_program("other-grok", "Usage: grok [options] [message...] -p, --prompt <prompt>");
    EXPECT_EQ(check_agent_launch(AgentKind::grok, grok, other, temp.path().string(), false).error(),
              AGENT_PROGRAM_NOT_RECOGNISED);
    auto own = write_program("grok", "Usage: grok --session-id <id> --rules <text> -p <prompt>");
    EXPECT_TRUE(check_agent_launch(AgentKind::grok, grok, own, temp.path().string(), false));
    // A program that cannot be started gives the same error as one with the wrong help text.
    EXPECT_EQ(check_agent_launch(AgentKind::grok, grok, {"/no/such/grok", {}, {}}, "/", false).error(),
              AGENT_PROGRAM_NOT_RECOGNISED);
}

TEST(TerminalProfileCommand, FindsShellsAndRefusesTheRest)
{
    ::setenv("CLAUDE_CODE_CHILD_SESSION", "1", 1);
    auto bash = resolve_terminal_profile_command({"bash", "bash", {"-l", "-i"}, {}, {}, false});
    ASSERT_TRUE(bash);
    EXPECT_EQ(bash->program, "/bin/bash");
    EXPECT_EQ(bash->arguments, (Args{"-l", "-i"}));
    // The variable was set in this process just before, so its absence shows that the resolver
    // removes it, while PATH still comes through.
    EXPECT_FALSE(bash->environment.contains("CLAUDE_CODE_CHILD_SESSION"));
    EXPECT_TRUE(bash->environment.contains("PATH"));
    ::unsetenv("CLAUDE_CODE_CHILD_SESSION");

    struct Case {
        ProfileCommandRequest request;
        int code;
    };
    // "Bash" fails where "bash" is found, so case matters. The string with a NUL is built with its
    // length, since a plain literal would end at "a" and lose the byte being tested. The
    // 121-character name gives 0 where "custom" gives 4.
    const Case cases[] = {
        {{"Bash", "bash", {}, {}, {}, false}, 0},
        {{"powershell", "powershell", {}, {}, {}, false}, 0},
        {{"custom", "custom", {}, {}, {}, false}, 4},
        {{"bash", "bash", {std::string("a\0b", 3)}, {}, {}, false}, 1},
        {{"goose", "goose", {}, std::string("model"), {}, false}, 0},
        {{std::string(121, 'c'), "custom", {}, {}, {}, false}, 0},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_terminal_profile_command(c.request);
        ASSERT_FALSE(resolved) << c.request.command;
        EXPECT_EQ(resolved.error(), c.code) << c.request.command;
    }
}

}  // namespace
}  // namespace qm
