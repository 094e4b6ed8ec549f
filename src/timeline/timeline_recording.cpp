/*
 * Decides which events may reach the `events` table, and writes them. An event has to pass the
 * word check, the cached settings and the workspace exclusion; its payload is put together from
 * the reference ids and the extra entries and then filtered key by key, all before the storage
 * lock is taken to number and insert the rows. prepare_timeline_events stops short of storing, so
 * a caller can insert the rows within its own transaction or later, while the record functions
 * store at once and log a failed store instead of returning it. The settings cache is shared
 * across threads under settings_mutex.
 */
#include "timeline/timeline_recording.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/time.h"
#include "common/uuid.h"
#include "preferences/preferences.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string_view>

namespace qm {

namespace {

// Kept whatever the settings say, so the values of `reason` and `status` are stored even with all
// three record flags off.
constexpr std::array<std::string_view, 10> IDENTIFIER_KEYS = {"checkId",   "checkpointId",     "previousRunId",
                                                              "reason",    "replacementRunId", "runId",
                                                              "status",    "taskId",           "teamRunId",
                                                              "workItemId"};
constexpr std::array<std::string_view, 2> PROMPT_KEYS = {"message", "prompt"};
constexpr std::array<std::string_view, 8> FILE_PATH_KEYS = {"conflicts", "file",  "filePath",         "files",
                                                            "path",      "paths", "workingDirectory", "worktreePath"};

// An exact, case-sensitive match: "filePath" is a file path key, but "filepath" would count as a
// structured one.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Upper case, spaces and underscores fail. An empty text passes, because all_of over nothing is
// true.
bool is_timeline_word(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// A missing key or a value that is not a bool, such as 1 or "true", reads as false, so a malformed
// preference records less and not more.
bool flag(const boost::json::object& timeline, std::string_view key)
{
    const auto* value = timeline.if_contains(key);
    return value && value->is_bool() && value->get_bool();
}

// The settings derived from the stored preferences, kept until this process
// writes a stored value again or opens another store.
struct CachedSettings {
    // Only compared, to tell one open store from another. The initial null matches no real
    // database, so the first call has to load.
    const Database* database = nullptr;
    std::uint64_t generation = 0;
    // Empty is a cached answer too: it remembers that the preferences hold no timeline settings,
    // which spares a new load for each event.
    std::optional<TimelineRecordingSettings> settings;
};

std::mutex settings_mutex;
CachedSettings cached_settings;

// The mutex is not held during the load, so two threads may load at once and the later one to
// finish sets the cache. If generation 7 is read and a write moves it to 8 during the load, the
// entry is filed under 7 and the next call misses it.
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
    // A failed load returns before the cache is touched, so the error is not remembered and the
    // next event tries again.
    auto effective = TRY(load_effective_runtime_preferences(database));
    auto settings = timeline_recording_settings(effective);
    std::lock_guard lock(settings_mutex);
    cached_settings = {&database, generation, settings};
    return settings;
}

}  // namespace

// Anything but an array gives an empty list, which excludes no workspace.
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

// None switches recording off altogether. Settings with all flags false are different: events are
// still stored, with the identifier keys in their payload.
std::optional<TimelineRecordingSettings> timeline_recording_settings(const boost::json::value& effective)
{
    const auto* document = effective.if_object();
    const auto* timeline_value = document ? document->if_contains("blackbox") : nullptr;
    if (!timeline_value || !timeline_value->is_object())
        return std::nullopt;
    const auto& timeline = timeline_value->get_object();
    TimelineRecordingSettings settings;
    settings.excluded_workspace_ids = collect_excluded_workspace_ids(timeline.if_contains("excludedWorkspaceIds"));
    settings.record_prompts = flag(timeline, "recordPrompts");
    settings.record_file_paths = flag(timeline, "recordFilePaths");
    settings.record_structured_payloads = flag(timeline, "recordStructuredPayloads");
    return settings;
}

// Judges the entry by its key alone. The value is not looked into, so an object under a kept key
// is stored whole, whatever its nested keys are.
std::optional<std::pair<std::string, boost::json::value>> filter_timeline_payload_entry(
    const TimelineRecordingSettings& settings, const std::string& key, const boost::json::value& value)
{
    bool prompt = contains(PROMPT_KEYS, key);
    bool file_path = contains(FILE_PATH_KEYS, key);
    // Prompt and file path keys answer to their own flag, and the structured flag covers only keys
    // outside the lists. With that flag alone set, "count" and "runId" stay while "prompt" and
    // "files" go.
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
    const std::pair<const char*, const std::optional<std::string>*> members[] = {{"runId", &refs.run_id},
                                                                                 {"taskId", &refs.task_id},
                                                                                 {"teamRunId", &refs.team_run_id},
                                                                                 {"workItemId", &refs.work_item_id}};
    for (const auto& [key, id] : members)
        if (*id)
            ids[key] = **id;
    return ids;
}

namespace {

// An event without a workspace is never excluded.
bool excluded(const TimelineRecordingSettings& settings, const std::optional<std::string>& workspace_id)
{
    return workspace_id && std::find(settings.excluded_workspace_ids.begin(), settings.excluded_workspace_ids.end(),
                                     *workspace_id) != settings.excluded_workspace_ids.end();
}

boost::json::object filtered_payload(const TimelineRecordingSettings& settings, const boost::json::object& payload)
{
    boost::json::object filtered;
    for (const auto& entry : payload) {
        std::string key(entry.key());
        if (auto kept = filter_timeline_payload_entry(settings, key, entry.value()))
            filtered[kept->first] = std::move(kept->second);
    }
    return filtered;
}

// The rows with the next sequences, in one transaction; their events.
Result<std::vector<TimelineEvent>, StorageError> store_timeline_rows(Database& database, std::vector<TimelineRow> rows)
{
    // The guard lives until the transaction has returned, so no other holder of the lock can take
    // the same sequences between the MAX query and the inserts.
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard,
                            [&](Connection& connection) { return store_timeline_rows(connection, std::move(rows)); });
}

}  // namespace

