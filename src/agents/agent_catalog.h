#pragma once
// The built-in terminal profiles a workspace can open: two shells and the
// agent programs, in the order the snapshot lists them, and that list as the
// snapshot's agent catalogue.

#include <boost/json/array.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

struct DetectedAgentCli;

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

// The seventeen built-in terminal profiles with their availability in the
// given detection.
boost::json::array agent_cli_catalog(const std::vector<DetectedAgentCli>& detected);
// The executable of one of the fifteen agent profiles; none otherwise.
std::optional<std::string_view> agent_cli_executable(std::string_view id);

}  // namespace qm
