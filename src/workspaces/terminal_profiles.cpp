#include "workspaces/terminal_profiles.h"

#include "agents/agent_kind.h"
#include "terminals/profile_launch.h"

#include "common/uuid.h"
#include "workspaces/json_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <set>

namespace qm {

namespace {

using json_fields::Field;

// The terminal profile kinds: the shells, then the agents of the agent table.
const std::array<std::string_view, 25>& kind_names()
{
    static const auto names = [] {
        std::array<std::string_view, 25> all{};
        for (std::size_t index = 0; index < all.size(); ++index)
            all[index] = terminal_kind_text(index).value_or("");
        return all;
    }();
    return names;
}
constexpr std::array<std::string_view, 2> NAME_SOURCE_NAMES{"automatic", "manual"};
constexpr std::array<std::string_view, 2> PERMISSION_MODE_NAMES{"standard", "yolo"};

// Bounds may overshoot 1 by this much: the user interface computes them in
// floating point and a pane that reaches the edge may sum to 1.0000005.
constexpr double BOUNDS_TOLERANCE = 1.000001;
constexpr double MIN_PANE_EXTENT = 0.05;
constexpr std::size_t MAX_GRID_PANES = 9;

Result<TerminalPaneBounds, std::string> read_pane(const boost::json::value& value)
{
    TerminalPaneBounds pane;
    std::array<Field, 5> fields{{
        {"terminalId", true, json_fields::into_text(pane.terminal_id)},
        {"x", true, json_fields::into_number(pane.x)},
        {"y", true, json_fields::into_number(pane.y)},
        {"width", true, json_fields::into_number(pane.width)},
        {"height", true, json_fields::into_number(pane.height)},
    }};
    TRY(json_fields::read_record(value, fields, true, "TerminalPaneBounds"));
    return pane;
}

bool unit_fraction(double value)
{
    return std::isfinite(value) && value >= 0 && value <= 1;
}

bool valid_pane(const TerminalPaneBounds& pane)
{
    return parse_uuid(pane.terminal_id).has_value() && unit_fraction(pane.x) && unit_fraction(pane.y) &&
           unit_fraction(pane.width) && unit_fraction(pane.height) && pane.x + pane.width <= BOUNDS_TOLERANCE &&
           pane.y + pane.height <= BOUNDS_TOLERANCE && pane.width >= MIN_PANE_EXTENT &&
           pane.height >= MIN_PANE_EXTENT;
}

boost::json::array numbers_json(const std::vector<double>& numbers)
{
    boost::json::array array;
    array.reserve(numbers.size());
    for (double number : numbers)
        array.push_back(json_fields::number_value(number));
    return array;
}

}  // namespace

std::string_view terminal_kind_name(TerminalKind kind)
{
    return kind_names()[static_cast<std::size_t>(kind)];
}

std::optional<TerminalKind> terminal_kind_from_name(std::string_view name)
{
    for (std::size_t index = 0; index < kind_names().size(); ++index)
        if (kind_names()[index] == name)
            return static_cast<TerminalKind>(index);
    return std::nullopt;
}

bool is_retired_terminal_kind(TerminalKind kind)
{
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

boost::json::value permission_mode_json(PermissionMode mode)
{
    return boost::json::string(permission_mode_name(mode));
}

Result<TerminalProfile, std::string> read_terminal_profile(const boost::json::value& value)
{
    TerminalProfile profile;
    std::array<Field, 8> fields{{
        {"nameSource", false, json_fields::into_optional_enum(profile.name_source, NAME_SOURCE_NAMES)},
        {"effort", false, json_fields::into_optional_text(profile.effort)},
        {"id", true, json_fields::into_text(profile.id)},
        {"kind", true, json_fields::into_enum(profile.kind, kind_names())},
        {"model", false, json_fields::into_optional_text(profile.model)},
        {"name", true, json_fields::into_text(profile.name)},
        {"permissionMode", false, json_fields::into_optional_enum(profile.permission_mode, PERMISSION_MODE_NAMES)},
        {"profileId", false, json_fields::into_optional_text(profile.profile_id)},
    }};
    TRY(json_fields::read_record(value, fields, false, "TerminalProfile"));
    return profile;
}

Result<std::vector<TerminalProfile>, std::string> read_terminal_profiles(const boost::json::value& value)
{
    if (!value.is_array())
        return unexpected(json_fields::invalid_type(value, "a sequence"));
    std::vector<TerminalProfile> profiles;
    profiles.reserve(value.get_array().size());
    for (const auto& element : value.get_array())
        profiles.push_back(TRY(read_terminal_profile(element)));
    return profiles;
}

Result<std::optional<std::vector<TerminalPaneBounds>>, std::string> read_terminal_pane_bounds(
    const boost::json::value& value)
{
    if (value.is_null())
        return std::optional<std::vector<TerminalPaneBounds>>();
    if (!value.is_array())
        return unexpected(json_fields::invalid_type(value, "a sequence"));
    std::vector<TerminalPaneBounds> panes;
    for (const auto& element : value.get_array())
        panes.push_back(TRY(read_pane(element)));
    return std::optional<std::vector<TerminalPaneBounds>>(std::move(panes));
}

Result<TerminalGridSizes, std::string> read_terminal_grid_sizes(const boost::json::value& value)
{
    TerminalGridSizes sizes;
    std::array<Field, 3> fields{{
        {"columns", true, [&](const auto& v) -> Result<void, std::string> {
             sizes.columns = TRY(json_fields::read_numbers(v));
             return {};
         }},
        {"rows", true, [&](const auto& v) -> Result<void, std::string> {
             sizes.rows = TRY(json_fields::read_numbers(v));
             return {};
         }},
        {"panes", false, [&](const auto& v) -> Result<void, std::string> {
             sizes.panes = TRY(read_terminal_pane_bounds(v));
             return {};
         }},
    }};
    TRY(json_fields::read_record(value, fields, false, "TerminalGridSizes"));
    return sizes;
}

boost::json::object terminal_profile_to_json(const TerminalProfile& profile)
{
    boost::json::object object;
    if (profile.name_source)
        object.emplace("nameSource", NAME_SOURCE_NAMES[static_cast<std::size_t>(*profile.name_source)]);
    if (profile.effort)
        object.emplace("effort", *profile.effort);
    object.emplace("id", profile.id);
    object.emplace("kind", terminal_kind_name(profile.kind));
    if (profile.model)
        object.emplace("model", *profile.model);
    object.emplace("name", profile.name);
    if (profile.permission_mode)
        object.emplace("permissionMode", permission_mode_json(*profile.permission_mode));
    if (profile.profile_id)
        object.emplace("profileId", *profile.profile_id);
    return object;
}

void terminal_profiles_to_json(boost::json::object& tab, const std::vector<TerminalProfile>& profiles)
{
    boost::json::array terminals;
    terminals.reserve(profiles.size());
    for (const auto& profile : profiles)
        terminals.push_back(terminal_profile_to_json(profile));
    tab.insert_or_assign("terminals", std::move(terminals));
}

void terminal_grid_sizes_to_json(boost::json::object& tab, const TerminalGridSizes& sizes)
{
    boost::json::object object;
    object.emplace("columns", numbers_json(sizes.columns));
    object.emplace("rows", numbers_json(sizes.rows));
    if (sizes.panes) {
        boost::json::array panes;
        for (const auto& pane : *sizes.panes) {
            boost::json::object bounds;
            bounds.emplace("terminalId", pane.terminal_id);
            bounds.emplace("x", json_fields::number_value(pane.x));
            bounds.emplace("y", json_fields::number_value(pane.y));
            bounds.emplace("width", json_fields::number_value(pane.width));
            bounds.emplace("height", json_fields::number_value(pane.height));
            panes.push_back(std::move(bounds));
        }
        object.emplace("panes", std::move(panes));
    }
    tab.insert_or_assign("sizes", std::move(object));
}

bool valid_terminal_grid_sizes(const TerminalGridSizes& sizes)
{
    for (const auto* list : {&sizes.columns, &sizes.rows})
        for (double size : *list)
            if (!std::isfinite(size) || size <= 0)
                return false;
    if (!sizes.panes)
        return true;
    if (sizes.panes->size() > MAX_GRID_PANES)
        return false;
    std::set<std::string_view> terminal_ids;
    for (const auto& pane : *sizes.panes)
        if (!valid_pane(pane) || !terminal_ids.insert(pane.terminal_id).second)
            return false;
    return true;
}

}  // namespace qm