// Needs the caller's transaction: an error at a later row returns at once and leaves the earlier
// inserts for that transaction to undo.
Result<std::vector<TimelineEvent>, StorageError> store_timeline_rows(Connection& connection,
                                                                     std::vector<TimelineRow> rows)
{
    // MAX over an empty table is NULL, so COALESCE makes the first sequence 1. With a highest
    // sequence of 41, three rows get 42, 43 and 44.
    auto next = TRY(connection.prepare_cached("SELECT COALESCE(MAX(sequence),0)+1 FROM events"));
    TRY(next.step());
    const auto first = TRY(next.int64(0));
    // Ends the read before the inserts into the same table begin.
    next.reset();
    auto insert = TRY(connection.prepare_cached(
        "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) VALUES "
        "(?,?,?,?,?,?,?,?)"));
    std::vector<TimelineEvent> events;
    events.reserve(rows.size());
    for (auto& row : rows) {
        // `events` grows by one after each successful insert, so its size is the offset of the
        // current row.
        const auto sequence = first + static_cast<std::int64_t>(events.size());
        insert.bind(1, row.id).bind(2, row.workspace_id).bind(3, sequence);
        insert.bind(4, row.occurred_at).bind(5, row.type).bind(6, row.source).bind(7, row.summary);
        // Only the stored text is sorted; the returned event keeps the payload's own key order.
        insert.bind(8, to_json_text(row.payload, JsonKeyOrder::sorted));
        TRY(insert.run());
        insert.reset();
        // The row is moved from only here, once the insert that has its strings bound has run.
        events.push_back(TimelineEvent{std::move(row.id), std::move(row.workspace_id), sequence,
                                       std::move(row.occurred_at), std::move(row.type), std::move(row.source),
                                       std::move(row.summary), std::move(row.payload)});
    }
    return events;
}

// Compares as text, so `cutoff` has to be in the same format as `occurred_at`. An event exactly at
// the cut-off stays.
Result<std::int64_t, StorageError> delete_timeline_events_before(Connection& connection, const std::string& cutoff)
{
    auto remove = TRY(connection.prepare("DELETE FROM events WHERE occurred_at < ?"));
    remove.bind(1, cutoff);
    TRY(remove.run());
    // Read straight after the delete, before another write on this connection changes the count.
    return connection.changes();
}

