#pragma once
// The terminals of a Terminal tab (`TerminalProfile`) and the saved sizes of
// its terminal grid (`TerminalGridSizes`, `TerminalPaneBounds`): the records,
// their JSON readers and writers, and the checks a submitted grid must pass.

#include "agents/agent_kind.h"
#include "common/result.h"

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The terminal kinds, in wire order: the seven shells named here, then one
// kind for each agent of the agent table, in its order (a kind's index minus
// `FIRST_AGENT_TERMINAL_KIND` is the agent's index in ALL_AGENT_KINDS).
enum class TerminalKind : std::uint8_t {
    powershell,
    cmd,
    git_bash,
    wsl,
    zsh,
    bash,
    custom,
};
inline constexpr std::size_t FIRST_AGENT_TERMINAL_KIND = 7;
inline constexpr std::size_t TERMINAL_KIND_COUNT = FIRST_AGENT_TERMINAL_KIND + ALL_AGENT_KINDS.size();

// The terminal kind that runs `agent`.
constexpr TerminalKind agent_terminal_kind(AgentKind agent)
{
    return static_cast<TerminalKind>(FIRST_AGENT_TERMINAL_KIND + static_cast<std::size_t>(agent));
}

std::string_view terminal_kind_name(TerminalKind kind);
std::optional<TerminalKind> terminal_kind_from_name(std::string_view name);
// "gemini", "aider" and "deepseek" can no longer be run in a terminal.
bool is_retired_terminal_kind(TerminalKind kind);

enum class TerminalNameSource : std::uint8_t { automatic, manual };

// Shared by terminal profiles, workspace creation, agent tasks, workspace
// threads and routines.
enum class PermissionMode : std::uint8_t { standard, yolo };

// "standard" or "yolo", exact case; anything else gives none.
std::optional<PermissionMode> permission_mode_from_text(std::string_view text);
std::string_view permission_mode_name(PermissionMode mode);
boost::json::value permission_mode_json(PermissionMode mode);

struct TerminalProfile {
    std::optional<TerminalNameSource> name_source;
    std::optional<std::string> effort;
    std::string id;
    TerminalKind kind = TerminalKind::zsh;
    std::optional<std::string> model;
    std::string name;
    std::optional<PermissionMode> permission_mode;
    std::optional<std::string> profile_id;

    friend bool operator==(const TerminalProfile&, const TerminalProfile&) = default;
};

struct TerminalPaneBounds {
    std::string terminal_id;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const TerminalPaneBounds&, const TerminalPaneBounds&) = default;
};

struct TerminalGridSizes {
    std::vector<double> columns;
    std::vector<double> rows;
    std::optional<std::vector<TerminalPaneBounds>> panes;

    friend bool operator==(const TerminalGridSizes&, const TerminalGridSizes&) = default;
};

// Readers: the JSON reader's refusal text on failure.
Result<TerminalProfile, std::string> read_terminal_profile(const boost::json::value& value);
Result<std::vector<TerminalProfile>, std::string> read_terminal_profiles(const boost::json::value& value);
Result<TerminalGridSizes, std::string> read_terminal_grid_sizes(const boost::json::value& value);
Result<std::optional<std::vector<TerminalPaneBounds>>, std::string> read_terminal_pane_bounds(
    const boost::json::value& value);

// One profile in its sent order: nameSource, effort, id, kind, model, name,
// permissionMode, profileId, absent optional members left out.
boost::json::object terminal_profile_to_json(const TerminalProfile& profile);
// Adds `terminals` to a tab object under construction.
void terminal_profiles_to_json(boost::json::object& tab, const std::vector<TerminalProfile>& profiles);
// Adds `sizes` to a tab object under construction.
void terminal_grid_sizes_to_json(boost::json::object& tab, const TerminalGridSizes& sizes);

// Sizes positive and finite; at most 9 panes with distinct UUID terminal ids
// and bounds inside the unit square (position plus extent up to 1.000001,
// extents at least 0.05).
bool valid_terminal_grid_sizes(const TerminalGridSizes& sizes);

}  // namespace qm
