#pragma once
// The store's side of updating the runtime preferences: the strict shape
// check of a requested document, its reading and normalisation, and the two
// `runtime_meta` writes. The command (runtime_preferences_commands.h) adds
// the effect on running terminals and the reply.

#include "common/command_error.h"
#include "common/result.h"
#include "preferences/preferences_record.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

// Caps on what an update may store.
inline constexpr std::size_t MAX_AGENT_BUDGETS = 9;
inline constexpr std::size_t MAX_MODEL_PROVIDERS = 16;
inline constexpr std::size_t MAX_PROVIDER_MODELS = 128;
inline constexpr std::size_t MAX_CUSTOM_PROFILES = 32;
inline constexpr std::size_t MAX_QUICK_COMMANDS = 128;
inline constexpr std::size_t MAX_USAGE_LIMIT_PROVIDERS = 2;
inline constexpr std::size_t MAX_USAGE_LIMIT_WINDOWS = 2;
// The terminal font sizes an update may store, the settings form's and the
// JSON editor's alike.
inline constexpr std::int64_t MIN_TERMINAL_FONT_SIZE = 6;
inline constexpr std::int64_t MAX_TERMINAL_FONT_SIZE = 48;

// true when `value` is an array of at most `max_count` objects that each have
// exactly `names` as keys; an empty array passes.
bool array_of_objects_with_exact_keys(const boost::json::value& value, std::span<const std::string_view> names,
                                      std::size_t max_count);
// Each provider has exactly its eight keys and at most 128 models with
// exactly their five keys.
bool model_providers_have_shape(const boost::json::array& providers);
// Each entry has exactly `enabled`, `provider`, `windows`, and at most two windows.
bool usage_limit_providers_have_shape(const boost::json::array& providers);

// Whether a whole requested document (an object of the eight top-level keys)
// passes every shape test of an update.
bool runtime_preferences_document_has_shape(const boost::json::value& document);

// One budget per agent and one usage-limit entry per provider (a later entry
// replaces the earlier one in the earlier one's position), first occurrences
// only of each window and of each excluded workspace id.
void normalize_runtime_preferences(RuntimePreferences& preferences);

// The shape test, the read, the font size's range and the normalisation;
// INVALID_DESKTOP_REQUEST when the document is refused.
Result<RuntimePreferences, CommandError> read_runtime_preferences_update(const boost::json::value& document);

// Stores the record's text under `runtime_preferences_v2`, then "true" or
// "false" under `keep_inactive_workspaces_running`: two statements, so when
// the second fails the new document stays stored. Errors are those of
// `workspace_command_error_from_storage_error`.
Result<void, CommandError> store_runtime_preferences(Database& database, const RuntimePreferences& preferences);

// The identifier of the row whose `last_opened_at` is greatest byte by byte;
// on equal texts the later row wins; none for no rows. The rule by which the
// desktop snapshot picks the workspace in front.
template <class Row>
std::optional<std::string> most_recently_opened_workspace(const std::vector<Row>& rows)
{
    const Row* newest = nullptr;
    for (const auto& row : rows)
        if (!newest || std::string_view(row.last_opened_at) >= std::string_view(newest->last_opened_at))
            newest = &row;
    if (!newest)
        return std::nullopt;
    return newest->id;
}

}  // namespace qm