Result<std::optional<TimelineEvent>, StorageError> append_timeline_event(
    Database& database, const std::string& id, const std::optional<std::string>& workspace_id,
    const std::string& occurred_at, const std::string& type, const std::string& source, const std::string& summary,
    const boost::json::object& payload, const TimelineRecordingSettings& settings)
{
    if (excluded(settings, workspace_id))
        return std::nullopt;
    std::vector<TimelineRow> rows;
    rows.push_back({id, workspace_id, occurred_at, type, source, summary, filtered_payload(settings, payload)});
    auto stored = TRY(store_timeline_rows(database, std::move(rows)));
    // One row went in, so a successful store returns exactly one event.
    return std::optional<TimelineEvent>(std::move(stored.front()));
}

void record_timeline_event_entries(Database& database, const EventRefs& refs, const std::string& type,
                                   const std::string& source, const std::string& summary,
                                   TimelinePayloadEntries entries)
{
    // A bad type or source ends here without a log line and before the preferences are read.
    if (!is_timeline_word(type) || !is_timeline_word(source))
        return;
    auto settings = current_settings(database);
    if (!settings) {
        qm::log::warnf("timeline event {} not recorded: preferences unreadable ({})", type,
                       settings.error().debug_string());
        return;
    }
    if (!*settings)
        return;
    // Still unfiltered: append_timeline_event checks the workspace and filters the payload. An
    // extra entry named "runId" replaces the id taken from `refs`.
    auto payload = timeline_reference_ids(refs);
    for (auto& [key, value] : entries)
        payload[key] = std::move(value);
    auto id = new_uuid_v4();
    if (!id) {
        qm::log::warnf("timeline event {} not recorded: no random id ({})", type, id.error());
        return;
    }
    auto appended = append_timeline_event(database, id->hyphenated(), refs.workspace_id, now_rfc3339(), type, source,
                                          summary, payload, **settings);
    // An event of an excluded workspace comes back as a success holding none, so it is not logged.
    if (!appended)
        qm::log::warnf("timeline event {} not recorded: {}", type, appended.error().debug_string());
}

std::vector<TimelineRow> prepare_timeline_events(Database& database, const EventRefs& refs, const std::string& source,
                                                 std::vector<TimelineEventDraft> drafts)
{
    std::vector<TimelineRow> rows;
    if (drafts.empty() || !is_timeline_word(source))
        return rows;
    auto settings = current_settings(database);
    if (!settings) {
        qm::log::warnf("{} timeline events not recorded: preferences unreadable ({})", drafts.size(),
                       settings.error().debug_string());
        return rows;
    }
    // Checked once for the whole batch, since all drafts share the workspace of `refs`.
    if (!*settings || excluded(**settings, refs.workspace_id))
        return rows;
    // One time for the whole batch, so the sequence alone tells the order of its events.
    auto occurred_at = now_rfc3339();
    for (auto& draft : drafts) {
        // A bad type drops only its own draft, as does a failed id below; the others go on.
        if (!is_timeline_word(draft.type))
            continue;
        auto payload = timeline_reference_ids(refs);
        for (auto& [key, value] : draft.entries)
            payload[key] = std::move(value);
        auto id = new_uuid_v4();
        if (!id) {
            qm::log::warnf("timeline event {} not recorded: no random id ({})", draft.type, id.error());
            continue;
        }
        rows.push_back({id->hyphenated(), refs.workspace_id, occurred_at, std::move(draft.type), source,
                        std::move(draft.summary), filtered_payload(**settings, payload)});
    }
    return rows;
}

void record_timeline_events(Database& database, const EventRefs& refs, const std::string& source,
                            std::vector<TimelineEventDraft> drafts)
{
    record_timeline_rows(database, prepare_timeline_events(database, refs, source, std::move(drafts)));
}

void record_timeline_rows(Database& database, std::vector<TimelineRow> rows)
{
    // Spares taking the storage lock when the gate let nothing through.
    if (rows.empty())
        return;
    // Taken before `rows` is moved away, for the log line below. The rows share one transaction,
    // so the warning counts all of them.
    auto count = rows.size();
    if (auto stored = store_timeline_rows(database, std::move(rows)); !stored)
        qm::log::warnf("{} timeline events not recorded: {}", count, stored.error().debug_string());
}

}  // namespace qm
