/*
 * Builds a terminal's launch request from a profile and names the terminal kinds it accepts. The
 * builder checks the kind, has the caller's resolver find the program, then edits the resolved
 * command's environment and arguments in place and finally moves them into the request. Two
 * optional caller steps run at fixed points between these edits, and a failed check or step ends
 * the build with its error. The order decides which setting wins and where arguments end up, so
 * steps should not be moved lightly.
 */
#include "terminals/profile_launch.h"

#include "agents/agent_diagnostics.h"
#include "agents/agent_facts.h"
#include "common/text.h"

#include "common/command_error.h"
#include "terminals/terminal_errors.h"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace qm {

namespace {

// The position is the index that terminal_kind_text answers to; an insertion here also shifts
// every agent kind behind it.
constexpr std::array<std::string_view, 7> SHELL_KINDS = {"powershell", "cmd",  "git-bash", "wsl",
                                                         "zsh",        "bash", "custom"};

}  // namespace

std::optional<std::string_view> terminal_kind_text(std::size_t index)
{
    if (index < SHELL_KINDS.size())
        return SHELL_KINDS[index];
    // Agent kinds follow the seven shell kinds, so index 7 gives the first entry of
    // ALL_AGENT_KINDS. The subtraction cannot wrap, because smaller indexes have already returned.
    index -= SHELL_KINDS.size();
    if (index >= ALL_AGENT_KINDS.size())
        return std::nullopt;
    return agent_kind_id(ALL_AGENT_KINDS[index]);
}

bool is_terminal_kind(std::string_view kind)
{
    return std::find(SHELL_KINDS.begin(), SHELL_KINDS.end(), kind) != SHELL_KINDS.end() ||
           agent_kind_from_id(kind).has_value();
}

Result<void, CommandError> check_agent_launch(AgentKind agent, const ProfileCommandRequest& request,
                                              const ProfileCommand& command, const std::string& working_directory,
                                              bool superuser)
{
    if (request.full_access && superuser && refuses_full_access_as_root(agent)) {
        // Only the exact value "1" counts as a sandbox, and it is looked up in the environment of
        // the launch, not in that of this process.
        auto sandbox = command.environment.find("IS_SANDBOX");
        if (sandbox == command.environment.end() || sandbox->second != "1")
            return tl::unexpected(AGENT_FULL_ACCESS_AS_ROOT);
    }
    if (!is_agent_program(agent, command.program, working_directory))
        return tl::unexpected(AGENT_PROGRAM_NOT_RECOGNISED);
    return {};
}

// The effective user id decides, so a start through sudo counts as well.
bool running_as_superuser() { return ::geteuid() == 0; }

void add_left_out_settings_note(AgentKind agent, const ProfileCommandRequest& request, std::string& initial_output)
{
    const auto& flags = agent_launch_flags(agent, request.mode);
    // An empty option means that the agent's interactive launch has no flag for the setting, so a
    // chosen value would otherwise vanish silently.
    const bool model_left_out = request.model && flags.model_option.empty();
    const bool effort_left_out = request.effort && flags.effort_option.empty();
    if (flags.left_out_note.empty() || !(model_left_out || effort_left_out))
        return;
    // Dim text, reset at the end so that the program's own output is not dimmed; the carriage
    // return brings that output back to the first column.
    initial_output += "\x1b[2m[Quillmarrow] ";
    initial_output += flags.left_out_note;
    initial_output += "\x1b[0m\r\n";
}

Result<TerminalLaunchRequest, CommandError> build_profile_launch(const ProfileLaunchInput& input,
                                                                 const ProfileCommandResolver& resolve,
                                                                 const ProfileLaunchSteps& steps)
{
    const std::string_view kind = input.kind;
    auto agent = agent_kind_from_id(kind);
    // "custom" is a valid terminal kind and passes is_terminal_kind, but it cannot be launched
    // through a profile, hence its own test.
    if (!is_terminal_kind(kind) || kind == "custom" || (agent && is_unsupported_agent(*agent)))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    ProfileCommandRequest command_request;
    command_request.command = input.command_name;
    command_request.kind = input.kind;
    if (kind == "zsh" || kind == "bash")
        command_request.arguments = {"-l", "-i"};
    command_request.model = input.model;
    command_request.effort = input.effort;
    // An absent permission mode compares unequal to "yolo", so it means no full access here and
    // gets the standard arguments further down.
    command_request.full_access = input.permission_mode == "yolo";
    auto command = resolve(command_request);
    if (!command)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    // Has to follow the resolver, since it judges the program and environment that the resolver
    // found.
    if (agent)
        TRY(check_agent_launch(*agent, command_request, *command, input.working_directory, running_as_superuser()));
    if (steps.after_resolve)
        TRY(steps.after_resolve(agent, *command));

    auto& environment = command->environment;
    // Set after the resolver and after_resolve, so these values replace whatever either of them
    // put there.
    environment["TERM"] = "xterm-256color";
    environment["COLORTERM"] = "truecolor";
    environment["TERM_PROGRAM"] = "quillmarrow";

    auto& arguments = command->arguments;
    if (agent) {
        const auto& terminal = agent_facts(*agent).terminal;
        // Standard arguments are left out with full access, and also when their first one is
        // already among the arguments, so that a profile which sets it itself does not get it
        // twice.
        if (!terminal.standard.empty() && input.permission_mode != "yolo" &&
            std::find(arguments.begin(), arguments.end(), terminal.standard.front()) == arguments.end())
            insert_at_front(arguments, fill_template(terminal.standard, {}));
        // Inserted after the standard arguments and therefore placed ahead of them.
        if (!terminal.leading.empty())
            insert_at_front(arguments, fill_template(terminal.leading, {}));
    }

    // A copy, because the input is const while before_resume may change the context; the resume
    // arguments and the request then use the changed one.
    TerminalLaunchContext context = input.context;
    if (steps.before_resume)
        TRY(steps.before_resume(agent, *command, context));
    apply_resume_arguments(kind, input.terminal_id, context, arguments);
    if (agent)
        add_left_out_settings_note(*agent, command_request, context.initial_output);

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
    request.has_user_input = context.has_user_input;
    return request;
}

}  // namespace qm
