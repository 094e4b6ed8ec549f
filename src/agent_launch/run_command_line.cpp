/*
 * Turns the settings of an agent run into a program, its arguments and its environment, and
 * refuses input that breaks a limit instead of repairing it. build_agent_run_command checks the
 * input, resolves the program and then edits a single AgentCliCommand step by step: tool servers,
 * output files, the shielding of the prompt, the final checks. Those steps find the prompt by its
 * exact text, so the shielding, which may join it to its option, has to follow them.
 * isolate_opencode_run changes a built command, and agent_run_terminal_request consumes one, so
 * isolation has to come before the request.
 */
#include "agent_launch/run_command_line.h"

#include "agent_launch/config_json.h"
#include "agent_launch/mcp_cli_config.h"
#include "agents/agent_diagnostics.h"
#include "agents/agent_facts.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/uuid.h"
#include "terminals/unicode_text.h"

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qm {

namespace fs = std::filesystem;

namespace {

using Failure = AgentRunCommandFailure;

constexpr std::size_t MAX_EFFORT = 32;
constexpr std::size_t MAX_MODEL = 400;
constexpr std::size_t MAX_PROVIDER = 120;
constexpr std::size_t MAX_SESSION_ID = 256;
// Shared by the file size check, the bounded read and is_json_object_text, so a credentials file
// that passes the first is not refused by the last for its length.
constexpr std::size_t MAX_AUTH_CONTENT = 32'768;

// Arguments and environment entries reach a program as C strings, where an embedded NUL would cut
// the text short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Written as ranges because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for an empty text, so callers test for emptiness themselves.
bool only_chars(std::string_view text, std::string_view extra)
{
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

bool is_valid_prompt(std::string_view prompt)
{
    // Trimming serves the minimum length alone: "  ab " counts as 2 bytes and is refused, while an
    // accepted prompt keeps its outer white space. The upper limit applies to the untrimmed bytes.
    return prompt.size() <= MAX_AGENT_PROMPT_BYTES && trim(prompt).size() >= 3 && !has_nul(prompt);
}

bool is_valid_effort(const std::optional<std::string>& effort)
{
    // An absent value means no choice was made and passes; a present but empty one is refused. The
    // model and provider checks follow the same rule.
    return !effort || (!effort->empty() && effort->size() <= MAX_EFFORT && only_chars(*effort, "_-"));
}

bool is_valid_model(const std::optional<std::string>& model)
{
    // Looser than the effort and provider checks, as a model name may hold "/" and other
    // punctuation; white space and NUL are what it must not contain.
    return !model ||
           (!model->empty() && model->size() <= MAX_MODEL && !has_nul(*model) && !contains_white_space(*model));
}

bool is_valid_provider(const std::optional<std::string>& provider)
{
    return !provider || (!provider->empty() && provider->size() <= MAX_PROVIDER && only_chars(*provider, "._-"));
}

bool is_valid_session_id(std::string_view id)
{
    return !id.empty() && id.size() <= MAX_SESSION_ID && only_chars(id, "._:-");
}

// The option that carries the prompt as its value, for agents that take it
// that way.
std::optional<std::string_view> prompt_option(AgentKind agent)
{
    const auto& run = agent_facts(agent).run;
    // A print_joined agent has a prompt_option too, but there the option and the prompt already
    // share one argument, so no separate option stands before the prompt.
    if (run.prompt != PromptPlacement::option_value)
        return std::nullopt;
    return run.prompt_option;
}

// A prompt that begins with "-" could be read as an option by the agent
// program: it is passed after "--", or joined to its option as
// "--option=<prompt>". Grok takes it only as the value of "-p", so there it is
// refused.
Result<void, Failure> shield_prompt(AgentKind agent, std::vector<std::string>& arguments, const std::string& prompt)
{
    const auto placement = agent_facts(agent).run.prompt;
    // In the print_joined form the argument starts with the option's own name, so a leading "-" in
    // the prompt is not at the front of it.
    if (!prompt.starts_with('-') || placement == PromptPlacement::print_joined)
        return {};
    auto position = find_prompt_argument(arguments, prompt, agent);
    if (!position)
        return tl::unexpected(Failure::invalid_command);
    if (placement == PromptPlacement::positional) {
        // What follows "--" is read as positional, so the prompt moves to the very end and options
        // that stood behind it keep their meaning: {"run", "-fix it", "--json"} becomes {"run",
        // "--json", "--", "-fix it"}.
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(*position));
        arguments.push_back("--");
        arguments.push_back(prompt);
        return {};
    }
    // {"--prompt", "-fix it"} becomes the single argument "--prompt=-fix it". The option has to
    // stand directly before the prompt; any other layout falls through to the refusal below.
    if (auto option = prompt_option(agent); option && *position > 0 && arguments[*position - 1] == *option) {
        arguments[*position - 1] = std::string(*option) + "=" + prompt;
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(*position));
        return {};
    }
    return tl::unexpected(Failure::invalid_command);
}

// The terminal registry's limits, checked here so that a command line it
// would refuse is reported as an invalid command before anything starts.
bool fits_terminal_limits(const AgentCliCommand& command)
{
    if (command.arguments.size() > MAX_TERMINAL_ARGUMENTS || command.environment.size() > MAX_TERMINAL_ENVIRONMENT)
        return false;
    std::size_t total = 0;
    for (const auto& argument : command.arguments) {
        if (argument.size() > MAX_TERMINAL_ARGUMENT_BYTES)
            return false;
        // One byte is added for each argument, so arguments of 4, 2 and 10 bytes count as 19
        // towards the total.
        total += argument.size() + 1;
    }
    if (total > MAX_TERMINAL_ARGUMENTS_TOTAL)
        return false;
    return std::all_of(command.environment.begin(), command.environment.end(), [](const auto& entry) {
        return entry.first.size() <= MAX_TERMINAL_ENVIRONMENT_NAME &&
               entry.second.size() <= MAX_TERMINAL_ENVIRONMENT_VALUE;
    });
}

// Connector tokens travel only in the environment; a command line that
// carries one is refused.
bool carries_token(const std::vector<std::string>& arguments, const std::optional<BrowserMcpLaunch>& browser)
{
    if (!browser)
        return false;
    for (const auto& server : browser->servers) {
        // An empty token would be found in every argument and so refuse every command.
        if (!server.bearer_token || server.bearer_token->empty())
            continue;
        // A substring search, so a token embedded in a longer argument, such as a piece of
        // configuration text, is found as well.
        for (const auto& argument : arguments)
            if (argument.find(*server.bearer_token) != std::string::npos)
                return true;
    }
    return false;
}

// Keeps the order of the inserted arguments. A position equal to the size appends; a larger one is
// not allowed.
void insert_at(std::vector<std::string>& arguments, std::size_t position, const std::vector<std::string>& more)
{
    arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(position), more.begin(), more.end());
}

