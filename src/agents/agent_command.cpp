/*
 * Turns a request for a terminal profile into a program path, an argument list and an environment,
 * without starting anything. resolve_terminal_profile_command captures the process environment and
 * hands it to resolve_profile_command. That one checks the request and the overrides, finds the
 * executable through resolve_executable, then appends the agent's flags and merges the variables.
 * Refusals come back as codes, and the first check that fails decides which.
 */
#include "agents/agent_command.h"

#include "agents/agent_detection.h"

#include "common/text.h"

#include "pty/pty.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace qm {

namespace {

constexpr std::size_t MAX_COMMAND_TEXT = 120;

bool is_unusable_text(std::string_view text) { return text.empty() || has_nul_or_line_break(text); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_valid_environment_entry(std::string_view name, std::string_view value)
{
    // The explicit length 3 keeps the NUL in the search set; without it the view would end at that
    // NUL and be empty. An empty value is accepted, an empty name is not.
    return !is_unusable_text(name) && name.find('=') == std::string_view::npos &&
           value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool is_regular_file(const std::string& path) { return cached_is_file(path); }

// Keeps empty parts, so "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty part.
// The searches skip the empty ones later.
std::vector<std::string> split_path(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto colon = text.find(':', start);
        // Without a further colon the count is npos minus `start`, which substr cuts to what is
        // left of the text.
        parts.emplace_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos)
            return parts;
        start = colon + 1;
    }
}

std::string join(const std::string& directory, const std::string& program)
{
    // Joining a path with an absolute one yields the absolute one alone, which is why
    // resolve_executable deals with absolute programs before it searches.
    return (std::filesystem::path(directory) / program).string();
}

// Empty and relative PATH entries are never searched: they would make the
// program found depend on whatever folder the application runs in.
bool is_searchable_directory(const std::string& directory) { return directory.starts_with('/'); }

std::optional<std::string> default_shell_program(std::string_view kind)
{
    if (kind == "zsh")
        return "/bin/zsh";
    if (kind == "bash")
        return "/bin/bash";
    return std::nullopt;
}

// These kinds count as known, so the checks before the refusal still run for them: one with a NUL
// in an argument is answered with NUL_IN_ARGUMENT, not INVALID_REQUEST.
bool is_platform_refused_shell(std::string_view kind)
{
    return kind == "powershell" || kind == "cmd" || kind == "git-bash" || kind == "wsl";
}

}  // namespace

AgentLaunchEnvironment capture_agent_environment()
{
    AgentLaunchEnvironment environment;
    environment.variables = pty::process_environment();
    if (auto path = environment.variables.find("PATH"); path != environment.variables.end())
        environment.path_directories = split_path(path->second);
    if (auto shell = environment.variables.find("SHELL"); shell != environment.variables.end())
        environment.shell = shell->second;
    return environment;
}

Result<std::string, int> resolve_executable(const std::optional<std::string>& explicit_path,
                                            const std::optional<std::string>& program,
                                            const AgentLaunchEnvironment& environment)
{
    using namespace profile_command_code;
    // An explicit path settles the matter: when it is not a regular file the answer is NOT_FOUND,
    // with no fallback to `program` or PATH.
    if (explicit_path) {
        if (is_unusable_text(*explicit_path) || !is_regular_file(*explicit_path))
            return tl::unexpected(NOT_FOUND);
        return *explicit_path;
    }
    if (!program)
        return tl::unexpected(NOT_FOUND);
    if (is_unusable_text(*program))
        return tl::unexpected(INVALID_REQUEST);
    if (program->starts_with('/')) {
        if (!is_regular_file(*program))
            return tl::unexpected(NOT_FOUND);
        return *program;
    }
    for (const auto& directory : environment.path_directories)
        if (is_searchable_directory(directory))
            if (auto candidate = join(directory, *program); is_regular_file(candidate))
                return candidate;
    // The directory list and the PATH variable are separate fields that a caller may fill
    // differently. After capture_agent_environment both hold the same directories, so this pass
    // finds nothing new then.
    if (auto path = environment.variables.find("PATH"); path != environment.variables.end())
        for (const auto& directory : split_path(path->second))
            if (is_searchable_directory(directory))
                if (auto candidate = join(directory, *program); is_regular_file(candidate))
                    return candidate;
    return tl::unexpected(NOT_FOUND);
}

std::map<std::string, std::string> sanitized_environment(const std::map<std::string, std::string>& variables)
{
    std::map<std::string, std::string> valid;
    for (const auto& [name, value] : variables)
        if (is_valid_environment_entry(name, value))
            valid.emplace(name, value);
    return valid;
}

