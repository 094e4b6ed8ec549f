/*
 * Keeps a fixed table of terminal profiles and finds entries in it by id.
 */
#include "workspaces/terminal_catalog.h"

#include <array>

namespace qm {

namespace {

// The order is what callers of built_in_terminal_profiles see. The command can differ from the id:
// "cursor" runs cursor-agent and "antigravity" runs agy.
constexpr std::array<BuiltInTerminalProfile, 17> PROFILES{{
    {"zsh", "zsh", "/bin/zsh", false},
    {"bash", "Bash", "/bin/bash", false},
    {"codex", "Codex", "codex", true},
    {"omp", "Oh My Pi", "omp", true},
    {"command-code", "Command Code", "command-code", true},
    {"pi", "Pi", "pi", true},
    {"kilo", "Kilo Code", "kilo", true},
    {"claude", "Claude Code", "claude", true},
    {"opencode", "OpenCode", "opencode", true},
    {"copilot", "GitHub Copilot CLI", "copilot", true},
    {"goose", "Goose", "goose", true},
    {"cline", "Cline CLI", "cline", true},
    {"amp", "Amp", "amp", true},
    {"cursor", "Cursor Agent", "cursor-agent", true},
    {"droid", "Droid", "droid", true},
    {"grok", "Grok Build", "grok", true},
    {"antigravity", "Antigravity", "agy", true},
}};

}  // namespace

std::span<const BuiltInTerminalProfile> built_in_terminal_profiles()
{
    return PROFILES;
}

// The pointer refers to the static table, so it stays valid and must not be freed. "Bash" gives
// null, as the id is "bash".
const BuiltInTerminalProfile* find_built_in_terminal_profile(std::string_view id)
{
    for (const auto& profile : PROFILES)
        if (profile.id == id)
            return &profile;
    return nullptr;
}

}  // namespace qm
