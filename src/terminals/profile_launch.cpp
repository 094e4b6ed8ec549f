#include "terminals/profile_launch.h"

#include "common/text.h"

#include "terminals/terminal_errors.h"
#include "pty/pty.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

constexpr std::array<std::string_view, 25> TERMINAL_KINDS = {
    "powershell", "cmd",   "git-bash", "wsl",   "zsh",    "bash",  "custom",      "codex", "claude",
    "opencode",   "gemini", "copilot", "aider", "goose",  "cline", "amp",         "cursor", "droid",
    "deepseek",   "grok",   "antigravity", "omp", "command-code", "pi", "kilo"};

struct AgentProgram {
    std::string_view kind;
    std::string_view program;
};

constexpr std::array<AgentProgram, 15> AGENT_PROGRAMS = {{
    {"codex", "codex"},
    {"claude", "claude"},
    {"opencode", "opencode"},
    {"copilot", "copilot"},
    {"goose", "goose"},
    {"cline", "cline"},
    {"amp", "amp"},
    {"cursor", "cursor-agent"},
    {"droid", "droid"},
    {"grok", "grok"},
    {"antigravity", "agy"},
    {"omp", "omp"},
    {"command-code", "command-code"},
    {"pi", "pi"},
    {"kilo", "kilo"},
}};

bool is_unusable_text(std::string_view text)
{
    return text.empty() || has_nul_or_line_break(text);
}

std::map<std::string, std::string> sanitized_process_environment()
{
    auto environment = pty::process_environment();
    std::erase_if(environment, [](const auto& item) {
        return is_unusable_text(item.first) || item.second.find_first_of("\r\n") != std::string::npos;
    });
    environment.erase("CLAUDE_CODE_CHILD_SESSION");
    return environment;
}

}  // namespace

std::optional<std::string_view> terminal_kind_text(std::size_t index)
{
    if (index >= TERMINAL_KINDS.size())
        return std::nullopt;
    return TERMINAL_KINDS[index];
}

bool is_terminal_kind(std::string_view kind)
{
    return std::find(TERMINAL_KINDS.begin(), TERMINAL_KINDS.end(), kind) != TERMINAL_KINDS.end();
}

Result<ProfileCommand, int> resolve_plain_profile_command(const ProfileCommandRequest& request)
{
    if (is_unusable_text(request.command) || request.command.size() > 120 || !is_terminal_kind(request.kind))
        return tl::unexpected(0);
    // The global terminal's aliases "cursor-agent" and "agy" name their
    // agent by its program.
    auto agent = std::find_if(AGENT_PROGRAMS.begin(), AGENT_PROGRAMS.end(),
                              [&](const AgentProgram& a) { return a.kind == request.kind; });
    bool alias = agent != AGENT_PROGRAMS.end() && request.command == agent->program;
    if (request.kind != "custom" && request.command != request.kind && !alias)
        return tl::unexpected(0);
    auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (std::any_of(request.arguments.begin(), request.arguments.end(), has_nul) ||
        (request.model && has_nul(*request.model)) || (request.effort && has_nul(*request.effort)))
        return tl::unexpected(1);
    // Agent flags need the agent catalogue.
    if (request.model || request.effort || request.full_access)
        return tl::unexpected(0);
    const std::string_view kind = request.kind;
    if (kind == "powershell" || kind == "cmd" || kind == "git-bash" || kind == "wsl" || kind == "gemini" ||
        kind == "aider" || kind == "deepseek")
        return tl::unexpected(0);
    std::string program;
    if (kind == "zsh")
        program = "/bin/zsh";
    else if (kind == "bash")
        program = "/bin/bash";
    else if (kind == "custom")
        return tl::unexpected(4);
    else {
        if (agent == AGENT_PROGRAMS.end())
            return tl::unexpected(0);
        program = agent->program;
    }
    auto environment = sanitized_process_environment();
    auto path = pty::resolve_program(program, environment);
    if (!path)
        return tl::unexpected(4);
    return ProfileCommand{std::move(*path), request.arguments, std::move(environment)};
}

Result<TerminalLaunchRequest, CommandError> build_profile_launch(const ProfileLaunchInput& input,
                                                                 const ProfileCommandResolver& resolve)
{
    const std::string_view kind = input.kind;
    if (!is_terminal_kind(kind) || kind == "custom" || kind == "gemini" || kind == "aider" || kind == "deepseek")
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    ProfileCommandRequest command_request;
    command_request.command = input.command_name;
    command_request.kind = input.kind;
    if (kind == "zsh" || kind == "bash")
        command_request.arguments = {"-l", "-i"};
    command_request.model = input.model;
    command_request.effort = input.effort;
    command_request.full_access = input.permission_mode == "yolo";
    auto command = resolve(command_request);
    if (!command)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);

    auto& environment = command->environment;
    environment["TERM"] = "xterm-256color";
    environment["COLORTERM"] = "truecolor";
    environment["TERM_PROGRAM"] = "quillmarrow";

    auto& arguments = command->arguments;
    if (kind == "cline" && input.permission_mode != "yolo" &&
        std::find(arguments.begin(), arguments.end(), "--auto-approve") == arguments.end())
        insert_at_front(arguments, {"--auto-approve", "false"});
    if (kind == "codex")
        insert_at_front(arguments, {"-c", R"(tui.alternate_screen="always")", "-c",
                                    R"(tui.terminal_title=["app-name","thread-id","thread-title"])"});

    TerminalLaunchContext context = input.context;
    apply_resume_arguments(kind, input.terminal_id, context, arguments);

    TerminalLaunchRequest request;
    request.terminal_id = input.terminal_id;
    request.workspace_key = input.workspace_key;
    request.tab_id = input.tab_id;
    request.name = input.name;
    request.kind = input.kind;
    request.profile_id = input.command_name;
    request.program = std::move(command->program);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.working_directory = input.working_directory;
    request.initial_output = std::move(context.initial_output);
    request.effort = input.effort;
    request.model = input.model;
    request.permission_mode = input.permission_mode;
    request.agent_session_id = std::move(context.agent_session_id);
    request.cols = 80;
    request.rows = 30;
    request.has_user_input = context.has_user_input;
    return request;
}

}  // namespace qm
