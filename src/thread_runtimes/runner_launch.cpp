/*
 * Turns a request for one thread turn into a running agent process with its output readers
 * attached. build_thread_turn_command prepares the environment, narrows model and effort to what
 * the agent supports, and passes a ThreadTurnCommand by value to the builder of the agent's
 * family, which checks the input and fills in the arguments. launch_thread_turn spawns that
 * command, then gives the child's two output pipes to reader threads and the channel's receiving
 * end to the RunningTurn. Argument order matters throughout: the agent's record sets the options,
 * and the prompt and tool-server arguments are placed around them.
 */
#include "thread_runtimes/runner_launch.h"

#include "agent_launch/mcp_cli_config.h"
#include "agent_launch/run_command_line.h"
#include "agents/agent_facts.h"
#include "common/ascii.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "thread_runtimes/codex_app_server.h"
#include "thread_runtimes/runtime_environment.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Failure = tl::unexpected<std::string>;

// Fixed texts handed back to the caller. They carry no detail; for a failed skills folder or a
// failed spawn the underlying error goes to the log instead.
constexpr const char* BRIDGE_INVALID = "The browser bridge configuration is invalid.";
constexpr const char* CLAUDE_SESSION_INVALID = "Claude Code session identifier is invalid.";
constexpr const char* CLAUDE_CONFIG_INVALID = "Claude Code browser configuration is invalid.";
constexpr const char* OPENCODE_FAILED = "OpenCode could not start this thread turn.";
constexpr const char* OPENCODE_CONFIG_INVALID = "The OpenCode configuration is invalid.";
constexpr const char* GENERIC_FAILED = "The selected agent could not start this thread turn.";
constexpr const char* SKILLS_FAILED = "The assigned skills could not be prepared for this thread.";

// Overwrites the first entry of that name in place, or appends a new one, so a later call wins
// over an earlier one without adding a duplicate.
void set_variable(EnvironmentPairs& environment, const std::string& name, const std::string& value)
{
    for (auto& [key, current] : environment)
        if (key == name) {
            current = value;
            return;
        }
    environment.emplace_back(name, value);
}

// An absent variable gives nullopt, which callers can tell from one that is set to empty text.
std::optional<std::string> variable(const EnvironmentPairs& environment, std::string_view name)
{
    for (const auto& [key, value] : environment)
        if (key == name)
            return value;
    return std::nullopt;
}

// Takes an optional map so that a builder's result can be passed straight in. Without a map the
// environment is left untouched and the result is false; an empty map counts as success.
bool add_variables(EnvironmentPairs& environment, const std::optional<std::map<std::string, std::string>>& pairs)
{
    if (!pairs)
        return false;
    for (const auto& [name, value] : *pairs)
        set_variable(environment, name, value);
    return true;
}

