/*
 * Translates terminal kinds and permission modes to their texts and back, carries terminal records
 * through the shared JSON reader and writer, and checks submitted grid sizes. Both translations
 * rest on position: the index of a name in its table is the value of the enumerator. The grid
 * check is separate from reading and has to be called on the finished record.
 */
#include "workspaces/terminal_profiles.h"

#include "agents/agent_kind.h"
#include "terminals/profile_launch.h"

#include "common/uuid.h"
#include "workspaces/workspace_json.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <set>

namespace qm {

namespace {

// The terminal profile kinds: the shells, then the agents of the agent table.
const std::array<std::string_view, TERMINAL_KIND_COUNT>& kind_names()
{
    // Built once, on the first call; the language makes this initialization safe across threads.
    // Agent kinds have no enumerators of their own, so their names are reached by index alone.
    static const auto names = [] {
        std::array<std::string_view, TERMINAL_KIND_COUNT> all{};
        for (std::size_t index = 0; index < all.size(); ++index)
            all[index] = terminal_kind_text(index).value_or("");
        return all;
    }();
    return names;
}
// In the order of PermissionMode, since permission_mode_from_text casts the index found.
constexpr std::array<std::string_view, 2> PERMISSION_MODE_NAMES{"standard", "yolo"};

// Bounds may overshoot 1 by this much: the user interface computes them in
// floating point and a pane that reaches the edge may sum to 1.0000005.
constexpr double BOUNDS_TOLERANCE = 1.000001;
constexpr double MIN_PANE_EXTENT = 0.05;
constexpr std::size_t MAX_GRID_PANES = 9;

bool unit_fraction(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

bool valid_pane(const TerminalPaneBounds& pane)
{
    // The tolerance applies only to the sums; each single value must stay within 0 and 1. With x
    // at 0.7, a width of 0.3 passes, while 0.31 reaches 1.01 and is refused.
    return parse_uuid(pane.terminal_id).has_value() && unit_fraction(pane.x) && unit_fraction(pane.y) &&
           unit_fraction(pane.width) && unit_fraction(pane.height) && pane.x + pane.width <= BOUNDS_TOLERANCE &&
           pane.y + pane.height <= BOUNDS_TOLERANCE && pane.width >= MIN_PANE_EXTENT && pane.height >= MIN_PANE_EXTENT;
}

}  // namespace

std::span<const std::string_view> terminal_kind_names() { return kind_names(); }

// The index is not checked, so the kind must be below TERMINAL_KIND_COUNT.
std::string_view terminal_kind_name(TerminalKind kind) { return kind_names()[static_cast<std::size_t>(kind)]; }

std::optional<TerminalKind> terminal_kind_from_name(std::string_view name)
{
    for (std::size_t index = 0; index < kind_names().size(); ++index)
        if (kind_names()[index] == name)
            return static_cast<TerminalKind>(index);
    return std::nullopt;
}

bool is_retired_terminal_kind(TerminalKind kind)
{
    // The kind's name doubles as an agent id. A name that belongs to no agent gives false.
    auto agent = agent_kind_from_id(terminal_kind_name(kind));
    return agent && is_unsupported_agent(*agent);
}

std::optional<PermissionMode> permission_mode_from_text(std::string_view text)
{
    for (std::size_t index = 0; index < PERMISSION_MODE_NAMES.size(); ++index)
        if (PERMISSION_MODE_NAMES[index] == text)
            return static_cast<PermissionMode>(index);
    return std::nullopt;
}

std::string_view permission_mode_name(PermissionMode mode)
{
    return mode == PermissionMode::yolo ? "yolo" : "standard";
}

boost::json::value permission_mode_json(PermissionMode mode) { return boost::json::string(permission_mode_name(mode)); }

Result<TerminalProfile, std::string> read_terminal_profile(const boost::json::value& value)
{
    return record::read<TerminalProfile>(value);
}

Result<std::vector<TerminalProfile>, std::string> read_terminal_profiles(const boost::json::value& value)
{
    return record::read<std::vector<TerminalProfile>>(value);
}

Result<std::optional<std::vector<TerminalPaneBounds>>, std::string> read_terminal_pane_bounds(
    const boost::json::value& value)
{
    return record::read<std::optional<std::vector<TerminalPaneBounds>>>(value);
}

Result<TerminalGridSizes, std::string> read_terminal_grid_sizes(const boost::json::value& value)
{
    return record::read<TerminalGridSizes>(value);
}

boost::json::object terminal_profile_to_json(const TerminalProfile& profile)
{
    // The written value is a temporary, so its object is moved out instead of copied.
    return std::move(record::write(profile).as_object());
}

void terminal_profiles_to_json(boost::json::object& tab, const std::vector<TerminalProfile>& profiles)
{
    // Replaces a "terminals" member that the tab already has.
    tab.insert_or_assign("terminals", record::write(profiles));
}

void terminal_grid_sizes_to_json(boost::json::object& tab, const TerminalGridSizes& sizes)
{
    tab.insert_or_assign("sizes", record::write(sizes));
}

bool valid_terminal_grid_sizes(const TerminalGridSizes& sizes)
{
    // Columns and rows follow the same rule. Empty lists pass, and the sizes need not add up to a
    // given total.
    for (const auto* list : {&sizes.columns, &sizes.rows})
        for (double size : *list)
            if (!std::isfinite(size) || size <= 0)
                return false;
    // Pane bounds are optional, and without them the columns and rows decide alone.
    if (!sizes.panes)
        return true;
    if (sizes.panes->size() > MAX_GRID_PANES)
        return false;
    // Holds views into the pane records, which outlive this check.
    std::set<std::string_view> terminal_ids;
    // The bounds and the UUID are checked first; then a failed insert reveals a second pane for
    // the same terminal.
    for (const auto& pane : *sizes.panes)
        if (!valid_pane(pane) || !terminal_ids.insert(pane.terminal_id).second)
            return false;
    return true;
}

}  // namespace qm
