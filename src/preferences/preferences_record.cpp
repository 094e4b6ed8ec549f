/*
 * Turns the preferences record into JSON and back, and supplies its built-in defaults. The
 * deserialize functions hand a value to the shared record reader, for which the specialisations
 * made here read the enumerations. Both written forms start from record::write; the value form is
 * then sorted by key, while the text form is serialised as it stands. has_exact_keys works apart
 * from these, on raw JSON, where keys unknown to the reader can still be seen.
 */
#include "preferences/preferences_record.h"

#include "common/json/json_text.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace qm {

namespace {

template <class E>
Result<E, record::Error> read_wire_name(std::string_view text)
{
    auto found = enum_from_wire_name<E>(text);
    if (!found)
        return tl::unexpected(record::unknown_variant(text, record::enum_names<E>()));
    return *found;
}

// A wire name, or the externally tagged form {"name": null} of a unit value.
template <class E>
Result<E, record::Error> read_wire_enum(const boost::json::value& value)
{
    if (const auto* text = value.if_string())
        return read_wire_name<E>(std::string_view(text->data(), text->size()));
    if (const auto* object = value.if_object()) {
        // Tested before begin() is dereferenced, as an empty object has no first member.
        if (object->size() != 1)
            return tl::unexpected(record::invalid_type(value, "string or map with a single key"));
        const auto& member = *object->begin();
        // The name is judged before the value. For TerminalCursorStyle, {"bold": 1} is refused for
        // its name, {"bar": 1} for its value, and {"bar": null} gives bar.
        auto found = TRY(read_wire_name<E>(std::string_view(member.key().data(), member.key().size())));
        if (!member.value().is_null())
            return tl::unexpected(record::invalid_type(member.value(), "unit variant"));
        return found;
    }
    return tl::unexpected(record::invalid_type(value, "string or map"));
}

// Sorts in place and depth first. Arrays keep the order of their elements, but objects inside them
// are sorted; scalars are left alone.
void sort_members(boost::json::value& value)
{
    if (auto* array = value.if_array()) {
        for (auto& element : *array)
            sort_members(element);
        return;
    }
    auto* object = value.if_object();
    if (!object)
        return;
    // Boost.JSON objects keep insertion order and offer no reordering, so the members are moved
    // out, sorted and inserted into a new object.
    std::vector<std::pair<std::string, boost::json::value>> members;
    members.reserve(object->size());
    for (auto& member : *object) {
        sort_members(member.value());
        members.emplace_back(std::string(member.key()), std::move(member.value()));
    }
    // std::string compares as unsigned bytes, so "Z" comes before "a". Keys in an object are
    // unique, so an unstable sort still gives one result.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With the same storage the final move assignment takes over the contents; with a different
    // one it would copy them.
    boost::json::object sorted(object->storage());
    sorted.reserve(members.size());
    for (auto& [key, member] : members)
        sorted.emplace(key, std::move(member));
    *object = std::move(sorted);
}

}  // namespace

namespace record {
// Defines the specialisations that the header declares. A declared one without a line here is
// undefined at link time as soon as it is used.
#define QM_PREFERENCE_ENUM_READER(E)                                                                                   \
    template <>                                                                                                        \
    Result<E, Error> read<E>(const boost::json::value& value)                                                          \
    {                                                                                                                  \
        return read_wire_enum<E>(value);                                                                               \
    }
QM_PREFERENCE_ENUM_READER(TerminalCursorStyle)
QM_PREFERENCE_ENUM_READER(TerminalThemeId)
QM_PREFERENCE_ENUM_READER(TerminalProfileIcon)
QM_PREFERENCE_ENUM_READER(QuickCommandMode)
QM_PREFERENCE_ENUM_READER(UsageLimitDisplayMode)
QM_PREFERENCE_ENUM_READER(UsageLimitProvider)
QM_PREFERENCE_ENUM_READER(UsageLimitWindowKind)
QM_PREFERENCE_ENUM_READER(LocalModelProviderKind)
QM_PREFERENCE_ENUM_READER(ModelCapability)
QM_PREFERENCE_ENUM_READER(AgentBudgetPeriod)
#undef QM_PREFERENCE_ENUM_READER
}  // namespace record

RuntimePreferences default_runtime_preferences_record()
{
    RuntimePreferences preferences;
    auto& terminal = preferences.terminal;
    // Filled although theme_id stays quillmarrow, as these members have no values of their own and
    // would be written as empty strings.
    terminal.custom_theme = TerminalColorTheme{
        .background = "#10151c",
        .foreground = "#dce5ef",
        .cursor = "#79e2bb",
        .selection_background = "#315747",
        .black = "#10151c",
        .red = "#e97878",
        .green = "#72cc90",
        .yellow = "#d9c766",
        .blue = "#5ca9e6",
        .magenta = "#c986e8",
        .cyan = "#6fc7c0",
        .white = "#dce5ef",
        .bright_black = "#677584",
        .bright_red = "#f39898",
        .bright_green = "#9ce3b1",
        .bright_yellow = "#f2dc8c",
        .bright_blue = "#86c5f4",
        .bright_magenta = "#dda7ec",
        .bright_cyan = "#8be0db",
        .bright_white = "#ffffff",
    };
    terminal.default_profile_id = "zsh";
    terminal.font_family = "Cascadia Mono, Consolas, monospace";
    terminal.font_size = 14;
    terminal.line_height = 1.0;
    terminal.osc52_clipboard_write = false;
    terminal.scrollback = 10000;
    const std::vector<UsageLimitWindowKind> both{UsageLimitWindowKind::session, UsageLimitWindowKind::weekly};
    preferences.usage_limits.providers = {
        {.enabled = true, .provider = UsageLimitProvider::codex, .windows = both},
        {.enabled = true, .provider = UsageLimitProvider::claude, .windows = both},
    };
    return preferences;
}

// Applies neither the caps nor the font size range of an update; read_runtime_preferences_update
// adds those.
Result<RuntimePreferences, std::string> deserialize_runtime_preferences(const boost::json::value& value)
{
    return record::read<RuntimePreferences>(value);
}

Result<TerminalSettings, std::string> deserialize_terminal_settings(const boost::json::value& value)
{
    return record::read<TerminalSettings>(value);
}

Result<UsageLimitPreferences, std::string> deserialize_usage_limit_preferences(const boost::json::value& value)
{
    return record::read<UsageLimitPreferences>(value);
}

boost::json::value runtime_preferences_to_value(const RuntimePreferences& preferences)
{
    auto value = record::write(preferences);
    // In the terminal section this puts customProfiles before customTheme, the reverse of their
    // declared order.
    sort_members(value);
    return value;
}

std::string runtime_preferences_to_text(const RuntimePreferences& preferences)
{
    return to_compact_json_text(record::write(preferences));
}

std::string to_compact_json_text(const boost::json::value& value) { return to_json_text(value); }

bool has_exact_keys(const boost::json::value& value, std::span<const std::string_view> names)
{
    const auto* object = value.if_object();
    // Object keys are unique, so equal counts and every name found leave no room for an extra key.
    // That holds only for distinct names: {"a", "a"} would also match an object with the keys a
    // and b.
    if (!object || object->size() != names.size())
        return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return object->contains(name); });
}

}  // namespace qm
