#include "agents/agent_kind.h"

#include <algorithm>

namespace qm {

namespace {

constexpr std::array<std::string_view, 18> AGENT_IDS = {
    "codex", "claude", "opencode", "gemini", "copilot", "aider",       "goose", "cline",        "amp",
    "cursor", "droid", "deepseek", "grok",   "antigravity", "omp", "command-code", "pi", "kilo",
};

using FA = FullAccessControl;

constexpr std::array<AgentCliAdapter, 15> MANIFEST = {{
    {"Codex", "codex", "codex", AgentKind::codex, FA::flag, true, true},
    {"Claude Code", "claude", "claude", AgentKind::claude, FA::flag, true, true},
    {"OpenCode", "opencode", "opencode", AgentKind::opencode, FA::flag, true, true},
    {"GitHub Copilot CLI", "copilot", "copilot", AgentKind::copilot, FA::flag, true, false},
    {"Goose", "goose", "goose", AgentKind::goose, FA::goose, false, false},
    {"Cline CLI", "cline", "cline", AgentKind::cline, FA::flag, true, true},
    {"Amp", "amp", "amp", AgentKind::amp, FA::flag, false, false},
    {"Cursor Agent", "cursor-agent", "cursor", AgentKind::cursor, FA::flag, true, false},
    {"Droid", "droid", "droid", AgentKind::droid, FA::flag, true, true},
    {"Grok Build", "grok", "grok", AgentKind::grok, FA::flag, true, true},
    {"Antigravity", "agy", "antigravity", AgentKind::antigravity, FA::flag, true, true},
    {"Oh My Pi", "omp", "omp", AgentKind::omp, FA::none, true, true},
    {"Command Code", "command-code", "command-code", AgentKind::command_code, FA::flag, true, true},
    {"Pi", "pi", "pi", AgentKind::pi, FA::none, true, true},
    {"Kilo Code", "kilo", "kilo", AgentKind::kilo, FA::flag, true, false},
}};

constexpr AgentCliAdapter UNSUPPORTED{"Unsupported CLI", "", "", AgentKind::deepseek, FA::unsupported, false, false};

}  // namespace

std::string_view agent_kind_id(AgentKind kind) { return AGENT_IDS[static_cast<std::size_t>(kind)]; }

std::optional<AgentKind> agent_kind_from_id(std::string_view id)
{
    auto found = std::find(AGENT_IDS.begin(), AGENT_IDS.end(), id);
    if (found == AGENT_IDS.end())
        return std::nullopt;
    return static_cast<AgentKind>(found - AGENT_IDS.begin());
}

bool is_unsupported_agent(AgentKind kind)
{
    return kind == AgentKind::gemini || kind == AgentKind::aider || kind == AgentKind::deepseek;
}

const AgentCliAdapter& agent_cli_adapter(AgentKind kind)
{
    for (const auto& entry : MANIFEST)
        if (entry.kind == kind)
            return entry;
    return UNSUPPORTED;
}

}  // namespace qm
