/*
 * Turns a terminal profile into a complete launch request without starting anything. A resolver
 * supplies the program, arguments and environment, and the later steps edit those same two
 * containers in place: tool servers first, then terminal variables, skills and resume arguments.
 * Because many steps insert at the front and some look for what an earlier one added, their order
 * is part of the result. Skill files go into a folder of their own per terminal, while the guard
 * for tool server files travels in the request and is released early if a later step fails.
 */
#include "terminals/workspace/agent_launch.h"

#include "common/text.h"
#include "agents/launch/config_json.h"
#include "agents/launch/mcp_cli_config.h"
#include "agents/launch/mcp_config_files.h"
#include "terminals/session_resume.h"
#include "terminals/terminal_errors.h"

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SKILLS_PROMPT_HEADER =
    "# Quillmarrow assigned skills\n\nUse the following skills only when relevant to the user's request. "
    "Follow each skill's instructions faithfully.\n";
constexpr std::string_view SKILLS_OMITTED_NOTE =
    "\n\n[Additional assigned skills were omitted because the combined instructions exceeded 96 KB.]\n";
// deliver_skills writes this prefix and append_preview_instructions searches for it, so both must
// use the same text.
constexpr std::string_view DEVELOPER_INSTRUCTIONS = "developer_instructions=";
constexpr std::string_view PREVIEW_INSTRUCTIONS =
    "Quillmarrow preview tools are available from the quillmarrow_browser MCP server. When the user asks to open a "
    "local preview in their PC browser, use browser_open_external with target set to the localhost HTTP(S) URL (or "
    "preview). This invokes the PC's default browser; it does not require connected browser inventory from a "
    "computer-use plugin. For automated page inspection, use browser_open followed by browser_snapshot and the "
    "Quillmarrow browser interaction tools. If tools are deferred, search for quillmarrow_browser "
    "browser_open_external before declaring browsers unavailable. An empty browser list from a different tool is "
    "not evidence that Quillmarrow's browser tools are unavailable. Report the actual error if a Quillmarrow browser "
    "call fails.";
constexpr std::string_view ANTIGRAVITY_SKILLS_LEAD =
    "Load these Quillmarrow-assigned skills for this session. Do not take project actions yet.\n\n";
constexpr std::string_view PLUGIN_SCHEMA_URL = "https://cursor.com/schemas/1.0.0/plugin.schema.json";

using Environment = std::map<std::string, std::string>;

std::string json_string(std::string_view text) { return quote_config_string(text); }

bool write_text_file(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // One check covers opening, writing and flushing: a stream that failed to open ignores the
    // write and stays in its failed state.
    return static_cast<bool>(out.flush());
}

// Keeps an absent variable apart from one that is set but empty.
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
    // The starting point when the variable is absent. Without strict, a value that does not parse
    // also ends up here and is replaced as a whole; with strict, the parse error leaves the
    // function.
    boost::json::value configuration = boost::json::object{};
    if (strict) {
        if (auto parsed = TRY(parse_json_or_terminal_error(variable(environment, name))))
            configuration = std::move(*parsed);
    } else if (auto parsed = parse_optional_json(variable(environment, name))) {
        configuration = std::move(*parsed);
    }
    TRY(merge_skill_paths_setting(configuration, skills_directory));
    auto text = config_json_text(configuration);
    if (!text)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    // Assigned last, so any failure above leaves the variable as it was.
    environment[name] = std::move(*text);
    return {};
}

