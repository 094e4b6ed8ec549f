/*
 * Takes a requested preferences document through its checks and into storage.
 * read_runtime_preferences_update tests the raw JSON, reads it into the record, checks the font
 * size and normalises; store_runtime_preferences then writes a record. The shape test works on the
 * JSON because the record reader skips unknown keys and also takes arrays by position, which an
 * update must not contain in place of objects. Nested members are fetched through a helper that
 * gives a shared null for a missing one, so an absent section fails the same tests as one of the
 * wrong type.
 */
#include "preferences/preferences_update.h"

#include "storage/database.h"
#include "storage/runtime_meta.h"

#include <algorithm>
#include <array>
#include <set>

namespace qm {

namespace {

using Names = std::span<const std::string_view>;

// The tables spell the described members of preferences_record.h in camel case and must follow
// them. The size has to match too: a spare slot would be an empty name that the document would
// have to contain.
constexpr std::array<std::string_view, 5> BUDGET_KEYS{"agent", "enabled", "maxRuns", "maxTokens", "period"};
constexpr std::array<std::string_view, 5> TIMELINE_KEYS{"excludedWorkspaceIds", "recordFilePaths", "recordPrompts",
                                                        "recordStructuredPayloads", "retentionDays"};
constexpr std::array<std::string_view, 4> NOTIFICATION_KEYS{"enabled", "needsInput", "taskCompleted", "taskFailed"};
constexpr std::array<std::string_view, 4> RESOURCE_MANAGER_KEYS{"enabled", "showCpu", "showMemory", "showTerminals"};
constexpr std::array<std::string_view, 2> USAGE_LIMIT_KEYS{"displayMode", "providers"};
constexpr std::array<std::string_view, 8> PROVIDER_KEYS{"apiKeyEnvironment", "baseUrl", "enabled", "id", "kind",
                                                        "modelPrefix",       "models",  "name"};
constexpr std::array<std::string_view, 5> MODEL_KEYS{"capabilities", "contextWindow", "enabled", "id", "name"};
// Order within a table does not matter, as each name is looked up in the object.
constexpr std::array<std::string_view, 13> TERMINAL_KEYS{"cursorBlink",   "cursorStyle",      "customProfiles",
                                                         "customTheme",   "defaultProfileId", "fontFamily",
                                                         "fontSize",      "lineHeight",       "osc52ClipboardWrite",
                                                         "quickCommands", "scrollback",       "themeId",
                                                         "useWebgl"};
constexpr std::array<std::string_view, 6> PROFILE_KEYS{"args", "command", "environment", "icon", "id", "name"};
constexpr std::array<std::string_view, 20> THEME_KEYS{
    "background",  "foreground",    "cursor",      "selectionBackground",
    "black",       "red",           "green",       "yellow",
    "blue",        "magenta",       "cyan",        "white",
    "brightBlack", "brightRed",     "brightGreen", "brightYellow",
    "brightBlue",  "brightMagenta", "brightCyan",  "brightWhite"};
constexpr std::array<std::string_view, 6> QUICK_COMMAND_KEYS{"command", "id",       "mode",
                                                             "name",    "shortcut", "workspaceId"};
constexpr std::array<std::string_view, 3> USAGE_PROVIDER_KEYS{"enabled", "provider", "windows"};

// The member `key` of `value`, or null when `value` is not an object or lacks it.
const boost::json::value& member(const boost::json::value& value, std::string_view key)
{
    // Static, so that the returned reference outlives the call. Being null, it fails is_array and
    // has_exact_keys alike.
    static const boost::json::value missing;
    const auto* object = value.if_object();
    const auto* found = object ? object->if_contains(key) : nullptr;
    return found ? *found : missing;
}

bool is_array_of_at_most(const boost::json::value& value, std::size_t max_count)
{
    return value.is_array() && value.get_array().size() <= max_count;
}

// Keeps the first position of each key; a later entry with the same key
// replaces the entry in that position.
template <class T, class Key>
void keep_one_per_key(std::vector<T>& entries, Key key_of)
{
    // With A1, B1, A2 the third entry replaces the first and the result is A2, B1. The search is
    // linear for each entry, which suits the short lists an update allows: nine budgets and two
    // usage-limit providers.
    std::vector<T> kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const T& k) { return key_of(k) == key_of(entry); });
        if (same != kept.end())
            *same = std::move(entry);
        else
            kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
}

template <class T>
void keep_first_occurrences(std::vector<T>& values)
{
    std::set<T> seen;
    // insert reports false for a value already seen, which marks it for removal. seen holds
    // copies, so it is unaffected as erase_if shifts the vector's elements.
    std::erase_if(values, [&](const T& value) { return !seen.insert(value).second; });
}

}  // namespace

bool array_of_objects_with_exact_keys(const boost::json::value& value, Names names, std::size_t max_count)
{
    if (!is_array_of_at_most(value, max_count))
        return false;
    const auto& array = value.get_array();
    return std::all_of(array.begin(), array.end(),
                       [&](const boost::json::value& element) { return has_exact_keys(element, names); });
}

