#pragma once
// The agent command-line programs the application can drive (`AgentKind`),
// and the compiled-in facts of each that launching it needs: the program
// name on PATH, the command text of its terminal profile, how it is given
// full access, and whether it takes a model or an effort.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// Closed and ordered: a terminal profile's agent kinds follow the seven shell
// kinds in this order.
enum class AgentKind : std::uint8_t {
    codex, claude, opencode, gemini, copilot, aider, goose, cline, amp,
    cursor, droid, deepseek, grok, antigravity, omp, command_code, pi, kilo,
};

inline constexpr std::array<AgentKind, 18> ALL_AGENT_KINDS = {
    AgentKind::codex,  AgentKind::claude, AgentKind::opencode, AgentKind::gemini,      AgentKind::copilot,
    AgentKind::aider,  AgentKind::goose,  AgentKind::cline,    AgentKind::amp,         AgentKind::cursor,
    AgentKind::droid,  AgentKind::deepseek, AgentKind::grok,   AgentKind::antigravity, AgentKind::omp,
    AgentKind::command_code, AgentKind::pi, AgentKind::kilo,
};

// "codex", "claude", …, "command-code", "pi", "kilo".
std::string_view agent_kind_id(AgentKind kind);
std::optional<AgentKind> agent_kind_from_id(std::string_view id);

// How full access (permission mode yolo) reaches the agent: 0 through its
// own flag, 1 Goose's mode variable, 2 not at all (Oh My Pi, Pi), 3 the agent
// cannot run.
enum class FullAccessControl : std::uint8_t { flag = 0, goose = 1, none = 2, unsupported = 3 };

struct AgentCliAdapter {
    std::string_view display_name;
    // Searched on PATH and started for the agent's terminal profile.
    std::string_view executable;
    // The command text its terminal profile must carry.
    std::string_view command_text;
    AgentKind kind;
    FullAccessControl full_access;
    bool model_selection;
    bool effort_selection;
};

// The entry of `kind`; gemini, aider and deepseek share the "Unsupported CLI"
// entry, whose executable and command text are empty.
const AgentCliAdapter& agent_cli_adapter(AgentKind kind);

// gemini, aider and deepseek can no longer be run.
bool is_unsupported_agent(AgentKind kind);

}  // namespace qm
