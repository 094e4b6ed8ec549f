/*
 * Builds the launch request of an agent's terminal, adding assigned skills and tool servers to the
 * command that the profile gives. `build_agent_terminal_launch` passes two hooks to
 * `build_profile_launch`: one wires the tool servers, the other writes the skills prompt and hands
 * the skills over in the form the agent's facts select. Both hooks change the command's arguments
 * and environment in place, and both add to one shared list of guards for files written into the
 * working directory. That list moves into the finished request, so the files stay in place as long
 * as the request's owner keeps it.
 */
#include "workspace_terminals/agent_launch.h"

#include "agent_launch/config_json.h"
#include "agent_launch/mcp_cli_config.h"
#include "agent_launch/mcp_config_files.h"
#include "agents/agent_facts.h"
#include "browser/browser_mcp_tools.h"
#include "common/atomic_file.h"
#include "common/command_error.h"
#include "common/folders.h"
#include "common/small_file.h"
#include "common/text.h"
#include "terminals/session_resume.h"
#include "terminals/terminal_errors.h"

#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SKILLS_PROMPT_HEADER =
    "# Quillmarrow assigned skills\n\nUse the following skills only when relevant to the user's request. "
    "Follow each skill's instructions faithfully.\n";
// The size in this text is fixed wording, not derived from `SKILLS_PROMPT_BUDGET`, so the two have
// to be changed together.
constexpr std::string_view SKILLS_OMITTED_NOTE =
    "\n\n[Additional assigned skills were omitted because the combined instructions exceeded 96 KB.]\n";
// Shared by `deliver_skills`, which writes an argument with this prefix, and
// `append_preview_instructions`, which searches for it to extend the same argument.
constexpr std::string_view DEVELOPER_INSTRUCTIONS = "developer_instructions=";
constexpr std::string_view PLUGIN_SCHEMA_URL = "https://cursor.com/schemas/1.0.0/plugin.schema.json";

using Environment = std::map<std::string, std::string>;

std::string json_string(std::string_view text) { return quote_config_string(text); }

// Files the launch writes for the agent are private to the user.
bool write_text_file(const fs::path& path, std::string_view text)
{
    return static_cast<bool>(write_file_atomically(path, text, 0600));
}

// A skill file inside the working directory is larger than a configuration
// text may be.
constexpr std::size_t MAX_WORKTREE_SKILL_FILE = 256 * 1024;