// Accepts ASCII letters, digits and the characters in `extra`. Empty text passes, so callers that
// need a value test for emptiness themselves.
bool only(std::string_view text, std::string_view extra)
{
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there, and the UTF-8
// text of an accented letter would count as control bytes.
bool has_control_byte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// No id is valid and means a turn without an earlier session; an id that is present must be 1 to
// 256 bytes long.
bool valid_session(const std::optional<std::string>& id)
{
    return !id || (!id->empty() && id->size() <= 256 && only(*id, "._:-"));
}

bool is_regular_file(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts, while a folder or a missing
    // path does not.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool has_white_space(std::string_view text)
{
    // Steps by whole characters, not bytes, so that white space outside ASCII is tested as one
    // code point.
    std::size_t pos = 0;
    while (pos < text.size())
        if (is_white_space(next_code_point(text, pos)))
            return true;
    return false;
}

// The prompt as the last argument, after an end-of-options marker when it
// could be read as an option.
void push_prompt(std::vector<std::string>& arguments, const std::string& prompt)
{
    if (prompt.starts_with('-'))
        arguments.push_back("--");
    arguments.push_back(prompt);
}

// Where tool-server arguments go: before the prompt and its marker.
std::size_t prompt_position(const std::vector<std::string>& arguments)
{
    // Relies on the prompt being the last argument. For {"run", "hi"} the result is 1; for {"run",
    // "--", "-x"} it starts at 2 and steps back to 1, so that inserted options stay ahead of the
    // marker. An empty list gives 0.
    std::size_t position = arguments.empty() ? 0 : arguments.size() - 1;
    if (position > 0 && arguments[position - 1] == "--")
        --position;
    return position;
}

// The skills folder of an OpenCode turn: rebuilt from the assigned skills,
// never through a symbolic link. None when no skill is assigned.
Result<std::optional<fs::path>, std::string> prepare_skills_folder(const ThreadTurnLaunch& launch)
{
    // The id becomes a folder name below, so text that does not parse as a UUID is turned away
    // before the disk is touched.
    if (!parse_uuid(launch.thread_id))
        return Failure("thread id is not a UUID");
    std::vector<SkillFile> skills;
    if (launch.skills)
        skills = TRY(launch.skills());
    fs::path capabilities = launch.data_directory / "thread-capabilities";
    TRY(make_private_directory(capabilities));
    fs::path thread_folder = capabilities / launch.thread_id;
    TRY(make_private_directory(thread_folder));
    fs::path folder = thread_folder / "opencode-skills";
    std::error_code error;
    // The old folder goes before the check for an empty list, so a thread whose skills were all
    // unassigned does not keep those of an earlier turn. A folder that does not exist is no error
    // here.
    fs::remove_all(folder, error);
    if (error)
        return Failure("cannot remove the old skills folder");
    if (skills.empty())
        return std::optional<fs::path>();
    // The whole list is checked before the first file is written, so one bad skill fails the turn
    // without leaving a partly filled folder.
    for (const auto& skill : skills)
        if (!is_valid_skill_slug(skill.slug) || skill.content.empty() || skill.content.size() > 12'000)
            return Failure("invalid skill " + skill.slug);
    if (!write_skill_files(folder, skills))
        return Failure("cannot write the skills folder");
    return std::optional<fs::path>(folder);
}

// The turn's line from the agent's record, before its tool servers and
// prompt: leading arguments, permission, model, effort and session in the
// record's order. With `checked`, a value that push_flag_value refuses makes
// it false.
bool append_thread_line(const ThreadTurnLaunch& launch, const std::optional<std::string>& session,
                        std::string_view session_option, bool checked, std::vector<std::string>& a)
{
    // Appends to `a` as it goes, so a false result can leave part of the line behind and the
    // caller must drop it. With `checked` off no value is refused, which is why those callers
    // ignore the result.
    const auto& line = agent_facts(launch.agent).thread;
    append_template(a, line.leading, {.prompt = launch.prompt});
    // A read-only action takes precedence over the permission mode: a read-only turn never gets
    // the yolo or standard arguments.
    auto permission = [&] {
        if (launch.read_only)
            append_template(a,
                            *launch.read_only == ThreadEditorAction::plan ? line.read_only_plan : line.read_only_other,
                            {});
        else
            append_template(a, launch.permission_mode == ThreadPermissionMode::yolo ? line.yolo : line.standard, {});
    };
    // A missing value, or an agent whose record has no flag for it, is skipped and counts as
    // success.
    auto value = [&](std::string_view flag, const std::optional<std::string>& given) {
        if (!given || flag.empty())
            return true;
        if (checked)
            return push_flag_value(a, flag, *given);
        a.emplace_back(flag);
        a.push_back(*given);
        return true;
    };
    auto session_arguments = [&] {
        if (session)
            return value(session_option, session);
        append_template(a, line.without_session, {});
        return true;
    };
    // The order of evaluation is the order on the command line. permission_first gives permission,
    // model, effort, session; session_first gives session, model, effort, permission;
    // permission_last gives model, effort, session, permission. Reordering the operands of these
    // conditions would reorder the arguments.
    switch (line.order) {
    case ThreadLineOrder::permission_first:
        permission();
        return value(line.model_option, launch.model) && value(line.effort_option, launch.effort) &&
               session_arguments();
    case ThreadLineOrder::session_first:
        if (!session_arguments() || !value(line.model_option, launch.model) ||
            !value(line.effort_option, launch.effort))
            return false;
        permission();
        return true;
    case ThreadLineOrder::permission_last:
        if (!value(line.model_option, launch.model) || !value(line.effort_option, launch.effort) ||
            !session_arguments())
            return false;
        permission();
        return true;
    }
    return false;
}

Result<ThreadTurnCommand, std::string> claude_command(const ThreadTurnLaunch& launch, ThreadTurnCommand command)
{
    std::optional<json::object> servers;
    std::vector<std::string> allowed_tools;
    // Read-only turns get no browser servers even when a browser is given: `servers` and
    // `allowed_tools` then stay empty and their options are left out below.
    if (!launch.read_only && launch.browser) {
        if (!add_variables(command.environment, browser_mcp_environment(*launch.browser)))
            return Failure(BRIDGE_INVALID);
        servers = standard_mcp_servers_json(*launch.browser);
        if (!servers)
            return Failure(BRIDGE_INVALID);
        allowed_tools = claude_allowed_tools(launch.browser->servers);
    }
    if (!is_regular_file(launch.program))
        return Failure("Claude Code executable is unavailable.");
    if (!resolve_existing_directory(launch.worktree))
        return Failure("Claude Code worktree is unavailable.");
    if (launch.prompt.size() > 524'288)
        return Failure("Claude Code prompt exceeded its limit.");
    // A first turn has no session id, so the thread's own id is used and passed through the
    // new-session option. A later turn passes the id it was given through the resuming option.
    bool resume = launch.session_id.has_value();
    std::string session = resume ? *launch.session_id : launch.thread_id;
    if (session.empty() || session.size() > 128 || has_control_byte(session))
        return Failure(CLAUDE_SESSION_INVALID);

    auto& a = command.arguments;
    a.clear();
    const auto& line = agent_facts(launch.agent).thread;
    if (!append_thread_line(launch, session, resume ? line.session_option : line.new_session_option, true, a))
        return Failure(CLAUDE_SESSION_INVALID);
    // Claude Code's --allowedTools takes every word that follows it, so the
    // prompt stands before the tool-server options, as in agent runs. A
    // prompt that looks like an option goes last, after an end-of-options
    // marker, which also ends the list.
    bool marked = launch.prompt.starts_with('-');
    // With tools x and y, the prompt "hello" gives: hello, --mcp-config, the JSON,
    // --strict-mcp-config, --allowedTools, "x,y". The prompt "-v" gives the same options first,
    // then "--" and "-v".
    if (!marked)
        a.push_back(launch.prompt);
    if (servers) {
        auto text = bounded_json_text(*servers, 131'072);
        if (!text)
            return Failure(text.error() == JsonTextFailure::too_long
                               ? "Claude Code browser configuration exceeded its limit."
                               : CLAUDE_CONFIG_INVALID);
        a.insert(a.end(), {"--mcp-config", *text, "--strict-mcp-config"});
    }
    if (!allowed_tools.empty()) {
        if (allowed_tools.size() > 64)
            return Failure(CLAUDE_CONFIG_INVALID);
        std::string joined;
        for (const auto& name : allowed_tools) {
            // The names are joined with commas into a single argument, so a name that holds a
            // comma would be read as two tools.
            if (name.empty() || name.size() > 256 || has_control_byte(name) || name.find(',') != std::string::npos)
                return Failure(CLAUDE_CONFIG_INVALID);
            joined += (joined.empty() ? "" : ",") + name;
        }
        a.insert(a.end(), {"--allowedTools", joined});
    }
    if (marked)
        push_prompt(a, launch.prompt);
    return command;
}

Result<ThreadTurnCommand, std::string> opencode_command(const ThreadTurnLaunch& launch, ThreadTurnCommand command,
                                                        const std::optional<fs::path>& skills)
{
    if (launch.read_only)
        return Failure("OpenCode does not support read-only editor turns.");
    auto model = opencode_model_name(launch.model, launch.provider_id);
    set_variable(command.environment, "OPENCODE_DISABLE_AUTOUPDATE", "1");
    if (launch.browser || skills) {
        // Setting the variable for the child replaces any earlier value, so existing settings are
        // merged in first. The turn's own environment is asked before that of this process.
        auto existing = variable(command.environment, "OPENCODE_CONFIG_CONTENT");
        if (!existing)
            if (const char* inherited = std::getenv("OPENCODE_CONFIG_CONTENT"))
                existing = inherited;
        json::object base;
        if (existing) {
            boost::system::error_code error;
            auto parsed = json::parse(*existing, error);
            // Text that does not parse, or parses to something other than an object, is dropped
            // without an error, and the merge starts from an empty object.
            if (!error && parsed.is_object())
                base = std::move(parsed.as_object());
        }
        if (launch.browser) {
            if (!add_variables(command.environment, browser_mcp_environment(*launch.browser)))
                return Failure(BRIDGE_INVALID);
            auto merged = opencode_mcp_config_json(*launch.browser, std::move(base));
            if (!merged)
                return Failure(OPENCODE_CONFIG_INVALID);
            base = std::move(*merged);
        }
        // Works on the base that the browser step may already have extended, so both sets of
        // settings end up in the one serialized text, whose size is checked only after the last
        // merge.
        if (skills) {
            json::value configuration = std::move(base);
            if (!merge_skill_paths_setting(configuration, *skills))
                return Failure("The OpenCode skill configuration is invalid.");
            base = std::move(configuration.as_object());
        }
        std::string text = json::serialize(base);
        if (text.size() > 32'768)
            return Failure("The OpenCode configuration is too large.");
        set_variable(command.environment, "OPENCODE_CONFIG_CONTENT", text);
    }
    // Program arguments are C strings, so a prompt with a NUL byte would reach the agent cut
    // short.
    if (!is_directly_executable(launch.program) || !resolve_existing_directory(launch.worktree) ||
        launch.prompt.empty() || launch.prompt.size() > 131'072 || launch.prompt.find('\0') != std::string::npos)
        return Failure(OPENCODE_FAILED);
    if (model &&
        (model->empty() || model->size() > 400 || has_white_space(*model) || model->find('\0') != std::string::npos))
        return Failure(OPENCODE_FAILED);
    if (launch.effort && (launch.effort->empty() || launch.effort->size() > 64 || !only(*launch.effort, "._-")))
        return Failure(OPENCODE_FAILED);
    if (!valid_session(launch.session_id))
        return Failure(OPENCODE_FAILED);
    auto& a = command.arguments;
    a.clear();
    // append_thread_line reads the model from the launch, so a copy carries the converted name.
    // Values were checked above, hence the unchecked mode.
    ThreadTurnLaunch named = launch;
    named.model = model;
    append_thread_line(named, launch.session_id, agent_facts(launch.agent).thread.session_option, false, a);
    push_prompt(a, launch.prompt);
    return command;
}

Result<ThreadTurnCommand, std::string> generic_command(const ThreadTurnLaunch& launch, ThreadTurnCommand command)
{
    AgentKind agent = launch.agent;
    const auto& facts = agent_facts(agent);
    if (launch.read_only && !facts.thread.read_only_turns)
        return Failure("The selected agent does not support read-only editor turns.");
    // These checks come before the project's tool-server files are written, so a turn refused here
    // leaves no such files in the worktree.
    if (!resolve_existing_directory(launch.worktree) || launch.prompt.empty() || launch.prompt.size() > 524'288 ||
        launch.prompt.find('\0') != std::string::npos || !check_cli_value(launch.model, 400) ||
        !check_cli_value(launch.effort, 64) || !valid_session(launch.session_id))
        return Failure(GENERIC_FAILED);
    auto program = resolve_direct_program(agent, launch.program);
    if (!program)
        return Failure(GENERIC_FAILED);
    // Grok reads the prompt as the value of its print flag, so a prompt that
    // looks like an option cannot be kept from being read as one.
    if (facts.run.prompt == PromptPlacement::print_flag && launch.prompt.starts_with('-'))
        return Failure(GENERIC_FAILED);
    command.program = *program;
    auto& a = command.arguments;
    a.clear();
    append_thread_line(launch, launch.session_id, facts.thread.session_option, false, a);
    // For agents whose leading template already holds the prompt, adding it here would pass it
    // twice.
    if (!facts.thread.prompt_in_leading)
        push_prompt(a, launch.prompt);
    if (launch.browser) {
        // This variant takes its tool servers through the environment: the pairs go into a map,
        // are extended there and are written back. The other agents get project files, extra
        // arguments and bridge variables.
        if (facts.tool_servers.variant == ToolServerVariant::kilo_variable) {
            std::map<std::string, std::string> variables;
            for (const auto& [name, value] : command.environment)
                variables[name] = value;
            if (!kilo_config_content_env(*launch.browser, variables))
                return Failure(GENERIC_FAILED);
            for (const auto& [name, value] : variables)
                set_variable(command.environment, name, value);
        } else {
            auto files = write_project_mcp_configs(agent, *launch.browser);
            if (!files)
                return Failure(GENERIC_FAILED);
            // The guard travels with the command into the RunningTurn, so it is held for as long
            // as the turn.
            command.files = files->guard;
            // Two tool arguments t1 and t2 added to {"run", "--", "-x"} go in at 1, giving run,
            // t1, t2, --, -x. With the prompt in the leading part, the last argument is not the
            // prompt, so they go at the end.
            auto position = facts.thread.prompt_in_leading ? a.size() : prompt_position(a);
            a.insert(a.begin() + static_cast<std::ptrdiff_t>(position), files->arguments.begin(),
                     files->arguments.end());
            if (!add_variables(command.environment, browser_mcp_environment(*launch.browser)))
                return Failure(GENERIC_FAILED);
        }
    }
    return command;
}

}  // namespace

RunnerFamily runner_family(AgentKind agent)
{
    switch (agent_facts(agent).thread.runner) {
    case ThreadRunner::claude: return RunnerFamily::claude;
    case ThreadRunner::opencode: return RunnerFamily::opencode;
    default: return RunnerFamily::generic;
    }
}

// Appends the flag and its value together or nothing at all. Values of 1 to 1,024 bytes pass; a
// tab or line feed is refused like other control bytes.
bool push_flag_value(std::vector<std::string>& arguments, std::string_view flag, const std::string& value)
{
    if (value.empty() || value.size() > 1024 || has_control_byte(value))
        return false;
    arguments.emplace_back(flag);
    arguments.push_back(value);
    return true;
}

// Only checks and appends nothing. An absent value passes, an empty one does not.
bool check_cli_value(const std::optional<std::string>& value, std::size_t limit)
{
    return !value || (!value->empty() && value->size() <= limit && !has_nul_or_line_break(*value));
}

std::optional<std::string> resolve_direct_program(AgentKind agent, const std::string& program)
{
    fs::path path(program);
    std::string extension = ascii_lower(path.extension().string());
    // A .cmd file is accepted by its name, compared in lower case: "Gemini.CMD" has the stem
    // "gemini" and is returned as it was given, if it is a regular file. Other stems are refused
    // without trying the executable test. Grok and Antigravity skip this branch and must pass that
    // test.
    if (extension == ".cmd" && agent != AgentKind::grok && agent != AgentKind::antigravity) {
        std::string stem = ascii_lower(path.stem().string());
        static const std::vector<std::string> ALLOWED = {"pi",    "omp",    "kilo",         "agent",
                                                         "droid", "gemini", "cursor-agent", "command-code"};
        if (std::find(ALLOWED.begin(), ALLOWED.end(), stem) != ALLOWED.end() && is_regular_file(program))
            return program;
        return std::nullopt;
    }
    if (is_directly_executable(path))
        return program;
    return std::nullopt;
}

Result<ThreadTurnCommand, std::string> build_thread_turn_command(const ThreadTurnLaunch& launch)
{
    ThreadTurnCommand command;
    command.family = runner_family(launch.agent);
    command.program = launch.program;
    std::optional<fs::path> skills;
    // The skills folder is rebuilt on each OpenCode turn; the other families never touch it.
    if (command.family == RunnerFamily::opencode) {
        auto prepared = prepare_skills_folder(launch);
        if (!prepared) {
            log::warn("thread skills", prepared.error());
            return Failure(SKILLS_FAILED);
        }
        skills = *prepared;
    }
    command.environment = launch.environment;
    // Set after the launch's environment is copied, so these three replace values given there.
    set_variable(command.environment, "TERM", "xterm-256color");
    set_variable(command.environment, "COLORTERM", "truecolor");
    set_variable(command.environment, "TERM_PROGRAM", "quillmarrow");
    // The builders get this copy, so they see only the model and effort that the agent supports.
    ThreadTurnLaunch filtered = launch;
    std::tie(filtered.model, filtered.effort) = supported_model_and_effort(launch.agent, launch.model, launch.effort);
    switch (command.family) {
    case RunnerFamily::claude: return claude_command(filtered, std::move(command));
    case RunnerFamily::opencode: return opencode_command(filtered, std::move(command), skills);
    default: return generic_command(filtered, std::move(command));
    }
}

Result<std::unique_ptr<RunningTurn>, std::string> launch_thread_turn(const ThreadTurnLaunch& launch)
{
    auto command = TRY(build_thread_turn_command(launch));
    const char* transport = command.family == RunnerFamily::claude     ? "Claude Code transport unavailable."
                            : command.family == RunnerFamily::opencode ? OPENCODE_FAILED
                                                                       : GENERIC_FAILED;
    PipedChildOptions options;
    options.environment = command.environment;
    options.withheld_prefixes = withheld_environment_prefixes();
    // The prompt travels in the arguments, so the child has nothing to read from its input.
    options.null_input = true;
    auto child = spawn_piped_child(command.program, command.arguments, launch.worktree, options);
    if (!child) {
        log::warn("thread turn", child.error().message);
        return Failure(transport);
    }
    auto turn = std::make_unique<RunningTurn>();
    turn->family = command.family;
    turn->child = std::move(*child);
    turn->files = std::move(command.files);
    UniqueFd out = turn->child->take_stdout();
    UniqueFd err = turn->child->take_stderr();
    if (!out || !err)
        return Failure(transport);
    auto [sender, receiver] = ReaderChannel::open_unbounded();
    turn->messages = std::move(receiver);
    // Placeholders in the failed state; each case below assigns both.
    Result<NamedThread, std::string> stdout_thread = tl::unexpected(std::string());
    Result<NamedThread, std::string> stderr_thread = tl::unexpected(std::string());
    switch (command.family) {
    case RunnerFamily::claude:
        // Only this family keeps its standard error. The reader and the turn share ownership of
        // the tail, so it stays valid whichever of them ends first.
        turn->stderr_tail = std::make_shared<StderrTail>();
        stdout_thread = NamedThread::start("qm-claude-out",
                                           [pipe = std::move(out), sender = std::move(sender)]() mutable {
                                               read_claude_stdout(std::move(pipe), std::move(sender));
                                           });
        stderr_thread = NamedThread::start("qm-claude-err",
                                           [pipe = std::move(err), tail = turn->stderr_tail]() mutable {
                                               keep_stderr_tail(std::move(pipe), tail);
                                           });
        break;
    case RunnerFamily::opencode:
        // This name is exactly 15 bytes, the longest that Linux takes for a thread.
        stdout_thread = NamedThread::start("qm-opencode-out",
                                           [pipe = std::move(out), sender = std::move(sender)]() mutable {
                                               read_opencode_stdout(std::move(pipe), std::move(sender));
                                           });
        stderr_thread = NamedThread::start("qm-opencode-err", [pipe = std::move(err)]() mutable {
            drain_pipe_to_end(std::move(pipe), 4096);
        });
        break;
    default:
        stdout_thread = NamedThread::start("qm-generic-out",
                                           [pipe = std::move(out), sender = std::move(sender)]() mutable {
                                               read_generic_stdout(std::move(pipe), std::move(sender));
                                           });
        // The drain closes the pipe once 64 KiB have been read, so an agent that writes more to
        // standard error then meets a broken pipe.
        stderr_thread = NamedThread::start("qm-generic-err",
                                           [pipe = std::move(err)]() mutable { drain_pipe_bounded(std::move(pipe)); });
    }
    if (!stdout_thread || !stderr_thread) {
        // The child goes with the turn; the readers end with its pipes.
        turn->child->kill_and_reap();
        return Failure(transport);
    }
    turn->stdout_reader = std::move(*stdout_thread);
    turn->stderr_reader = std::move(*stderr_thread);
    return turn;
}

}  // namespace qm
