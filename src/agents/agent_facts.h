#pragma once
// Each agent's facts in one record: its id, the names its terminals carry,
// its command-line manifest entry (help, support, capabilities), how its
// program is started in each mode (a terminal, an agent run, a thread turn),
// how a terminal resumes its session, how its models are discovered, how it
// is given the application's tool servers, and which parser reads its
// output. Every reader takes its facts from here; where a behaviour is code
// rather than data, the record names the variant that applies.
//
// Argument templates hold the arguments as the program takes them, with
// three placeholders: "{prompt}" (also inside an argument, "--print={prompt}"),
// "{session}" (the session id) and "{dir}" (the session folder).

#include "agents/agent_kind.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

using ArgumentTemplate = std::span<const std::string_view>;

// When a step of an agent run's command line applies.
enum class RunStepCondition : std::uint8_t {
    always,
    plan_only,
    not_plan_only,
    // Neither plan-only nor full access.
    standard,
    // Plan-only, or no full access.
    restricted,
    // Full access and not plan-only.
    full_access,
    resume,
    fresh,
};

struct RunStep {
    RunStepCondition when;
    ArgumentTemplate arguments;
};

// How the prompt travels on a non-interactive command line.
enum class PromptPlacement : std::uint8_t {
    none,
    // An argument of its own; one that begins with "-" goes last, after "--".
    positional,
    // The value of `prompt_option`; one that begins with "-" is joined to it
    // as "<option>=<prompt>".
    option_value,
    // Joined to the print flag as one argument, "--print=<prompt>".
    print_joined,
    // The value of "-p"; one that begins with "-" cannot be kept from being
    // read as an option and is refused.
    print_flag,
};

struct AgentRunFacts {
    // Empty: the agent cannot run.
    std::span<const RunStep> line;
    PromptPlacement prompt = PromptPlacement::none;
    std::string_view prompt_option;
    // The name of a run's terminal ("Droid agent run").
    std::string_view terminal_name;
    // The agent's part of a run's branch and worktree names.
    std::string_view slug;
    // The agent cannot continue its session from a resume flag alone: a
    // resumed run is given the continuation prompt.
    bool continues_with_prompt = false;
    AgentLaunchFlags flags;
    // Set on top of the run's environment (OpenCode: no self-update).
    std::span<const std::pair<std::string_view, std::string_view>> environment;
    // A model without "/" is given the provider's prefix (OpenCode).
    bool provider_prefixed_model = false;
    // Takes the output schema and final-message files (Codex).
    bool output_files = false;
    // Each run gets data, state and cache folders of its own, removed with
    // the run (OpenCode).
    bool isolated_state = false;
};

// How a terminal of the agent resumes its session.
enum class ResumeStyle : std::uint8_t {
    none,
    // When resuming: `with_id` and the explicit id, else `without_id`
    // (empty: nothing); the row ends there.
    continue_session,
    // Always: `resume_option` (when `resume_when` holds) or `fresh_option`,
    // with the pinned id, which becomes the terminal's session.
    pinned_session,
    // Goose's "session" subcommand (code).
    goose_session,
};

enum class ResumeCondition : std::uint8_t {
    // Restored with user input.
    resuming,
    // Restored with an explicit id.
    restored_with_explicit_id,
};

// How the session a terminal's agent started is found: its session store
// compared before and after the start (Codex, OpenCode), its history command
// asked when the terminal closes (Cline), or its index file below the home
// folder read when the terminal closes, keyed by folder (Antigravity) or a
// list of entries with their folder (Droid).
enum class SessionDiscovery : std::uint8_t {
    none,
    codex_store,
    opencode_store,
    history_command,
    folder_index,
    entries_index,
};