// Checks come first and the file search after them, so a malformed request is refused before the
// disk is looked at. The order of the checks is visible to callers through the code returned, so
// moving one changes the answer for requests that fail several.
Result<ProfileCommand, int> resolve_profile_command(const ProfileCommandRequest& request,
                                                    const ProfileCommandOverrides& overrides,
                                                    const std::vector<AgentExecutableEntry>& agents,
                                                    const AgentLaunchEnvironment& environment)
{
    using namespace profile_command_code;
    const std::string_view kind = request.kind;
    auto agent = agent_kind_from_id(kind);
    const bool custom = kind == "custom";
    if (!custom && !agent && !is_platform_refused_shell(kind) && !default_shell_program(kind))
        return tl::unexpected(INVALID_REQUEST);

    if (is_unusable_text(request.command) || request.command.size() > MAX_COMMAND_TEXT)
        return tl::unexpected(INVALID_REQUEST);
    if (!custom) {
        // The global terminal names Cursor and Antigravity also by their
        // programs ("cursor-agent", "agy").
        bool matches = request.command == kind;
        if (agent) {
            const auto& adapter = agent_cli_adapter(*agent);
            // An agent with an empty command_text can't be requested at all, whatever the command
            // says.
            matches = !adapter.command_text.empty() &&
                      (request.command == adapter.command_text || request.command == adapter.executable);
        }
        if (!matches)
            return tl::unexpected(INVALID_REQUEST);
    }
    // Only NUL is refused here, since it would cut a C argument short; line breaks are legal
    // inside an argument.
    if (std::any_of(request.arguments.begin(), request.arguments.end(), [](const auto& a) { return has_nul(a); }) ||
        (request.model && has_nul(*request.model)) || (request.effort && has_nul(*request.effort)))
        return tl::unexpected(NUL_IN_ARGUMENT);
    if (agent) {
        const auto& adapter = agent_cli_adapter(*agent);
        if ((request.model && !adapter.capabilities.model_selection) ||
            (request.effort && !adapter.capabilities.effort_selection))
            return tl::unexpected(INVALID_REQUEST);
    }
    if (overrides.program && is_unusable_text(*overrides.program))
        return tl::unexpected(INVALID_REQUEST);
    // Overrides with a bad entry fail the whole request, whereas bad inherited variables are
    // dropped silently by sanitized_environment further down.
    for (const auto& [name, value] : overrides.environment)
        if (!is_valid_environment_entry(name, value))
            return tl::unexpected(INVALID_ENVIRONMENT);
    if (overrides.executable_path && is_unusable_text(*overrides.executable_path))
        return tl::unexpected(INVALID_REQUEST);
    if (is_platform_refused_shell(kind) || (agent && is_unsupported_agent(*agent)))
        return tl::unexpected(INVALID_REQUEST);

    std::optional<std::string> explicit_path = overrides.executable_path;
    std::optional<std::string> program = overrides.program;
    if (agent) {
        auto entry = std::find_if(agents.begin(), agents.end(),
                                  [&](const AgentExecutableEntry& e) { return e.agent == *agent; });
        // An agent must be listed by the caller and not marked unavailable; an empty list
        // therefore refuses every agent.
        if (entry == agents.end() || entry->unavailable)
            return tl::unexpected(AGENT_NOT_ALLOWED);
        // The path from the overrides wins over the one in the caller's entry. If either is set,
        // resolve_executable ignores `program`, so the agent's own executable name matters only
        // for a PATH search.
        if (!explicit_path)
            explicit_path = entry->executable_path;
        if (!program)
            program = std::string(agent_cli_adapter(*agent).executable);
    } else if (!program) {
        // A custom kind has no default, so without a program or path in the overrides the search
        // answers NOT_FOUND. The request's command text is checked but not used as the program.
        program = default_shell_program(kind);
    }
    auto executable = TRY(resolve_executable(explicit_path, program, environment));

    std::vector<std::string> arguments = request.arguments;
    if (agent) {
        const auto& adapter = agent_cli_adapter(*agent);
        const auto& flags = agent_launch_flags(*agent, request.mode);
        // Agent flags follow the caller's own arguments in a fixed order: full access, model,
        // effort. An agent whose control is not a flag gets nothing here.
        if (request.full_access && adapter.full_access == FullAccessControl::flag)
            arguments.insert(arguments.end(), flags.full_access.begin(), flags.full_access.end());
        // A model is left out without an error when the chosen launch mode has no option for it;
        // effort is treated the same way.
        if (request.model && !flags.model_option.empty()) {
            arguments.emplace_back(flags.model_option);
            arguments.push_back(*request.model);
        }
        if (request.effort && !flags.effort_option.empty()) {
            arguments.emplace_back(flags.effort_option);
            if (flags.effort_setting.empty())
                arguments.push_back(*request.effort);
            else
                arguments.push_back(std::string(flags.effort_setting) + "=\"" + *request.effort + "\"");
        }
    }

    auto variables = sanitized_environment(environment.variables);
    // Assignment rather than emplace, so that an override replaces an inherited variable of the
    // same name.
    for (const auto& [name, value] : overrides.environment)
        variables[name] = value;
    // Removed after the overrides are merged, so neither the inherited environment nor an override
    // can pass it on.
    variables.erase("CLAUDE_CODE_CHILD_SESSION");
    // This agent takes full access from a variable instead of a flag. It is set last and so wins
    // over an override of the same name.
    if (agent && agent_cli_adapter(*agent).full_access == FullAccessControl::goose && request.full_access)
        variables["GOOSE_MODE"] = "auto";
    return ProfileCommand{std::move(executable), std::move(arguments), std::move(variables)};
}

Result<ProfileCommand, int> resolve_terminal_profile_command(const ProfileCommandRequest& request)
{
    std::vector<AgentExecutableEntry> agents;
    // Agents without a terminal profile name are left off the list, which makes the resolver
    // answer AGENT_NOT_ALLOWED for those that get as far as the lookup.
    for (auto agent : ALL_AGENT_KINDS)
        if (!agent_terminal_names(agent).profile_name.empty())
            agents.push_back({agent, std::nullopt, false});
    return resolve_profile_command(request, {}, agents, capture_agent_environment());
}

}  // namespace qm