Result<void, Failure> configure_tool_servers(const AgentRunCommandInput& input, AgentCliCommand& command)
{
    // Needs input.browser to be set; build_agent_run_command refuses the input before this call
    // when it is not.
    const auto& launch = *input.browser;
    auto& arguments = command.arguments;
    if (!validate_browser_mcp_launch(launch))
        return tl::unexpected(Failure::invalid_command);
    auto position = find_prompt_argument(arguments, input.prompt, input.agent);
    if (!position)
        return tl::unexpected(Failure::invalid_command);

    const auto& tool_servers = agent_facts(input.agent).tool_servers;
    switch (tool_servers.route) {
    case ToolServerRoute::command_line_configuration: {
        // The prompt is taken out while the configuration is applied, then put back. The count
        // taken without it marks where appended options begin: with 3 other arguments it is 3, and
        // a prompt inserted at index 3 stands before whatever was added behind them.
        auto prompt = arguments[*position];
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(*position));
        const auto before = arguments.size();
        if (!apply_mcp_cli_configuration(input.agent, arguments, command.environment, launch,
                                         input.environment.variables))
            return tl::unexpected(Failure::invalid_command);
        // Claude Code's tool-server options take several values each, so its
        // prompt stands before them; the others end with the prompt.
        if (tool_servers.variant == ToolServerVariant::claude_flags)
            arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(before), std::move(prompt));
        else
            arguments.push_back(std::move(prompt));
        return {};
    }
    case ToolServerRoute::inline_arguments: {
        auto extra = inline_mcp_config_arguments(input.agent, launch);
        if (!extra)
            return tl::unexpected(Failure::invalid_command);
        // Both the index and the variables are worked out before anything is inserted, because the
        // prompt position refers to the unchanged list and a refusal here should leave the command
        // as it was.
        auto at = tool_server_insertion_index(input.agent, arguments, *position);
        if (!at)
            return tl::unexpected(Failure::invalid_command);
        auto variables = browser_mcp_environment(launch);
        if (!variables)
            return tl::unexpected(Failure::invalid_command);
        insert_at(arguments, *at, *extra);
        merge_environment_pairs(command.environment, variables);
        return {};
    }
    // An agent without a route of its own takes the same path as one with a project file; what
    // write_project_mcp_configs returns decides which arguments and variables are added.
    case ToolServerRoute::project_file:
    case ToolServerRoute::none: {
        auto config = write_project_mcp_configs(input.agent, launch, input.environment.variables);
        if (!config)
            return tl::unexpected(Failure::invalid_command);
        // From here the command holds the guard. If a later step refuses the command, the guard is
        // released along with it, and the file is not kept in place by a command that will not
        // run.
        command.configuration_guard = std::move(config->guard);
        auto at = tool_server_insertion_index(input.agent, arguments, *position);
        auto variables = browser_mcp_environment(launch);
        if (!at || !variables)
            return tl::unexpected(Failure::invalid_command);
        insert_at(arguments, *at, config->arguments);
        merge_environment_pairs(command.environment, variables);
        // Merged last, so a variable from the written configuration wins over one of the same name
        // from the launch.
        merge_environment_pairs(command.environment, config->environment);
        return {};
    }
    }
    // Each case above returns, so this is reached for a route value that none of them names.
    return tl::unexpected(Failure::invalid_command);
}