std::string copilot_instruction_dirs(const std::optional<std::string>& current, const std::string& directory)
{
    std::vector<std::string> parts;
    // For example, "/a, ,/b" with the directory "/c" gives "/a,/b,/c": blank parts are dropped and
    // the rest trimmed. A directory already in the list is not added again.
    if (current) {
        std::string_view rest = *current;
        while (true) {
            auto comma = rest.find(',');
            auto part = trim(rest.substr(0, comma));
            if (!part.empty())
                parts.emplace_back(part);
            // Must come before the step below: npos + 1 wraps to 0, so nothing would be removed
            // and the loop would not end.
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
Result<void, CommandError> deliver_skills(AgentKind agent, const AgentLaunchInput& input, const fs::path& directory,
                                          const fs::path& file, std::vector<std::string>& arguments,
                                          Environment& environment)
{
    // Requires a skills prompt to be present; the caller checks that, and has already written the
    // prompt to `file`.
    const auto& prompt = *input.skills_prompt;
    const auto& skills = input.skills;
    switch (agent) {
    // The value is quoted as a JSON string, which lets append_preview_instructions parse it again
    // and extend it.
    case AgentKind::codex:
        insert_at_front(arguments, {"-c", std::string(DEVELOPER_INSTRUCTIONS) + json_string(prompt)});
        return {};
    case AgentKind::claude:
    case AgentKind::droid:
        insert_at_front(arguments, {"--append-system-prompt-file", file.string()});
        return {};
    // An existing value that is not JSON is dropped for this agent, whereas the next case refuses
    // the launch.
    case AgentKind::opencode:
        return merge_skills_into_variable(environment, "OPENCODE_CONFIG_CONTENT", directory / "opencode-skills",
                                          skills, false);
    case AgentKind::kilo:
        return merge_skills_into_variable(environment, "KILO_CONFIG_CONTENT", directory / "kilo-skills",
                                          skills, true);
    // Here the variable names folders, not files, so the prompt is written once more as AGENTS.md
    // and the folder is added to those already listed.
    case AgentKind::copilot:
        if (!write_text_file(directory / "AGENTS.md", prompt))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        environment["COPILOT_CUSTOM_INSTRUCTIONS_DIRS"] =
            copilot_instruction_dirs(variable(environment, "COPILOT_CUSTOM_INSTRUCTIONS_DIRS"), directory.string());
        return {};
    case AgentKind::goose:
        environment["GOOSE_MOIM_MESSAGE_FILE"] = file.string();
        return {};
    // The prompt text itself becomes an argument here, so this agent must also be listed in
    // receives_prompt_on_command_line, which makes the caller limit its size. The same goes for
    // each other case that passes the prompt text.
    case AgentKind::cline:
        insert_at_front(arguments, {"--system", prompt});
        return {};
    case AgentKind::amp: {
        auto skills_directory = directory / "amp-skills";
        TRY(write_skill_files(skills_directory, skills));
        // The settings file only points at the skills folder, so the skills have to be written
        // there first.
        auto settings = directory / "amp-settings.json";
        if (!write_text_file(settings,
                             pretty_config_json(boost::json::object{{"amp.skills.path", skills_directory.string()}})))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        insert_at_front(arguments, {"--settings-file", settings.string()});
        return {};
    }
    // The skills are wrapped in a plugin: a manifest at its root and the files in a folder named
    // skills beside it.
    case AgentKind::cursor: {
        auto plugin = directory / "cursor-plugin";
        TRY(write_skill_files(plugin / "skills", skills));
        boost::json::object manifest{{"$schema", PLUGIN_SCHEMA_URL},
                                     {"author", boost::json::object{{"name", "Quillmarrow"}}},
                                     {"description", "Skills assigned to this Quillmarrow terminal."},
                                     {"name", "quillmarrow-assigned-skills"},
                                     {"version", "1.0.0"}};
        if (!write_text_file(plugin / "plugin.json", pretty_config_json(manifest)))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        insert_at_front(arguments, {"--plugin-dir", plugin.string()});
        return {};
    }
    case AgentKind::grok:
        insert_at_front(arguments, {"--rules", prompt});
        return {};
    case AgentKind::antigravity:
        insert_at_front(arguments, {"--prompt-interactive", std::string(ANTIGRAVITY_SKILLS_LEAD) + prompt});
        return {};
    case AgentKind::omp:
        insert_at_front(arguments, {"--append-system-prompt", file.string()});
        return {};
    // These agents take the folder itself as an argument, so no configuration file is needed.
    case AgentKind::command_code:
    case AgentKind::pi: {
        auto skills_directory = directory / "assigned-skills";
        TRY(write_skill_files(skills_directory, skills));
        insert_at_front(arguments, {"--skill", skills_directory.string()});
        return {};
    }
    // Other agents get no argument, but can still find the prompt through QUILLMARROW_SKILLS_FILE,
    // which the caller sets.
    default:
        return {};
    }
}

// Wires the application's tool servers into the agent's launch.
Result<std::shared_ptr<ConfigFileGuard>, CommandError> configure_tool_servers(AgentKind agent,
                                                                             const BrowserMcpLaunch& launch,
                                                                             std::vector<std::string>& arguments,
                                                                             Environment& environment)
{
    // Checked before the switch, so a launch that fails validation writes no configuration files.
    if (!validate_browser_mcp_launch(launch))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    // These variables replace any of the same name that the resolver supplied.
    auto add_browser_environment = [&]() -> Result<void, CommandError> {
        auto variables = browser_mcp_environment(launch);
        if (!variables)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        for (auto& [name, value] : *variables)
            environment[name] = std::move(value);
        return {};
    };
    switch (agent) {
    case AgentKind::cline:
    case AgentKind::cursor:
    case AgentKind::droid:
    case AgentKind::grok:
    case AgentKind::antigravity:
    case AgentKind::omp:
    case AgentKind::command_code: {
        auto config = write_project_mcp_configs(agent, launch);
        if (!config)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        arguments.insert(arguments.end(), config->arguments.begin(), config->arguments.end());
        // If this fails, config goes out of scope and lets go of its guard, just as a failure
        // later in the launch does.
        TRY(add_browser_environment());
        return std::move(config->guard);
    }
    case AgentKind::codex:
    case AgentKind::claude:
    case AgentKind::opencode:
    case AgentKind::kilo: {
        // A copy is needed because the call changes environment while it looks up values as they
        // were before.
        const auto lookup = environment;
        if (!apply_mcp_cli_configuration(agent, arguments, environment, launch, lookup))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        // A null guard means that this way of configuring leaves no files to be put back later.
        return nullptr;
    }
    case AgentKind::copilot:
    case AgentKind::goose:
    case AgentKind::amp: {
        auto extra = inline_mcp_config_arguments(agent, launch);
        if (!extra)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        arguments.insert(arguments.end(), extra->begin(), extra->end());
        TRY(add_browser_environment());
        return nullptr;
    }
    default:
        // Pi reads tool servers only through a generated extension module,
        // which needs the browser tool server's tool list; until that exists
        // Pi starts without the application's tools.
        return nullptr;
    }
}

// Must match the cases in deliver_skills that put the prompt text into the arguments. An agent
// missing here would skip the size check.
bool receives_prompt_on_command_line(AgentKind agent)
{
    return agent == AgentKind::codex || agent == AgentKind::cline || agent == AgentKind::grok ||
           agent == AgentKind::antigravity;
}

}  // namespace

std::optional<AgentKind> profile_agent_kind(std::string_view kind)
{
    auto agent = agent_kind_from_id(kind);
    // These two have agent ids but no value here, so the agent-specific steps of the launch treat
    // them like a plain terminal kind.
    if (!agent || *agent == AgentKind::aider || *agent == AgentKind::deepseek)
        return std::nullopt;
    return agent;
}

std::string assigned_skills_prompt(const std::vector<SkillFile>& skills)
{
    std::string prompt(SKILLS_PROMPT_HEADER);
    for (const auto& skill : skills) {
        // Tested before a skill is added, not after, so skills are never cut: a prompt one byte
        // under the budget still takes the next one whole and may end well above it. The note
        // appears once, and only if a skill was really left out.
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
    std::string name(terminal_id);
    // Everything except ASCII letters, digits and hyphens becomes an underscore, dots and slashes
    // included. "a/b.c" turns into "a_b_c", so the id always names a single folder directly below
    // terminal-capabilities.
    for (auto& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            c = '_';
    return data_directory / "terminal-capabilities" / name;
}

void append_preview_instructions(std::vector<std::string>& arguments)
{
    // Searches from the back, so the last such setting is the one extended. "Be brief" becomes "Be
    // brief", a blank line and the preview text, quoted again as one string.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        if (!it->starts_with(DEVELOPER_INSTRUCTIONS))
            continue;
        auto old = parse_optional_json(it->substr(DEVELOPER_INSTRUCTIONS.size()));
        // A value that is not a JSON string cannot be extended and is left as it stands. The text
        // then goes in as a separate setting at the front, as it does when no setting exists.
        if (!old || !old->is_string())
            break;
        std::string text(old->get_string());
        *it = std::string(DEVELOPER_INSTRUCTIONS) + json_string(text + "\n\n" + std::string(PREVIEW_INSTRUCTIONS));
        return;
    }
    insert_at_front(arguments, {"-c", std::string(DEVELOPER_INSTRUCTIONS) + json_string(PREVIEW_INSTRUCTIONS)});
}

Result<TerminalLaunchRequest, CommandError> build_agent_terminal_launch(const AgentLaunchInput& input,
                                                                        const ProfileCommandResolver& resolve)
{
    const auto& profile = input.profile;
    const std::string_view kind = profile.kind;
    const auto agent_id = agent_kind_from_id(kind);
    // agent_id covers every known agent, while agent below leaves some out. The refusal needs the
    // wider one, or an unsupported agent could pass as a plain terminal.
    if (!is_terminal_kind(kind) || kind == "custom" || (agent_id && is_unsupported_agent(*agent_id)))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    const auto agent = profile_agent_kind(kind);

    ProfileCommandRequest command_request;
    command_request.command = profile.command_name;
    command_request.kind = profile.kind;
    // Starts the shell as an interactive login shell, so that it reads the user's profile files.
    if (kind == "zsh" || kind == "bash")
        command_request.arguments = {"-l", "-i"};
    command_request.model = profile.model;
    command_request.effort = profile.effort;
    command_request.full_access = profile.permission_mode == "yolo";
    auto command = resolve(command_request);
    if (!command)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    // Runs on the resolved command before anything is written, so a refused launch leaves no files
    // behind.
    if (agent)
        TRY(check_agent_launch(*agent, command_request, *command, profile.working_directory,
                               running_as_superuser()));
    // References into the resolved command: each step below changes it directly, and the request
    // takes the contents over at the end.
    auto& arguments = command->arguments;
    auto& environment = command->environment;

    // Held locally until the request is built. An early return therefore releases it, while a
    // successful launch passes it on to the session.
    std::shared_ptr<ConfigFileGuard> file_guard;
    if (input.tool_servers && agent)
        file_guard = TRY(configure_tool_servers(*agent, *input.tool_servers, arguments, environment));

    // Set after the resolver and the tool servers, whose values these replace. COLORTERM also
    // makes child_environment drop an inherited NO_COLOR.
    environment["TERM"] = "xterm-256color";
    environment["COLORTERM"] = "truecolor";
    environment["TERM_PROGRAM"] = "quillmarrow";

    // A flag that is already among the arguments is left alone, so it is not given twice with
    // different values.
    if (agent == AgentKind::cline && profile.permission_mode != "yolo" &&
        std::find(arguments.begin(), arguments.end(), "--auto-approve") == arguments.end())
        insert_at_front(arguments, {"--auto-approve", "false"});
    if (agent == AgentKind::codex)
        insert_at_front(arguments, {"-c", R"(tui.alternate_screen="always")", "-c",
                                    R"(tui.terminal_title=["app-name","thread-id","thread-title"])"});

    if (input.skills_prompt) {
        // Checked before the folder is created. Only agents that get the text as an argument are
        // limited; the others read it from files.
        if (agent && receives_prompt_on_command_line(*agent) &&
            input.skills_prompt->size() > MAX_COMMAND_LINE_SKILLS_PROMPT)
            return tl::unexpected(INVALID_TERMINAL_REQUEST);
        auto directory = terminal_capability_directory(input.data_directory, profile.terminal_id);
        auto file = directory / "assigned-skills.md";
        // With an error code, failure is reported instead of thrown, and a folder left from an
        // earlier launch of this terminal is no error.
        std::error_code error;
        fs::create_directories(directory, error);
        if (error || !write_text_file(file, *input.skills_prompt))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        // Set for plain shells too, where it is the only trace of the skills, as deliver_skills
        // runs for agents alone.
        environment["QUILLMARROW_SKILLS_FILE"] = file.string();
        if (agent)
            TRY(deliver_skills(*agent, input, directory, file, arguments, environment));
    }

    // Must follow deliver_skills, whose developer instructions it extends. The other way round,
    // the launch would carry two settings for the same key.
    if (agent == AgentKind::codex && input.tool_servers)
        append_preview_instructions(arguments);

    // A copy, because the resume step and the note below change it while the profile is read-only.
    TerminalLaunchContext context = profile.context;
    // Runs once the arguments are otherwise complete; no later step adds any.
    apply_resume_arguments(kind, profile.terminal_id, context, arguments);
    // The note joins the initial output, which the session places in its buffer ahead of anything
    // the program prints.
    if (agent)
        add_left_out_settings_note(*agent, command_request, context.initial_output);
    // For this agent the skills are delivered as a first prompt, so the session counts as having
    // input already. decide_tracking uses that when the name is not a default one.
    if (agent == AgentKind::antigravity && input.skills_prompt)
        context.has_user_input = true;

    TerminalLaunchRequest request;
    request.terminal_id = profile.terminal_id;
    request.workspace_key = profile.workspace_key;
    request.tab_id = profile.tab_id;
    request.name = profile.name;
    request.kind = profile.kind;
    request.profile_id = profile.command_name;
    request.program = std::move(command->program);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.working_directory = profile.working_directory;
    request.initial_output = std::move(context.initial_output);
    // The resolver has already used these three settings; they are kept in the request as well,
    // where the launch validation checks them again.
    request.effort = profile.effort;
    request.model = profile.model;
    request.permission_mode = profile.permission_mode;
    request.agent_session_id = std::move(context.agent_session_id);
    request.file_guard = std::move(file_guard);
    request.has_user_input = context.has_user_input;
    return request;
}

}  // namespace qm