// The number of providers is left to the caller, which tests it before calling. An empty models
// array passes; a null one does not.
bool model_providers_have_shape(const boost::json::array& providers)
{
    return std::all_of(providers.begin(), providers.end(), [](const boost::json::value& provider) {
        return has_exact_keys(provider, PROVIDER_KEYS) &&
               array_of_objects_with_exact_keys(member(provider, "models"), MODEL_KEYS, MAX_PROVIDER_MODELS);
    });
}

// The number of windows is tested here, not their names: ["hourly"] passes and is then refused by
// the record reader.
bool usage_limit_providers_have_shape(const boost::json::array& providers)
{
    return std::all_of(providers.begin(), providers.end(), [](const boost::json::value& provider) {
        return has_exact_keys(provider, USAGE_PROVIDER_KEYS) &&
               is_array_of_at_most(member(provider, "windows"), MAX_USAGE_LIMIT_WINDOWS);
    });
}

bool runtime_preferences_document_has_shape(const boost::json::value& document)
{
    // A lookup in a missing parent gives null again, so usage_providers can be fetched before
    // usage_limits has been tested.
    const auto& timeline = member(document, "blackbox");
    const auto& usage_limits = member(document, "usageLimits");
    const auto& model_providers = member(document, "modelProviders");
    const auto& terminal = member(document, "terminal");
    const auto& usage_providers = member(usage_limits, "providers");
    // The order of the tests matters where get_array follows: is_array_of_at_most has to come
    // before it, and && stops at the first failure. keepInactiveWorkspacesRunning is not tested
    // here; its type is left to the record reader.
    return array_of_objects_with_exact_keys(member(document, "agentBudgets"), BUDGET_KEYS, MAX_AGENT_BUDGETS) &&
           has_exact_keys(timeline, TIMELINE_KEYS) &&
           has_exact_keys(member(document, "notifications"), NOTIFICATION_KEYS) &&
           has_exact_keys(member(document, "resourceManager"), RESOURCE_MANAGER_KEYS) &&
           has_exact_keys(usage_limits, USAGE_LIMIT_KEYS) && member(timeline, "excludedWorkspaceIds").is_array() &&
           is_array_of_at_most(model_providers, MAX_MODEL_PROVIDERS) &&
           model_providers_have_shape(model_providers.get_array()) && has_exact_keys(terminal, TERMINAL_KEYS) &&
           array_of_objects_with_exact_keys(member(terminal, "customProfiles"), PROFILE_KEYS, MAX_CUSTOM_PROFILES) &&
           has_exact_keys(member(terminal, "customTheme"), THEME_KEYS) &&
           array_of_objects_with_exact_keys(member(terminal, "quickCommands"), QUICK_COMMAND_KEYS,
                                            MAX_QUICK_COMMANDS) &&
           is_array_of_at_most(usage_providers, MAX_USAGE_LIMIT_PROVIDERS) &&
           usage_limit_providers_have_shape(usage_providers.get_array());
}

void normalize_runtime_preferences(RuntimePreferences& preferences)
{
    keep_one_per_key(preferences.agent_budgets, [](const AgentUsageBudget& budget) { return budget.agent; });
    auto& providers = preferences.usage_limits.providers;
    // Entries are replaced, not merged: codex with session followed by codex with weekly leaves
    // codex with weekly alone.
    keep_one_per_key(providers, [](const UsageLimitProviderPreference& entry) { return entry.provider; });
    for (auto& entry : providers)
        keep_first_occurrences(entry.windows);
    // Identifiers are compared exactly: ids differing in case are distinct.
    keep_first_occurrences(preferences.blackbox.excluded_workspace_ids);
}

Result<RuntimePreferences, CommandError> read_runtime_preferences_update(const boost::json::value& document)
{
    if (!runtime_preferences_document_has_shape(document))
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    auto preferences = deserialize_runtime_preferences(document);
    // The reader's text is dropped, so a caller sees the same error for a wrong shape and a wrong
    // value.
    if (!preferences)
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    const auto font_size = preferences->terminal.font_size;
    // Both ends are allowed: 6 and 48 pass, while 5 and 49 are refused rather than clamped.
    if (font_size < MIN_TERMINAL_FONT_SIZE || font_size > MAX_TERMINAL_FONT_SIZE)
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    normalize_runtime_preferences(*preferences);
    // *preferences is an lvalue, so without std::move the whole record would be copied.
    return std::move(*preferences);
}

Result<void, CommandError> store_runtime_preferences(Database& database, const RuntimePreferences& preferences)
{
    // Made before the lock is taken, so the writer is not held while the record is serialised.
    auto text = runtime_preferences_to_text(preferences);
    // One turn at the writer for both; each is its own commit, so the
    // document stays when the second is refused.
    auto guard = TRY(lock_storage(database).map_error(workspace_command_error_from_storage_error));
    TRY(write_runtime_meta(*guard, runtime_meta_keys::RUNTIME_PREFERENCES, text)
            .map_error(workspace_command_error_from_storage_error));
    // Taken from the same record as the document, so the two agree once both writes succeed. Not
    // reached when the first write fails.
    TRY(write_runtime_meta(*guard, runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING,
                           preferences.keep_inactive_workspaces_running ? "true" : "false")
            .map_error(workspace_command_error_from_storage_error));
    return {};
}

}  // namespace qm
