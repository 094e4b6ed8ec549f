#include "timeline/timeline_recording.h"

#include "common/json/json_text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "preferences/preferences.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string_view>

namespace qm {

namespace {

constexpr std::array<std::string_view, 10> IDENTIFIER_KEYS = {"checkId",   "checkpointId",     "previousRunId",
                                                              "reason",    "replacementRunId", "runId",
                                                              "status",    "taskId",           "teamRunId",
                                                              "workItemId"};
constexpr std::array<std::string_view, 2> PROMPT_KEYS = {"message", "prompt"};
constexpr std::array<std::string_view, 8> FILE_PATH_KEYS = {"conflicts", "file",  "filePath",         "files",
                                                            "path",      "paths", "workingDirectory", "worktreePath"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_timeline_word(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool flag(const boost::json::object& blackbox, std::string_view key)
{
    const auto* value = blackbox.if_contains(key);
    return value && value->is_bool() && value->get_bool();
}

// The settings derived from the stored preferences, kept until this process
// writes a stored value again or opens another store.
struct CachedSettings {
    const Database* database = nullptr;
    std::uint64_t generation = 0;
    std::optional<TimelineRecordingSettings> settings;
};

std::mutex settings_mutex;
CachedSettings cached_settings;

Result<std::optional<TimelineRecordingSettings>, StorageError> current_settings(Database& database)
{
    // Read before the preferences, so a change that lands meanwhile makes the
    // next event read them again.
    auto generation = runtime_meta_generation();
    {
        std::lock_guard lock(settings_mutex);
        if (cached_settings.database == &database && cached_settings.generation == generation)
            return cached_settings.settings;
    }
    auto effective = TRY(load_effective_runtime_preferences(database));
    auto settings = timeline_recording_settings(effective);
    std::lock_guard lock(settings_mutex);
    cached_settings = {&database, generation, settings};
    return settings;
}

}  // namespace

std::vector<std::string> collect_excluded_workspace_ids(const boost::json::value* excluded)
{
    std::vector<std::string> ids;
    if (!excluded || !excluded->is_array())
        return ids;
    for (const auto& element : excluded->get_array())
        if (element.is_string())
            ids.emplace_back(element.get_string());
    return ids;
}

std::optional<TimelineRecordingSettings> timeline_recording_settings(const boost::json::value& effective)
{
    const auto* document = effective.if_object();
    const auto* blackbox_value = document ? document->if_contains("blackbox") : nullptr;
    if (!blackbox_value || !blackbox_value->is_object())
        return std::nullopt;
    const auto& blackbox = blackbox_value->get_object();
    TimelineRecordingSettings settings;
    settings.excluded_workspace_ids = collect_excluded_workspace_ids(blackbox.if_contains("excludedWorkspaceIds"));
    settings.record_prompts = flag(blackbox, "recordPrompts");
    settings.record_file_paths = flag(blackbox, "recordFilePaths");
    settings.record_structured_payloads = flag(blackbox, "recordStructuredPayloads");
    return settings;
}

std::optional<std::pair<std::string, boost::json::value>> filter_timeline_payload_entry(
    const TimelineRecordingSettings& settings, const std::string& key, const boost::json::value& value)
{
    bool prompt = contains(PROMPT_KEYS, key);
    bool file_path = contains(FILE_PATH_KEYS, key);
    bool keep = contains(IDENTIFIER_KEYS, key) || (settings.record_prompts && prompt) ||
                (settings.record_file_paths && file_path) ||
                (settings.record_structured_payloads && !prompt && !file_path);
    if (!keep)
        return std::nullopt;
    return std::pair{key, value};
}

boost::json::object timeline_reference_ids(const EventRefs& refs)
{
    boost::json::object ids;
    const std::pair<const char*, const std::optional<std::string>*> members[] = {
        {"runId", &refs.run_id}, {"taskId", &refs.task_id}, {"teamRunId", &refs.team_run_id},
        {"workItemId", &refs.work_item_id}};
    for (const auto& [key, id] : members)
        if (*id)
            ids[key] = **id;
    return ids;
}

Result<std::optional<TimelineEvent>, StorageError> append_timeline_event(
    Database& database, const std::string& id, const std::optional<std::string>& workspace_id,
    const std::string& occurred_at, const std::string& type, const std::string& source, const std::string& summary,
    const boost::json::object& payload, const TimelineRecordingSettings& settings)
{
    if (workspace_id && std::find(settings.excluded_workspace_ids.begin(), settings.excluded_workspace_ids.end(),
                                  *workspace_id) != settings.excluded_workspace_ids.end())
        return std::nullopt;
    boost::json::object filtered;
    for (const auto& entry : payload) {
        std::string key(entry.key());
        if (auto kept = filter_timeline_payload_entry(settings, key, entry.value()))
            filtered[kept->first] = std::move(kept->second);
    }
    auto payload_text = to_json_text(filtered, JsonKeyOrder::sorted);

    auto guard = TRY(lock_storage(database));
    auto sequence = TRY(with_transaction(*guard, [&](Connection& connection) -> Result<std::int64_t, StorageError> {
        auto next = TRY(connection.prepare_cached("SELECT COALESCE(MAX(sequence),0)+1 FROM events"));
        TRY(next.step());
        auto value = TRY(next.int64(0));
        next.reset();
        auto insert = TRY(connection.prepare_cached(
            "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) VALUES "
            "(?,?,?,?,?,?,?,?)"));
        insert.bind(1, id).bind(2, workspace_id).bind(3, value).bind(4, occurred_at).bind(5, type);
        insert.bind(6, source).bind(7, summary).bind(8, payload_text);
        TRY(insert.run());
        return value;
    }));
    return TimelineEvent{id, workspace_id, sequence, occurred_at, type, source, summary, std::move(filtered)};
}

void record_timeline_event_entries(Database& database, const EventRefs& refs, const std::string& type,
                                   const std::string& source, const std::string& summary,
                                   TimelinePayloadEntries entries)
{
    if (!is_timeline_word(type) || !is_timeline_word(source))
        return;
    auto settings = current_settings(database);
    if (!settings) {
        spdlog::warn("timeline event {} not recorded: preferences unreadable ({})", type,
                     settings.error().debug_string());
        return;
    }
    if (!*settings)
        return;
    auto payload = timeline_reference_ids(refs);
    for (auto& [key, value] : entries)
        payload[key] = std::move(value);
    auto id = new_uuid_v4();
    if (!id) {
        spdlog::warn("timeline event {} not recorded: no random id ({})", type, id.error());
        return;
    }
    auto appended = append_timeline_event(database, id->hyphenated(), refs.workspace_id, now_rfc3339(), type, source,
                                          summary, payload, **settings);
    if (!appended)
        spdlog::warn("timeline event {} not recorded: {}", type, appended.error().debug_string());
}

boost::json::value timeline_event_to_json(const TimelineEvent& event)
{
    boost::json::object object;
    object["id"] = event.id;
    object["sequence"] = event.sequence;
    object["occurredAt"] = event.occurred_at;
    object["payload"] = event.payload;
    object["source"] = event.source;
    object["summary"] = event.summary;
    object["type"] = event.type;
    object["workspaceId"] = event.workspace_id ? boost::json::value(*event.workspace_id) : boost::json::value(nullptr);
    return object;
}

}  // namespace qm
