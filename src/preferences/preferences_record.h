/*
 * Models the runtime preferences as nested plain structs, from the single sections up to
 * RuntimePreferences. Each struct and enumeration is described to Boost.Describe, and the shared
 * record code works from these descriptions, so the described names and their order decide the
 * JSON keys, the text form and the positions of the array form. The member initialisers are just
 * the starting state of a fresh object; default_runtime_preferences_record sets the theme, font
 * and provider values on top. Updates are held to the key tables in preferences_update.cpp, which
 * must change together with the described members.
 */
#pragma once
// The RuntimePreferences record and its sections, as stored under
// `runtime_preferences_v2`, with their reader and their two written forms.
//
// Reading follows the shared record reader: objects by camelCase key (other
// keys skipped), or arrays by position; enumerations by exact wire name, or
// as an object whose single key is the wire name with a null value.
// Writing emits every member (none as null) and enumerations as wire names.

#include "agents/agent_kind_record.h"
#include "common/json/record.h"
#include "common/json/wire_name.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class TerminalCursorStyle : std::uint8_t { block, underline, bar };
// Wire names are derived from these enumerators, so renaming one changes which stored documents
// can be read. An enumerator left out of the description has no wire name.
BOOST_DESCRIBE_ENUM(TerminalCursorStyle, block, underline, bar)

enum class TerminalThemeId : std::uint8_t {
    quillmarrow,
    vscode_dark,
    dracula,
    nord,
    solarized_dark,
    high_contrast,
    custom,
};
BOOST_DESCRIBE_ENUM(TerminalThemeId, quillmarrow, vscode_dark, dracula, nord, solarized_dark, high_contrast, custom)

// GNU C++ predefines `linux` as a macro; the wire name needs the plain word.
#pragma push_macro("linux")
#undef linux
enum class TerminalProfileIcon : std::uint8_t { terminal, powershell, command, git, linux, robot };
// Kept before the pop as well: with the macro back, linux in this list would expand to 1. Code
// that names TerminalProfileIcon::linux after this header meets the same macro where it is
// predefined.
BOOST_DESCRIBE_ENUM(TerminalProfileIcon, terminal, powershell, command, git, linux, robot)
#pragma pop_macro("linux")

enum class QuickCommandMode : std::uint8_t { insert, run };
BOOST_DESCRIBE_ENUM(QuickCommandMode, insert, run)

enum class UsageLimitDisplayMode : std::uint8_t { used, remaining };
BOOST_DESCRIBE_ENUM(UsageLimitDisplayMode, used, remaining)

enum class UsageLimitProvider : std::uint8_t { codex, claude };
BOOST_DESCRIBE_ENUM(UsageLimitProvider, codex, claude)

enum class UsageLimitWindowKind : std::uint8_t { session, weekly };
BOOST_DESCRIBE_ENUM(UsageLimitWindowKind, session, weekly)

enum class LocalModelProviderKind : std::uint8_t { ollama, openai_compatible };
BOOST_DESCRIBE_ENUM(LocalModelProviderKind, ollama, openai_compatible)

enum class ModelCapability : std::uint8_t { chat, tools, vision, reasoning, embeddings };
BOOST_DESCRIBE_ENUM(ModelCapability, chat, tools, vision, reasoning, embeddings)

enum class AgentBudgetPeriod : std::uint8_t { day, month };
BOOST_DESCRIBE_ENUM(AgentBudgetPeriod, day, month)

template <>
struct EnumTraits<TerminalThemeId> {
    // Underscores become hyphens: vscode_dark is stored as "vscode-dark" and high_contrast as
    // "high-contrast". The specialisation must be declared before anything uses the traits of this
    // enumeration.
    static constexpr NameStyle style = NameStyle::kebab;
};
template <>
struct EnumTraits<LocalModelProviderKind> {
    static constexpr NameStyle style = NameStyle::kebab;
};

// Enumerations of the preferences also read from {"wireName": null}.
namespace record {
// These declarations must be visible before the record reader is instantiated for a struct that
// holds such a member; otherwise the general template would be picked for it. A further
// enumeration needs a declaration here and a line in the macro list of preferences_record.cpp.
template <>
Result<TerminalCursorStyle, Error> read<TerminalCursorStyle>(const boost::json::value& value);
template <>
Result<TerminalThemeId, Error> read<TerminalThemeId>(const boost::json::value& value);
template <>
Result<TerminalProfileIcon, Error> read<TerminalProfileIcon>(const boost::json::value& value);
template <>
Result<QuickCommandMode, Error> read<QuickCommandMode>(const boost::json::value& value);
template <>
Result<UsageLimitDisplayMode, Error> read<UsageLimitDisplayMode>(const boost::json::value& value);
template <>
Result<UsageLimitProvider, Error> read<UsageLimitProvider>(const boost::json::value& value);
template <>
Result<UsageLimitWindowKind, Error> read<UsageLimitWindowKind>(const boost::json::value& value);
template <>
Result<LocalModelProviderKind, Error> read<LocalModelProviderKind>(const boost::json::value& value);
template <>
Result<ModelCapability, Error> read<ModelCapability>(const boost::json::value& value);
template <>
Result<AgentBudgetPeriod, Error> read<AgentBudgetPeriod>(const boost::json::value& value);
}  // namespace record

