#pragma once
// The built-in terminal profiles a workspace can open: two shells and the
// agent programs, in the order the snapshot lists them.

#include <span>
#include <string_view>

namespace qm {

struct BuiltInTerminalProfile {
    std::string_view id;
    std::string_view name;
    // The shell's program, or the agent's executable searched on PATH.
    std::string_view command;
    bool agent = false;
};

std::span<const BuiltInTerminalProfile> built_in_terminal_profiles();
// The profile of `id`, matched exactly; null for any other text.
const BuiltInTerminalProfile* find_built_in_terminal_profile(std::string_view id);

}  // namespace qm