// The OpenCode credentials to hand to an isolated run: none, a JSON object
// text, or a failure.
Result<std::optional<std::string>, bool> opencode_auth_content(const std::map<std::string, std::string>& environment)
{
    // A variable that is present decides the outcome: when its text is not a JSON object the call
    // fails and does not fall back to the file.
    if (auto given = environment.find("OPENCODE_AUTH_CONTENT"); given != environment.end()) {
        if (!is_json_object_text(given->second))
            return tl::unexpected(false);
        return std::optional<std::string>(given->second);
    }
    auto variable = [&](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    fs::path base;
    // An empty XDG_DATA_HOME counts as unset, as the XDG convention has it.
    if (auto xdg = variable("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        base = *xdg;
    } else {
        // USERPROFILE is consulted when HOME is absent, not when it is empty. With HOME set to
        // /home/me the file looked for is /home/me/.local/share/opencode/auth.json.
        auto home = variable("HOME");
        if (!home)
            home = variable("USERPROFILE");
        if (!home || home->empty())
            return std::optional<std::string>();
        base = fs::path(*home) / ".local" / "share";
    }
    // A relative folder would make the result depend on this process's current directory.
    if (!base.is_absolute())
        return tl::unexpected(false);
    auto file = base / "opencode" / "auth.json";
    std::error_code error;
    auto status = fs::status(file, error);
    // Tested before the error code, which a missing file may set as well. No file means there are
    // no credentials to hand over, which is a success; other errors are failures.
    if (status.type() == fs::file_type::not_found)
        return std::optional<std::string>();
    if (error)
        return tl::unexpected(false);
    if (status.type() != fs::file_type::regular)
        return tl::unexpected(false);
    auto size = fs::file_size(file, error);
    // An empty file is a failure, unlike a missing one, since it cannot hold a JSON object.
    if (error || size == 0 || size > MAX_AUTH_CONTENT)
        return tl::unexpected(false);
    // The file's own link was followed above; the final read neither follows
    // one nor waits on a FIFO swapped in since.
    auto text = read_small_file(file, MAX_AUTH_CONTENT);
    if (!text || !is_json_object_text(*text))
        return tl::unexpected(false);
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

bool prompt_fits_command_line(AgentKind agent, std::string_view prompt)
{
    // Counts the argument in the form it finally takes, so it has to stay in step with
    // shield_prompt. For a joined "--print" a prompt of 100 bytes counts as 108: 7 for the option,
    // 1 for "=" and the prompt. A prompt that is an argument of its own counts just its own bytes.
    std::size_t bytes = prompt.size();
    const auto& run = agent_facts(agent).run;
    if (run.prompt == PromptPlacement::print_joined)
        bytes += run.prompt_option.size() + 1;
    else if (auto option = prompt_option(agent); option && prompt.starts_with('-'))
        bytes += option->size() + 1;
    return bytes <= MAX_TERMINAL_ARGUMENT_BYTES;
}

std::string_view agent_run_command_failure_code(AgentRunCommandFailure failure)
{
    return failure == Failure::invalid_command ? "invalid-command" : "missing-executable";
}

std::vector<std::string> build_agent_cli_arguments(AgentKind agent, const std::string& prompt,
                                                   const std::string& session_directory, const std::string& session_id,
                                                   bool resume, bool plan_only, bool full_access)
{
    // The session id stands before the directory here, the reverse of this function's parameters.
    // All three are passed as strings, so a swap is easily overlooked.
    RunLineInput input{{prompt, session_id, session_directory}, resume, plan_only, full_access};
    return agent_run_line(agent, input);
}

std::pair<std::optional<std::string>, std::optional<std::string>> supported_model_and_effort(
    AgentKind agent, std::optional<std::string> model, std::optional<std::string> effort)
{
    // An unsupported choice is dropped rather than refused. build_agent_run_command checks both
    // texts before this, so a malformed value is refused even for an agent that would ignore it.
    const auto& adapter = agent_cli_adapter(agent);
    if (!adapter.capabilities.model_selection)
        model.reset();
    if (!adapter.capabilities.effort_selection)
        effort.reset();
    return {std::move(model), std::move(effort)};
}

std::optional<std::string> opencode_model_name(const std::optional<std::string>& model,
                                               const std::optional<std::string>& provider_id)
{
    // With provider "acme", "m1" becomes "acme/m1", while a name that already holds "/" is kept
    // whatever the provider.
    if (!model || model->find('/') != std::string::npos || !provider_id)
        return model;
    return *provider_id + "/" + *model;
}

std::optional<std::size_t> find_prompt_argument(const std::vector<std::string>& arguments, const std::string& prompt,
                                                AgentKind agent)
{
    const auto& run = agent_facts(agent).run;
    const std::string joined = run.prompt == PromptPlacement::print_joined ? std::string(run.prompt_option) + "=" : "";
    // Searched from the end, because an earlier argument may have the same text as the prompt: for
    // the prompt "run", {"run", "--json", "run"} gives 2. The decrement inside the condition lets
    // the unsigned index reach 0 without wrapping.
    for (std::size_t i = arguments.size(); i-- > 0;) {
        if (arguments[i] == prompt)
            return i;
        if (!joined.empty() && arguments[i].size() == prompt.size() + joined.size() &&
            arguments[i].starts_with(joined) && std::string_view(arguments[i]).substr(joined.size()) == prompt)
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> tool_server_insertion_index(AgentKind agent, const std::vector<std::string>& arguments,
                                                       std::size_t prompt_position)
{
    auto option = prompt_option(agent);
    if (!option)
        return prompt_position;
    // The zero test comes first, as subtracting from 0 would wrap. In {"run", "--prompt", "hi"}
    // position 2 gives 1; inserting at 2 instead would make the first new argument the value of
    // "--prompt".
    if (prompt_position == 0 || prompt_position > arguments.size() || arguments[prompt_position - 1] != *option)
        return std::nullopt;
    return prompt_position - 1;
}

void merge_environment_pairs(std::map<std::string, std::string>& environment,
                             const std::optional<std::map<std::string, std::string>>& pairs)
{
    if (!pairs)
        return;
    // A name that is already present takes the new value, so the order of merges decides which one
    // stays.
    for (const auto& [name, value] : *pairs)
        environment[name] = value;
}

bool is_uuid_v4(std::string_view text)
{
    auto uuid = parse_uuid(text);
    return uuid && uuid->version() == 4 && uuid->is_standard_variant();
}

bool is_json_object_text(std::string_view text)
{
    if (text.empty() || text.size() > MAX_AUTH_CONTENT || has_nul(text))
        return false;
    boost::system::error_code error;
    // The error code overload reports malformed text instead of throwing, and text after the first
    // value is an error too. Valid JSON of another kind, such as "[]", is refused by the object
    // test.
    auto value = boost::json::parse(text, error);
    return !error && value.is_object();
}

Result<AgentCliCommand, AgentRunCommandFailure> build_agent_run_command(const AgentRunCommandInput& input)
{
    if (!input.browser)
        return tl::unexpected(Failure::invalid_command);
    if (!is_valid_prompt(input.prompt) || !is_valid_effort(input.effort) || !is_valid_model(input.model) ||
        !is_valid_provider(input.provider_id) || !is_valid_session_id(input.session_id))
        return tl::unexpected(Failure::invalid_command);
    // Checked as text because this very string becomes part of the arguments.
    const auto directory = input.session_directory.string();
    if (directory.empty() || directory.front() != '/' || has_nul_or_line_break(directory))
        return tl::unexpected(Failure::invalid_command);
    if (is_unsupported_agent(input.agent))
        return tl::unexpected(Failure::missing_executable);

    const auto& facts = agent_facts(input.agent).run;
    auto [model, effort] = supported_model_and_effort(input.agent, input.model, input.effort);
    if (facts.provider_prefixed_model)
        model = opencode_model_name(model, input.provider_id);
    auto arguments = build_agent_cli_arguments(input.agent, input.prompt, directory, input.session_id, input.resume,
                                               input.plan_only, input.full_access);

    const auto id = std::string(agent_kind_id(input.agent));
    // Planning wins over full access: with both set, the request asks for no full access. The
    // arguments are moved in here and come back through the resolved command.
    ProfileCommandRequest request{id,
                                  id,
                                  std::move(arguments),
                                  model,
                                  effort,
                                  input.full_access && !input.plan_only,
                                  AgentLaunchMode::non_interactive};
    auto resolved = resolve_profile_command(request, {}, {{input.agent, std::nullopt, false}}, input.environment);
    // Relies on the numeric order of the profile codes: AGENT_NOT_ALLOWED and those above it count
    // as a missing program, those below as an invalid command. A new code has to be placed with
    // that in mind.
    if (!resolved)
        return tl::unexpected(resolved.error() >= profile_command_code::AGENT_NOT_ALLOWED ? Failure::missing_executable
                                                                                          : Failure::invalid_command);

    // Another program of the agent's name is as good as none.
    if (!is_agent_program(input.agent, resolved->program, input.session_directory))
        return tl::unexpected(Failure::missing_executable);

    AgentCliCommand command{std::move(resolved->program), std::move(resolved->arguments),
                            std::move(resolved->environment), nullptr};
    // Set after the resolved environment, so these replace inherited values; the agent's own facts
    // follow and may replace them in turn.
    command.environment["TERM"] = "xterm-256color";
    command.environment["COLORTERM"] = "truecolor";
    for (const auto& [name, value] : facts.environment)
        command.environment[std::string(name)] = value;

    TRY(configure_tool_servers(input, command));

    if (facts.output_files && input.output_files) {
        // Looked up afresh, because the tool server step may have moved the prompt.
        auto position = find_prompt_argument(command.arguments, input.prompt, input.agent);
        if (!position)
            return tl::unexpected(Failure::invalid_command);
        std::vector<std::string> files{"--output-schema", input.output_files->first.string(), "--output-last-message",
                                       input.output_files->second.string()};
        if (std::any_of(files.begin(), files.end(), [](const auto& f) { return has_nul_or_line_break(f); }))
            return tl::unexpected(Failure::invalid_command);
        insert_at(command.arguments, *position, files);
    }

    // Has to follow the insertion above: once "--" stands before the prompt, options inserted at
    // the prompt's position would be read as positional text. The two checks after it then see the
    // arguments in their final form.
    TRY(shield_prompt(input.agent, command.arguments, input.prompt));
    if (carries_token(command.arguments, input.browser) || !fits_terminal_limits(command))
        return tl::unexpected(Failure::invalid_command);
    return command;
}

bool isolate_opencode_run(AgentCliCommand& command, const fs::path& data_directory, std::string_view run_id,
                          const std::map<std::string, std::string>& environment)
{
    std::error_code error;
    if (!data_directory.is_absolute() || !fs::is_directory(data_directory, error) || !is_uuid_v4(run_id))
        return false;
    // Read before any folder is created, so unusable credentials leave nothing behind on disk.
    auto auth = opencode_auth_content(environment);
    if (!auth)
        return false;
    const auto base = data_directory / "opencode-runs" / std::string(run_id);
    // Each variable gets its own folder below the run's, for example <data>/opencode-runs/<run
    // id>/cache for XDG_CACHE_HOME.
    const std::pair<const char*, const char*> folders[] = {{"XDG_DATA_HOME", "data"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_CACHE_HOME", "cache"}};
    std::map<std::string, std::string> variables;
    for (const auto& [variable, name] : folders) {
        auto folder = base / name;
        fs::create_directories(folder, error);
        if (error)
            return false;
        // Private state of one run: readable by the user only.
        for (auto part = folder; part != data_directory && part.has_parent_path(); part = part.parent_path())
            ::chmod(part.c_str(), 0700);
        auto text = folder.string();
        if (!is_valid_utf8(text))
            return false;
        variables[variable] = std::move(text);
    }
    // Applied once all three folders exist, so a failure in the loop leaves the command's
    // environment unchanged.
    for (auto& [name, value] : variables)
        command.environment[name] = std::move(value);
    // Moving XDG_DATA_HOME takes the run away from the folder where the credentials file was
    // found, so the text travels in this variable. The outer value is the successful result, the
    // inner one may be none, and then nothing is set.
    if (*auth)
        command.environment["OPENCODE_AUTH_CONTENT"] = std::move(**auth);
    return true;
}

TerminalLaunchRequest agent_run_terminal_request(const AgentRunTerminalInput& run, AgentCliCommand command)
{
    TerminalLaunchRequest request;
    request.terminal_id = run.run_id;
    request.workspace_key = "agent-run:" + run.run_id;
    request.tab_id = run.run_id;
    request.name = std::string(agent_facts(run.agent).run.terminal_name);
    auto kind = agent_kind_id(run.agent);
    // An agent without an id is still given a kind, the plain word "agent".
    request.kind = kind.empty() ? "agent" : std::string(kind);
    request.profile_id = "agent-run-" + run.run_id;
    request.program = std::move(command.program);
    request.arguments = std::move(command.arguments);
    request.environment = std::move(command.environment);
    // The guard passes to the request, so the configuration file stays in place for as long as the
    // request or whoever takes the guard from it holds on.
    request.file_guard = std::move(command.configuration_guard);
    request.working_directory = run.worktree_path;
    request.model = run.model;
    request.effort = run.effort;
    // Just a label for the terminal: the permission flags are already among the arguments, and
    // this does not change them.
    request.permission_mode = run.yolo ? "yolo" : "standard";
    request.cols = 500;
    request.rows = 200;
    return request;
}

}  // namespace qm