// ---- the sections ----

struct TerminalColorTheme {
    // Colours are plain text. The defaults write them as # and six hexadecimal digits, but the
    // shape test looks at the twenty keys and not at the text.
    std::string background;
    std::string foreground;
    std::string cursor;
    std::string selection_background;
    std::string black;
    std::string red;
    std::string green;
    std::string yellow;
    std::string blue;
    std::string magenta;
    std::string cyan;
    std::string white;
    std::string bright_black;
    std::string bright_red;
    std::string bright_green;
    std::string bright_yellow;
    std::string bright_blue;
    std::string bright_magenta;
    std::string bright_cyan;
    std::string bright_white;

    // Compares every member, so a new one is covered without a change here. In a struct that holds
    // other sections this works only while each of them has its own operator==.
    bool operator==(const TerminalColorTheme&) const = default;
};
// A member left out of this list is neither read nor written. One added here also belongs in
// THEME_KEYS, since an update is refused when its keys and that table differ.
BOOST_DESCRIBE_STRUCT(TerminalColorTheme, (),
                      (background, foreground, cursor, selection_background, black, red, green, yellow, blue, magenta,
                       cyan, white, bright_black, bright_red, bright_green, bright_yellow, bright_blue, bright_magenta,
                       bright_cyan, bright_white))

struct ResourceManagerPreferences {
    bool enabled = true;
    bool show_cpu = true;
    bool show_memory = true;
    bool show_terminals = true;

    bool operator==(const ResourceManagerPreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResourceManagerPreferences, (), (enabled, show_cpu, show_memory, show_terminals))

struct NotificationPreferences {
    bool enabled = true;
    bool needs_input = true;
    bool task_completed = true;
    bool task_failed = true;