struct AgentResumeFacts {
    ResumeStyle style = ResumeStyle::none;
    // Before the existing arguments instead of after them.
    bool at_front = false;
    ArgumentTemplate with_id;
    ArgumentTemplate without_id;
    std::string_view resume_option;
    std::string_view fresh_option;
    ResumeCondition resume_when = ResumeCondition::resuming;
    // "--new-project" when not resuming and no project was named (Antigravity).
    bool new_project_when_fresh = false;
    // A stored session id that is not a UUID is dropped (Codex).
    bool session_id_is_uuid = false;
    // The replayed screen stays although the user typed nothing.
    bool keeps_replay_without_input = false;
    // A new session's id is found after the start, not chosen before it.
    bool session_found_after_start = false;
    // The terminal can be resumed at all.
    bool resumable = false;
    // A failed resume is recognised although the user typed nothing (the
    // agent resumes or pins its session on every start).
    bool fails_without_input = false;
    SessionDiscovery discovery = SessionDiscovery::none;
    // The index file, below the home folder.
    std::string_view index_file;
};

// How a terminal's agent is given the skills assigned to the terminal. The
// launch always writes the skills prompt to a file in the terminal's own
// folder ("the prompt file"); the folders named here are below that folder
// unless said otherwise.
enum class SkillsDelivery : std::uint8_t {
    none,
    // The prompt as Codex's developer instructions, "-c developer_instructions=<string>".
    developer_instructions,
    // `option` and the prompt file's path.
    prompt_file_option,
    // `option` and the prompt, after `lead`.
    prompt_option,
    // The skill files written into `folder`; `option` and that folder.
    folder_option,
    // The skill files written into `folder`, which is added to the skill
    // paths of the JSON configuration held in `variable`; `strict` refuses a
    // value already there that is not JSON.
    configuration_variable,
    // The prompt written as AGENTS.md, whose folder is added to the
    // comma-separated list in `variable`.
    instructions_folder_variable,
    // `variable` names the prompt file.
    prompt_file_variable,
    // The skill files written into `folder` below the working directory for
    // as long as the terminal runs (Cline: a prompt option would replace its
    // whole system prompt).
    working_directory_folder,
    // The skill files written into `folder`, named in a settings file that
    // also carries the user's own settings, which it replaces; `option` and
    // that file (Amp).
    settings_file,
    // A plugin with the skill files and its manifest in `folder`; `option`
    // and that folder (Cursor).
    plugin_folder,
};

struct AgentSkillsFacts {
    SkillsDelivery delivery = SkillsDelivery::none;
    std::string_view option;
    std::string_view variable;
    std::string_view folder;
    std::string_view lead;
    bool strict = false;
    // The prompt travels on the command line, where its size is limited.
    bool on_command_line = false;
    // The agent starts working on the prompt as on the user's own input.
    bool counts_as_input = false;
};

struct AgentTerminalFacts {
    AgentLaunchFlags flags;
    // Put in front of the arguments of every terminal.
    ArgumentTemplate leading;
    // Put in front unless the terminal has full access or already names the
    // first of them.
    ArgumentTemplate standard;
    AgentResumeFacts resume;
    AgentSkillsFacts skills;
};

enum class ThreadRunner : std::uint8_t { none, codex_app_server, claude, opencode, generic };

// Where the permission arguments stand in a thread turn's line.
enum class ThreadLineOrder : std::uint8_t {
    // Leading, model, effort, session, permission.
    permission_last,
    // Leading, permission, model, effort, session.
    permission_first,
    // Leading, session, model, effort, permission.
    session_first,
};

struct AgentThreadFacts {
    // A workspace thread can be made with the agent (it gets a runtime folder
    // of its name), whether or not a runner serves it yet.
    bool accepted = false;
    ThreadRunner runner = ThreadRunner::none;
    ArgumentTemplate leading;
    std::string_view model_option;
    // Empty: the effort is not passed.
    std::string_view effort_option;
    // Followed by the agent's session id of earlier turns.
    std::string_view session_option;
    // Non-empty: the first turn names its session, the thread's id (Claude Code).
    std::string_view new_session_option;
    ArgumentTemplate without_session;
    ArgumentTemplate standard;
    ArgumentTemplate yolo;
    // Whether read-only editor turns run, and their arguments.
    bool read_only_turns = false;
    ArgumentTemplate read_only_plan;
    ArgumentTemplate read_only_other;
    ThreadLineOrder order = ThreadLineOrder::permission_last;
    // The prompt is inside the leading arguments, not the last argument.
    bool prompt_in_leading = false;
    // The thread's read-only editor actions (ask, plan, review) are offered.
    bool read_only_editor_actions = false;
};

