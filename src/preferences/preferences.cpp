/*
 * Builds the preferences document the program works with from the defaults and the stored text.
 * The loaders read the text, parse it, merge it over a new defaults document and pass the result
 * through the typed record, which decides whether it is accepted. Bad JSON or a rejected merge
 * ends in plain defaults, so only the storage read can fail.
 */
#include "preferences/preferences.h"

#include "preferences/preferences_record.h"
#include "storage/runtime_meta.h"

#include <boost/json/parse.hpp>

namespace qm {

boost::json::value default_runtime_preferences()
{
    return runtime_preferences_to_value(default_runtime_preferences_record());
}

// Laying {"b":{"c":5,"x":1},"z":0} over {"a":1,"b":{"c":2}} gives {"a":1,"b":{"c":5}}: x and z are
// unknown and vanish, and a keeps its default.
void merge_preference_defaults(boost::json::value& base, boost::json::value overlay)
{
    auto* base_object = base.if_object();
    auto* overlay_object = overlay.if_object();
    if (!base_object || !overlay_object)
        return;
    for (auto& member : *overlay_object) {
        auto* target = base_object->if_contains(member.key());
        // Keys the defaults do not know never enter the document.
        if (!target)
            continue;
        // Types are not compared here: a number or null laid over an object replaces it, and the
        // record's reading of the merged document judges the outcome.
        if (target->is_object() && member.value().is_object())
            merge_preference_defaults(*target, std::move(member.value()));
        else
            *target = std::move(member.value());
    }
}

boost::json::value effective_runtime_preferences(const std::optional<boost::json::value>& stored)
{
    auto merged = default_runtime_preferences();
    if (stored)
        merge_preference_defaults(merged, *stored);
    // One unreadable member discards the whole stored document: a half-applied
    // document would mix the user's settings with defaults unpredictably.
    auto preferences = deserialize_runtime_preferences(merged);
    if (!preferences)
        return default_runtime_preferences();
    return runtime_preferences_to_value(*preferences);
}

namespace {

// Text that is not JSON counts as nothing stored.
boost::json::value effective_runtime_preferences_of(const std::optional<std::string>& text)
{
    std::optional<boost::json::value> stored;
    if (text) {
        // Passing an error code makes the parser report bad text here instead of throwing.
        boost::system::error_code error;
        auto parsed = boost::json::parse(*text, error);
        if (!error)
            stored = std::move(parsed);
    }
    return effective_runtime_preferences(stored);
}

}  // namespace

Result<boost::json::value, StorageError> load_effective_runtime_preferences(Database& database)
{
    return effective_runtime_preferences_of(TRY(read_runtime_meta(database, runtime_meta_keys::RUNTIME_PREFERENCES)));
}

Result<boost::json::value, StorageError> load_effective_runtime_preferences(Connection& connection)
{
    return effective_runtime_preferences_of(TRY(read_runtime_meta(connection, runtime_meta_keys::RUNTIME_PREFERENCES)));
}

bool keeps_inactive_workspaces_running(const boost::json::value& effective)
{
    const auto* object = effective.if_object();
    const auto* flag = object ? object->if_contains("keepInactiveWorkspacesRunning") : nullptr;
    // A missing member, a null or the string "false" all give true.
    return !(flag && flag->is_bool() && !flag->get_bool());
}

}  // namespace qm