    bool operator==(const NotificationPreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(NotificationPreferences, (), (enabled, needs_input, task_completed, task_failed))

struct LocalModelConfiguration {
    std::vector<ModelCapability> capabilities;
    // May be null, but an update must still carry the key, as MODEL_KEYS asks for all five.
    std::optional<std::int64_t> context_window;
    bool enabled = false;
    std::string id;
    std::string name;

    bool operator==(const LocalModelConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalModelConfiguration, (), (capabilities, context_window, enabled, id, name))

struct LocalModelProvider {
    std::optional<std::string> api_key_environment;
    std::string base_url;
    bool enabled = false;
    std::string id;
    LocalModelProviderKind kind = LocalModelProviderKind::ollama;
    std::string model_prefix;
    std::vector<LocalModelConfiguration> models;
    std::string name;

    bool operator==(const LocalModelProvider&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalModelProvider, (),
                      (api_key_environment, base_url, enabled, id, kind, model_prefix, models, name))

struct TimelinePreferences {
    // Normalisation keeps the first occurrence of each id in order, comparing exactly: a, B, a, b
    // becomes a, B, b.
    std::vector<std::string> excluded_workspace_ids;
    bool record_file_paths = true;
    bool record_prompts = true;
    bool record_structured_payloads = true;
    std::optional<std::int64_t> retention_days;

    bool operator==(const TimelinePreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(TimelinePreferences, (),
                      (excluded_workspace_ids, record_file_paths, record_prompts, record_structured_payloads,
                       retention_days))
// Refused by the name that the interface knows it by.
template <>
struct RecordTraits<TimelinePreferences> : DefaultRecordTraits {
    static constexpr std::string_view name = "BlackboxPreferences";
};

// The agent alone is the key when an update is normalised, whatever the period. A codex budget by
// day followed by a codex budget by month leaves just the monthly one, in the place of the first.
struct AgentUsageBudget {
    AgentKind agent = AgentKind::codex;
    bool enabled = false;
    std::optional<std::int64_t> max_runs;
    std::optional<std::int64_t> max_tokens;
    AgentBudgetPeriod period = AgentBudgetPeriod::day;

    bool operator==(const AgentUsageBudget&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentUsageBudget, (), (agent, enabled, max_runs, max_tokens, period))

struct CustomTerminalProfile {
    std::vector<std::string> args;
    std::string command;
    // A std::map iterates in byte order of its keys, so the order in which a document lists the
    // variables is not kept.
    std::map<std::string, std::string> environment;
    TerminalProfileIcon icon = TerminalProfileIcon::terminal;
    std::string id;
    std::string name;

    bool operator==(const CustomTerminalProfile&) const = default;
};
BOOST_DESCRIBE_STRUCT(CustomTerminalProfile, (), (args, command, environment, icon, id, name))

struct TerminalQuickCommand {
    std::string command;
    std::string id;
    QuickCommandMode mode = QuickCommandMode::insert;
    std::string name;
    std::optional<std::string> shortcut;
    std::optional<std::string> workspace_id;

    bool operator==(const TerminalQuickCommand&) const = default;
};
BOOST_DESCRIBE_STRUCT(TerminalQuickCommand, (), (command, id, mode, name, shortcut, workspace_id))

struct TerminalSettings {
    bool cursor_blink = true;
    TerminalCursorStyle cursor_style = TerminalCursorStyle::block;
    TerminalColorTheme custom_theme;
    std::vector<CustomTerminalProfile> custom_profiles;
    std::string default_profile_id;
    std::string font_family;
    // Starts at zero, outside the 6 to 48 that an update accepts; the built-in defaults set 14.
    std::int64_t font_size = 0;
    double line_height = 0;
    // OSC 52 is the escape sequence with which a program in the terminal can set the clipboard. It
    // starts off here and stays off in the built-in defaults.
    bool osc52_clipboard_write = false;
    std::vector<TerminalQuickCommand> quick_commands;
    std::int64_t scrollback = 0;
    TerminalThemeId theme_id = TerminalThemeId::quillmarrow;
    bool use_webgl = true;

    bool operator==(const TerminalSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(TerminalSettings, (),
                      (cursor_blink, cursor_style, custom_theme, custom_profiles, default_profile_id, font_family,
                       font_size, line_height, osc52_clipboard_write, quick_commands, scrollback, theme_id, use_webgl))

struct UsageLimitProviderPreference {
    bool enabled = false;
    UsageLimitProvider provider = UsageLimitProvider::codex;
    // The cap of two is applied before repeats are dropped: weekly, weekly becomes weekly, while
    // weekly, session, weekly is refused.
    std::vector<UsageLimitWindowKind> windows;

    bool operator==(const UsageLimitProviderPreference&) const = default;
};
BOOST_DESCRIBE_STRUCT(UsageLimitProviderPreference, (), (enabled, provider, windows))

struct UsageLimitPreferences {
    UsageLimitDisplayMode display_mode = UsageLimitDisplayMode::remaining;
    std::vector<UsageLimitProviderPreference> providers;

    bool operator==(const UsageLimitPreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(UsageLimitPreferences, (), (display_mode, providers))

// ---- the record ----

struct RuntimePreferences {
    std::vector<AgentUsageBudget> agent_budgets;
    // The type is TimelinePreferences, but the key in the document is "blackbox", after the
    // member.
    TimelinePreferences blackbox;
    // Stored twice by store_runtime_preferences: within the document and under a runtime_meta key
    // of its own. When an update sets it to false, update_runtime_preferences goes on to close the
    // terminals of inactive workspaces.
    bool keep_inactive_workspaces_running = true;
    std::vector<LocalModelProvider> model_providers;
    NotificationPreferences notifications;
    ResourceManagerPreferences resource_manager;
    TerminalSettings terminal;
    UsageLimitPreferences usage_limits;

    bool operator==(const RuntimePreferences&) const = default;
};
// The request is rebuilt key by key in preferences_document, and
// runtime_preferences_document_has_shape tests the sections by name, so a new section has to be
// added in those places too.
BOOST_DESCRIBE_STRUCT(RuntimePreferences, (),
                      (agent_budgets, blackbox, keep_inactive_workspaces_running, model_providers, notifications,
                       resource_manager, terminal, usage_limits))

// The built-in defaults as a record.
RuntimePreferences default_runtime_preferences_record();

// Readers: the record, or the JSON reader's error text (for diagnostics only).
Result<RuntimePreferences, std::string> deserialize_runtime_preferences(const boost::json::value& value);
Result<TerminalSettings, std::string> deserialize_terminal_settings(const boost::json::value& value);
Result<UsageLimitPreferences, std::string> deserialize_usage_limit_preferences(const boost::json::value& value);

// The value form: every object's members in ascending byte order of their keys.
boost::json::value runtime_preferences_to_value(const RuntimePreferences& preferences);
// The text form, stored under `runtime_preferences_v2`: compact JSON with the
// members in declared order and floating-point numbers always with a fraction
// or an exponent ("1.0").
std::string runtime_preferences_to_text(const RuntimePreferences& preferences);

// Compact JSON text of `value` with its members in the order they stand in.
std::string to_compact_json_text(const boost::json::value& value);

// true when `value` is an object with exactly `names.size()` members and
// every name is one of them; member values are not examined.
bool has_exact_keys(const boost::json::value& value, std::span<const std::string_view> names);
// Lets a caller write the names as a braced list. The list's array lives until the end of the call
// expression, which is enough as the names are read and not kept.
inline bool has_exact_keys(const boost::json::value& value, std::initializer_list<std::string_view> names)
{
    // The span is made explicitly so that the other overload is chosen; passing names on as it is
    // would call this function again.
    return has_exact_keys(value, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace qm