// How the models are asked for: a conversation with the program, then a
// listing command.
enum class ModelProbe : std::uint8_t { none, codex_app_server, claude_stream, copilot_rpc, cline_acp };
// The shape of a listing's lines: "provider/model" paths, JSON lines, one of
// the list sections after an "Available models" heading, or the model
// section of a help text.
enum class ModelListingParser : std::uint8_t {
    none,
    path_lines,
    json_lines,
    // "<id> - <description>".
    dash_described,
    // "- <id>" or "* <id>".
    bulleted,
    // "<id><tab>…", with or without a heading.
    tab_separated,
    // "<id>  <columns>", up to "Pass the full id".
    two_space_columns,
    // "<provider> <model> <columns>" after a "provider … model" heading.
    provider_columns,
    help_section,
};

struct AgentDiscoveryFacts {
    ModelProbe probe = ModelProbe::none;
    ArgumentTemplate probe_arguments;
    // The probe's messages are framed with Content-Length headers, not lines.
    bool content_length_framing = false;
    ArgumentTemplate listing;
    ArgumentTemplate refresh_listing;
    ModelListingParser parser = ModelListingParser::none;
    std::string_view listing_detail;
    std::string_view refresh_detail;
};

// How the application's tool servers reach the agent.
enum class ToolServerRoute : std::uint8_t { none, command_line_configuration, inline_arguments, project_file };
enum class ToolServerVariant : std::uint8_t {
    none,
    codex_overrides,
    claude_flags,
    opencode_variable,
    kilo_variable,
    copilot_inline,
    amp_inline,
    goose_extensions,
    standard_file,
    gemini_settings,
    cline_settings,
    cursor_file,
    grok_toml,
    pi_extension,
};

struct AgentToolServerFacts {
    ToolServerRoute route = ToolServerRoute::none;
    ToolServerVariant variant = ToolServerVariant::none;
    // The file below the worktree; "{session}" stands for the launch's session.
    std::string_view file;
    // A terminal's agent is told about the browser tools in its developer
    // instructions (Codex).
    bool browser_instructions = false;
};

// The parser of an agent run's output.
enum class AgentOutputParser : std::uint8_t { claude, codex, opencode, goose, generic };

struct AgentFacts {
    AgentKind kind;
    // "codex", "claude", …, "command-code", "pi", "kilo".
    std::string_view id;
    AgentTerminalNames names;
    // Its manifest entry; the unsupported agents share one.
    AgentCliAdapter cli;
    AgentTerminalFacts terminal;
    AgentRunFacts run;
    AgentThreadFacts thread;
    AgentDiscoveryFacts discovery;
    AgentToolServerFacts tool_servers;
    AgentOutputParser parser = AgentOutputParser::generic;
    // Extra entries that the program's help must name before a launch,
    // because another published program goes by the same name.
    ArgumentTemplate identity_entries;
    // The program refuses its full-access flag as the superuser.
    bool refuses_full_access_as_root = false;
    // Sign-in and sign-out are offered: the action ("login", "logout") is
    // run as `account_command` followed by the action (empty: the action
    // alone).
    bool account_actions = false;
    std::string_view account_command;
    // The agent can orchestrate a team (it plans the team's tasks).
    bool team_orchestrator = false;
};

const AgentFacts& agent_facts(AgentKind kind);
// Every agent's record, in `AgentKind` order.
std::span<const AgentFacts> all_agent_facts();

// The template with its placeholders filled in, wherever they stand in an
// argument; nothing in a filled-in value is read as a placeholder.
struct TemplateValues {
    std::string_view prompt;
    std::string_view session;
    std::string_view directory;
};
void append_template(std::vector<std::string>& arguments, ArgumentTemplate pattern, const TemplateValues& values);
std::vector<std::string> fill_template(ArgumentTemplate pattern, const TemplateValues& values);

// An agent run's command line before the launch flags: the steps of its
// record whose condition holds.
struct RunLineInput {
    TemplateValues values;
    bool resume = false;
    bool plan_only = false;
    bool full_access = false;
};
std::vector<std::string> agent_run_line(AgentKind kind, const RunLineInput& input);

}  // namespace qm
