#pragma once
// The agent command-line programs the application can drive (`AgentKind`)
// and the readers of their facts: the program name on PATH, the command text
// of its terminal profile, the names its terminals carry, how its
// non-interactive interface is recognised, how far it is supported, how it is
// given full access, and what it can do. The facts themselves stand in each
// agent's one record (agent_facts.h).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm {

// Closed and ordered: a terminal profile's agent kinds follow the seven shell
// kinds in this order.
enum class AgentKind : std::uint8_t {
    codex,
    claude,
    opencode,
    gemini,
    copilot,
    aider,
    goose,
    cline,
    amp,
    cursor,
    droid,
    deepseek,
    grok,
    antigravity,
    omp,
    command_code,
    pi,
    kilo,
};

inline constexpr std::array<AgentKind, 18> ALL_AGENT_KINDS = {
    AgentKind::codex,        AgentKind::claude,   AgentKind::opencode, AgentKind::gemini,      AgentKind::copilot,
    AgentKind::aider,        AgentKind::goose,    AgentKind::cline,    AgentKind::amp,         AgentKind::cursor,
    AgentKind::droid,        AgentKind::deepseek, AgentKind::grok,     AgentKind::antigravity, AgentKind::omp,
    AgentKind::command_code, AgentKind::pi,       AgentKind::kilo,
};

// "codex", "claude", …, "command-code", "pi", "kilo".
std::string_view agent_kind_id(AgentKind kind);
std::optional<AgentKind> agent_kind_from_id(std::string_view id);

// How full access (permission mode yolo) reaches the agent: 0 through its
// own flag, 1 Goose's mode variable, 2 not at all (Pi), 3 the agent cannot
// run.
enum class FullAccessControl : std::uint8_t { flag = 0, goose = 1, none = 2, unsupported = 3 };

enum class AdapterSupport : std::uint8_t { supported = 0, conditionally_supported = 1, experimental = 2 };
enum class ContinuationSupport : std::uint8_t { native = 0, context_replay = 1, unsupported = 2 };
enum class ModelDiscoverySupport : std::uint8_t { native = 0, manual = 1, unsupported = 2 };

// What an agent can do; the catalogue writes each under its camelCase name.
struct AgentCliCapabilities {
    // "cli-managed" when set, else "inspectable".
    bool cli_managed_authentication = false;
    bool cancellation = false;
    ContinuationSupport continuation = ContinuationSupport::unsupported;
    bool effort_selection = false;
    ModelDiscoverySupport model_discovery = ModelDiscoverySupport::unsupported;
    bool model_selection = false;
    // "heuristic" when set, else "structured".
    bool heuristic_needs_input = false;
    // "text" when set, else "structured".
    bool text_output = false;
    bool plugins = false;
    bool read_only = false;
    bool skills = false;
    bool team_run = false;
    bool task = false;
    bool thread = false;
    bool routine = false;
};

struct AgentCliAdapter {
    std::string_view display_name;
    // Searched on PATH and started for the agent's terminal profile.
    std::string_view executable;
    // The command text its terminal profile must carry.
    std::string_view command_text;
    // Make the program print its non-interactive help.
    std::span<const std::string_view> help_arguments;
    // Flags and words the help must name for the adapter to be usable.
    std::span<const std::string_view> required_entries;
    std::string_view key_entry;
    AdapterSupport support;
    AgentKind kind;
    FullAccessControl full_access;
    // Whether the agent has a read-only mode; the capabilities' read_only
    // says the same.
    bool has_read_only_mode;
    AgentCliCapabilities capabilities;
};

// The entry of `kind`; gemini, aider and deepseek share the "Unsupported CLI"
// entry, whose executable and command text are empty.
const AgentCliAdapter& agent_cli_adapter(AgentKind kind);
// The entry of the agent whose id is `id`; none for any other text.
const AgentCliAdapter* find_agent_cli_adapter(std::string_view id);
const AgentCliCapabilities& agent_cli_capabilities(AgentKind kind);

// The fifteen runnable agents in manifest order (codex, claude, opencode,
// copilot, goose, cline, amp, cursor, droid, grok, antigravity, omp,
// command-code, pi, kilo); the shared unsupported entry is not among them.
std::span<const AgentCliAdapter> agent_cli_manifest();

// gemini, aider and deepseek can no longer be run.
bool is_unsupported_agent(AgentKind kind);

// The names an agent's terminals carry. The profile name is what the
// terminal profile lists show (empty: the agent has no terminal profile);
// a terminal named by any of the names, optionally followed by a space and
// a number, carries its agent's default name.
struct AgentTerminalNames {
    std::string_view profile_name;
    std::array<std::string_view, 2> other_names;
};

const AgentTerminalNames& agent_terminal_names(AgentKind kind);

// How the program is started: interactively in a terminal, or for an agent
// run (its non-interactive command, such as "exec" or "-p").
enum class AgentLaunchMode : std::uint8_t { interactive, non_interactive };

// The flags that carry the launch's full access, model and effort, as the
// agent's program takes them in one launch mode; each was run against the
// published program (scripts/check-agent-command-lines.py).
struct AgentLaunchFlags {
    // Added when full access applies; empty: the mode has no such flag.
    std::span<const std::string_view> full_access;
    // Added before the model ("--model"); empty: the mode takes no model.
    std::string_view model_option;
    // Added before the effort; empty: the mode takes no effort.
    std::string_view effort_option;
    // Non-empty: the effort is one setting, <setting>="<effort>" (Codex).
    std::string_view effort_setting;
    // Shown in the terminal when a model or effort was chosen that the mode
    // cannot take, instead of passing it where the program would read it as
    // prompt text.
    std::string_view left_out_note;
};

const AgentLaunchFlags& agent_launch_flags(AgentKind kind, AgentLaunchMode mode);

// Whether the agent's program refuses its full-access flag when it runs as
// the superuser (Claude Code: "cannot be used with root/sudo privileges").
bool refuses_full_access_as_root(AgentKind kind);

// Extra entries that the program's help must name before a launch, because
// another published program goes by the same name; empty: no check.
std::span<const std::string_view> agent_identity_entries(AgentKind kind);

}  // namespace qm