// Amp's own settings, which the settings file we pass replaces: the file
// AMP_SETTINGS_FILE names, else settings.json in Amp's configuration folder.
// JSON with comments and trailing commas, as Amp writes it; none when absent
// or not an object.
boost::json::object amp_user_settings(const Environment& environment)
{
    // An empty variable counts as unset, so the search moves on to the next place.
    auto named = [&](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
    fs::path path;
    if (auto file = named("AMP_SETTINGS_FILE"))
        path = *file;
    else if (auto config = named("XDG_CONFIG_HOME"))
        path = fs::path(*config) / "amp" / "settings.json";
    else if (auto home = named("HOME"))
        path = fs::path(*home) / ".config" / "amp" / "settings.json";
    // A relative path would be looked up from this process's own directory, which need not be the
    // agent's, so it is ignored.
    if (path.empty() || !path.is_absolute())
        return {};
    // The settings may be a link (kept with the user's other configuration
    // files); what it leads to is read as a small regular file.
    auto real = canonical_path(path);
    if (!real)
        return {};
    auto text = read_small_file(*real, MAX_CONFIG_TEXT);
    if (!text)
        return {};
    boost::json::parse_options options;
    options.allow_comments = true;
    options.allow_trailing_commas = true;
    boost::system::error_code parse_error;
    auto value = boost::json::parse(*text, parse_error, {}, options);
    if (parse_error || !value.is_object())
        return {};
    return std::move(value.get_object());
}

// Each skill is written into `folder` below the working directory for as
// long as the terminal runs, then put back.
Result<void, CommandError> write_worktree_skills(const fs::path& working_directory, const fs::path& folder,
                                                 const std::vector<SkillFile>& skills, ConfigFileGuards& guards)
{
    for (const auto& skill : skills) {
        // The slug becomes a folder name in the path below, so it is checked before any path is
        // built from it.
        if (!is_valid_skill_slug(skill.slug) || skill.content.empty())
            return tl::unexpected(INVALID_TERMINAL_REQUEST);
        auto target = resolve_worktree_config_path(working_directory, folder / skill.slug / "SKILL.md");
        if (!target)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        auto guard = write_guarded_config_file(*target, skill_markdown_with_front_matter(skill), true,
                                               MAX_WORKTREE_SKILL_FILE);
        if (!guard)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        // Stored at once, so that if a later skill fails, the files already written are still in
        // the caller's list and get put back.
        guards.push_back(std::move(guard));
    }
    return {};
}

// A variable that is present but empty comes back as an empty string, unlike in
// `amp_user_settings`, where it counts as missing.
std::optional<std::string> variable(const Environment& environment, const std::string& name)
{
    auto found = environment.find(name);
    if (found == environment.end())
        return std::nullopt;
    return found->second;
}

// Writes the skills and adds their folder to the JSON configuration held in
// `name`; `strict` refuses a present value that is not JSON.
Result<void, CommandError> merge_skills_into_variable(Environment& environment, const std::string& name,
                                                      const fs::path& skills_directory,
                                                      const std::vector<SkillFile>& skills, bool strict)
{
    TRY(write_skill_files(skills_directory, skills));
    // Starts as an empty object, which is what the skills folder is added to when the variable
    // gives no value.
    boost::json::value configuration = boost::json::object{};
    if (strict) {
        if (auto parsed = TRY(parse_json_or_terminal_error(variable(environment, name))))
            configuration = std::move(*parsed);
    } else if (auto parsed = parse_optional_json(variable(environment, name))) {
        // Without `strict`, a value that cannot be parsed is passed over, and the variable is
        // later overwritten with a configuration holding just the skills folder.
        configuration = std::move(*parsed);
    }
    TRY(merge_skill_paths_setting(configuration, skills_directory));
    auto text = config_json_text(configuration);
    if (!text)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    environment[name] = std::move(*text);
    return {};
}

// `directory` added to a comma-separated list of folders, unless it is there.
std::string with_folder_in_list(const std::optional<std::string>& current, const std::string& directory)
{
    // Entries are trimmed and empty ones dropped while their order stays: "/a, ,/b" with "/d"
    // gives "/a,/b,/d", and adding "/b" to that list changes nothing more.
    std::vector<std::string> parts;
    if (current) {
        std::string_view rest = *current;
        while (true) {
            auto comma = rest.find(',');
            auto part = trim(rest.substr(0, comma));
            if (!part.empty())
                parts.emplace_back(part);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (std::find(parts.begin(), parts.end(), directory) == parts.end())
        parts.push_back(directory);
    std::string joined;
    for (const auto& part : parts)
        joined += (joined.empty() ? "" : ",") + part;
    return joined;
}

// Hands the skills to the agent the way it reads them.
Result<void, CommandError> deliver_skills(const AgentSkillsFacts& facts, const AgentLaunchInput& input,
                                          const fs::path& directory, const fs::path& file,
                                          std::vector<std::string>& arguments, Environment& environment,
                                          ConfigFileGuards& guards)
{
    // The prompt must be present; `build_agent_terminal_launch` calls this only inside its check
    // for it.
    const auto& prompt = *input.skills_prompt;
    const auto& skills = input.skills;
    const std::string option(facts.option);
    const std::string name(facts.variable);
    switch (facts.delivery) {
    case SkillsDelivery::none: return {};
    case SkillsDelivery::developer_instructions:
        // The prompt is quoted as a JSON string, which lets `append_preview_instructions` parse it
        // back and lengthen it.
        insert_at_front(arguments, {"-c", std::string(DEVELOPER_INSTRUCTIONS) + json_string(prompt)});
        return {};
    // `file` already holds the prompt, because the caller writes it before any delivery is chosen.
    case SkillsDelivery::prompt_file_option: insert_at_front(arguments, {option, file.string()}); return {};
    case SkillsDelivery::prompt_option:
        insert_at_front(arguments, {option, std::string(facts.lead) + prompt});
        return {};
    case SkillsDelivery::folder_option: {
        auto skills_directory = directory / facts.folder;
        TRY(write_skill_files(skills_directory, skills));
        insert_at_front(arguments, {option, skills_directory.string()});
        return {};
    }
    case SkillsDelivery::configuration_variable:
        return merge_skills_into_variable(environment, name, directory / facts.folder, skills, facts.strict);
    case SkillsDelivery::instructions_folder_variable:
        // The variable names folders rather than files, so the prompt is stored under the fixed
        // name AGENTS.md and its folder is listed.
        if (!write_text_file(directory / "AGENTS.md", prompt))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        environment[name] = with_folder_in_list(variable(environment, name), directory.string());
        return {};
    case SkillsDelivery::prompt_file_variable: environment[name] = file.string(); return {};
    // The one delivery that writes into the user's working directory, hence the one that needs
    // `guards`; the others write beneath the terminal's own directory.
    case SkillsDelivery::working_directory_folder:
        return write_worktree_skills(input.profile.working_directory, facts.folder, skills, guards);
    case SkillsDelivery::settings_file: {
        auto skills_directory = directory / facts.folder;
        TRY(write_skill_files(skills_directory, skills));
        auto settings = directory / "amp-settings.json";
        // The file given with --settings-file takes the place of the user's
        // own settings, so it carries them too.
        auto merged = amp_user_settings(environment);
        // Replaces a value the user's settings may hold under this key; their other keys are
        // carried over unchanged.
        merged["amp.skills.path"] = skills_directory.string();
        if (!write_text_file(settings, pretty_config_json(merged)))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        insert_at_front(arguments, {option, settings.string()});
        return {};
    }
    case SkillsDelivery::plugin_folder: {
        auto plugin = directory / facts.folder;
        // Skills go into a "skills" folder beside the manifest, and the option then names the
        // plugin folder that holds both.
        TRY(write_skill_files(plugin / "skills", skills));
        boost::json::object manifest{{"$schema", PLUGIN_SCHEMA_URL},
                                     {"author", boost::json::object{{"name", "Quillmarrow"}}},
                                     {"description", "Skills assigned to this Quillmarrow terminal."},
                                     {"name", "quillmarrow-assigned-skills"},
                                     {"version", "1.0.0"}};
        if (!write_text_file(plugin / "plugin.json", pretty_config_json(manifest)))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        insert_at_front(arguments, {option, plugin.string()});
        return {};
    }
    }
    return {};
}

// Wires the application's tool servers into the agent's launch.
Result<std::shared_ptr<ConfigFileGuard>, CommandError> configure_tool_servers(AgentKind agent,
                                                                              const BrowserMcpLaunch& launch,
                                                                              std::vector<std::string>& arguments,
                                                                              Environment& environment)
{
    // Checked before the route is chosen, so a launch description that fails leaves no file,
    // argument or variable behind.
    if (!validate_browser_mcp_launch(launch))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    // Values set here replace variables of the same name that the profile or the user had.
    auto add_browser_environment = [&]() -> Result<void, CommandError> {
        auto variables = browser_mcp_environment(launch);
        if (!variables)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        for (auto& [name, value] : *variables)
            environment[name] = std::move(value);
        return {};
    };
    switch (agent_facts(agent).tool_servers.route) {
    case ToolServerRoute::project_file: {
        auto config = write_project_mcp_configs(agent, launch, environment);
        if (!config)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        // Tool server arguments go after the existing ones, whereas skill options are inserted at
        // the front.
        arguments.insert(arguments.end(), config->arguments.begin(), config->arguments.end());
        for (auto& [name, value] : config->environment)
            environment[name] = std::move(value);
        // Runs after the configuration's own variables are copied, so on a shared name the browser
        // value wins.
        TRY(add_browser_environment());
        // The guard goes to the caller, which must keep it for as long as the project file is
        // needed. The routes that write no such file return null.
        return std::move(config->guard);
    }
    case ToolServerRoute::command_line_configuration: {
        // A copy, because the call receives `environment` to change; lookups keep seeing the
        // values from before it.
        const auto lookup = environment;
        if (!apply_mcp_cli_configuration(agent, arguments, environment, launch, lookup))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        return nullptr;
    }
    case ToolServerRoute::inline_arguments: {
        auto extra = inline_mcp_config_arguments(agent, launch);
        if (!extra)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        arguments.insert(arguments.end(), extra->begin(), extra->end());
        TRY(add_browser_environment());
        return nullptr;
    }
    case ToolServerRoute::none: return nullptr;
    }
    return nullptr;
}

}  // namespace

// Aider and deepseek are known ids but are answered like an unknown kind, so for them the caller
// applies no agent-specific handling.
std::optional<AgentKind> profile_agent_kind(std::string_view kind)
{
    auto agent = agent_kind_from_id(kind);
    if (!agent || *agent == AgentKind::aider || *agent == AgentKind::deepseek)
        return std::nullopt;
    return agent;
}

std::string assigned_skills_prompt(const std::vector<SkillFile>& skills)
{
    std::string prompt(SKILLS_PROMPT_HEADER);
    for (const auto& skill : skills) {
        // The budget is tested before a skill is added, so no skill is ever cut. A prompt one byte
        // under the budget still takes the next skill whole and may end well above it; the note
        // appears only if yet another skill follows.
        if (prompt.size() >= SKILLS_PROMPT_BUDGET) {
            prompt += SKILLS_OMITTED_NOTE;
            break;
        }
        prompt += "\n\n## Quillmarrow skill: " + skill.slug + "\n\n" + skill.content;
    }
    return prompt;
}

fs::path terminal_capability_directory(const fs::path& data_directory, std::string_view terminal_id)
{
    // The id is reduced to a single path component: "a/../b" becomes "a____b", so it cannot name a
    // folder elsewhere. The test works on bytes, so a non-ASCII character turns into several
    // underscores.
    std::string name(terminal_id);
    for (auto& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            c = '_';
    return data_directory / "terminal-capabilities" / name;
}

void append_preview_instructions(std::vector<std::string>& arguments)
{
    // Searches from the end, so when the option occurs more than once the last one is extended.
    // Both texts set the same key, which is why they are joined in one argument rather than given
    // as two.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        if (!it->starts_with(DEVELOPER_INSTRUCTIONS))
            continue;
        auto old = parse_optional_json(it->substr(DEVELOPER_INSTRUCTIONS.size()));
        // A value that is not a JSON string cannot be extended here; it stays as it is, and a
        // separate option is inserted below.
        if (!old || !old->is_string())
            break;
        std::string text(old->get_string());
        *it = std::string(DEVELOPER_INSTRUCTIONS) + json_string(text + "\n\n" + std::string(BROWSER_MCP_INSTRUCTIONS));
        return;
    }
    insert_at_front(arguments, {"-c", std::string(DEVELOPER_INSTRUCTIONS) + json_string(BROWSER_MCP_INSTRUCTIONS)});
}

Result<TerminalLaunchRequest, CommandError> build_agent_terminal_launch(const AgentLaunchInput& input,
                                                                        const ProfileCommandResolver& resolve)
{
    // Every file written into the working directory, put back when the
    // terminal's process ends (or at once, when the launch fails).
    auto file_guards = std::make_shared<ConfigFileGuards>();
    // The hooks capture locals of this function by reference, so `steps` must not be used after it
    // returns.
    ProfileLaunchSteps steps;
    steps.after_resolve = [&](std::optional<AgentKind> agent, ProfileCommand& command) -> Result<void, CommandError> {
        // A null guard means that nothing was written into the working directory, so it is not
        // stored.
        if (input.tool_servers && agent)
            if (auto guard = TRY(
                    configure_tool_servers(*agent, *input.tool_servers, command.arguments, command.environment)))
                file_guards->push_back(std::move(guard));
        return {};
    };
    steps.before_resume = [&](std::optional<AgentKind> agent, ProfileCommand& command,
                              TerminalLaunchContext&) -> Result<void, CommandError> {
        if (input.skills_prompt) {
            // Limits the prompt only for agents that receive it as an argument, and does so before
            // any folder or file is created.
            if (agent && agent_facts(*agent).terminal.skills.on_command_line &&
                input.skills_prompt->size() > MAX_COMMAND_LINE_SKILLS_PROMPT)
                return tl::unexpected(INVALID_TERMINAL_REQUEST);
            auto directory = terminal_capability_directory(input.data_directory, input.profile.terminal_id);
            auto file = directory / "assigned-skills.md";
            std::error_code error;
            fs::create_directories(directory, error);
            // `create_directories` accepts a folder that already exists, so the mode is set each
            // time, and before the prompt is written into it.
            if (error || ::chmod(directory.c_str(), 0700) != 0 || !write_text_file(file, *input.skills_prompt))
                return tl::unexpected(TERMINAL_OPERATION_FAILED);
            // Set even when the profile has no agent kind, so whatever runs in the terminal can
            // find the prompt file.
            command.environment["QUILLMARROW_SKILLS_FILE"] = file.string();
            if (agent)
                TRY(deliver_skills(agent_facts(*agent).terminal.skills, input, directory, file, command.arguments,
                                   command.environment, *file_guards));
        }
        // Comes after `deliver_skills`, so that developer instructions carrying the skills are
        // already among the arguments and get extended.
        if (agent && agent_facts(*agent).tool_servers.browser_instructions && input.tool_servers)
            append_preview_instructions(command.arguments);
        return {};
    };
    auto request = TRY(build_profile_launch(input.profile, resolve, steps));
    // Only after the resume arguments, which read whether there was input.
    auto agent = profile_agent_kind(input.profile.kind);
    if (agent && agent_facts(*agent).terminal.skills.counts_as_input && input.skills_prompt)
        request.has_user_input = true;
    // Moved only now, because the hooks add guards through this pointer while the launch is being
    // built. With no guards, the request's field is left untouched.
    if (!file_guards->empty())
        request.file_guard = std::move(file_guards);
    return request;
}

}  // namespace qm
