#pragma once
// The history timeline: one global, append-only list of notable moments of
// tasks, agent runs, team runs, plans and orchestrator messages (the
// `events` table). Recording is best effort: the gate never fails its caller.

#include "common/result.h"
#include "storage/storage_error.h"
#include "timeline/timeline_event.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

class Connection;
class Database;

// The ids an event refers to; the first four go into the payload, the
// workspace id becomes the row's `workspace_id`.
struct EventRefs {
    std::optional<std::string> run_id;
    std::optional<std::string> task_id;
    std::optional<std::string> team_run_id;
    std::optional<std::string> work_item_id;
    std::optional<std::string> workspace_id;
};

// Extra payload entries, in the order the caller adds them.
using TimelinePayloadEntries = std::vector<std::pair<std::string, boost::json::value>>;

// What the user's timeline preferences (under "blackbox") let the timeline keep.
struct TimelineRecordingSettings {
    std::vector<std::string> excluded_workspace_ids;
    bool record_prompts = false;
    bool record_file_paths = false;
    bool record_structured_payloads = false;
};

// The string elements of `excludedWorkspaceIds`, in order.
std::vector<std::string> collect_excluded_workspace_ids(const boost::json::value* excluded);
// The settings of an effective preferences document; none when it has no
// `blackbox` object.
std::optional<TimelineRecordingSettings> timeline_recording_settings(const boost::json::value& effective);
// A copy of the entry when the settings let it be stored.
std::optional<std::pair<std::string, boost::json::value>> filter_timeline_payload_entry(
    const TimelineRecordingSettings& settings, const std::string& key, const boost::json::value& value);
// `runId`, `taskId`, `teamRunId`, `workItemId` for the ids that are present.
boost::json::object timeline_reference_ids(const EventRefs& refs);

// Stores one event with the next sequence: none when its workspace is
// excluded. The payload is filtered before the store lock is taken.
Result<std::optional<TimelineEvent>, StorageError> append_timeline_event(
    Database& database, const std::string& id, const std::optional<std::string>& workspace_id,
    const std::string& occurred_at, const std::string& type, const std::string& source, const std::string& summary,
    const boost::json::object& payload, const TimelineRecordingSettings& settings);

// Deletes the events that occurred before `cutoff` inside the caller's
// transaction and answers how many went.
Result<std::int64_t, StorageError> delete_timeline_events_before(Connection& connection, const std::string& cutoff);

// The recording gate: checks `type` and `source` (only a-z, 0-9, "-" and
// "."), reads the timeline settings (once per change of the stored
// preferences, not once per event), builds the payload from `refs` and the
// extra entries (a later key replaces an earlier one) and appends the event.
// Every failure is logged and dropped.
void record_timeline_event_entries(Database& database, const EventRefs& refs, const std::string& type,
                                   const std::string& source, const std::string& summary,
                                   TimelinePayloadEntries entries = {});

// Several events of one source and one set of references, through the gate
// once (the settings read once) and stored in one transaction, in order.
struct TimelineEventDraft {
    std::string type;
    std::string summary;
    TimelinePayloadEntries entries;
};
void record_timeline_events(Database& database, const EventRefs& refs, const std::string& source,
                            std::vector<TimelineEventDraft> drafts);

// A row that passed the gate: its payload filtered.
struct TimelineRow {
    std::string id;
    std::optional<std::string> workspace_id;
    std::string occurred_at;
    std::string type;
    std::string source;
    std::string summary;
    boost::json::object payload;
};
// The drafts through the gate as record_timeline_events passes them, for a
// caller that stores them with its own writes; none when the gate drops
// them all (each failure logged).
std::vector<TimelineRow> prepare_timeline_events(Database& database, const EventRefs& refs, const std::string& source,
                                                 std::vector<TimelineEventDraft> drafts);
// Stores the rows, in order, with the next sequences inside the caller's
// transaction; their events.
Result<std::vector<TimelineEvent>, StorageError> store_timeline_rows(Connection& connection,
                                                                     std::vector<TimelineRow> rows);
// Stores rows prepared earlier, in order, with the next sequences: a caller
// that fixes an event's time before the work it records, and keeps it only
// once that work went ahead. A failure is logged and dropped.
void record_timeline_rows(Database& database, std::vector<TimelineRow> rows);

inline void record_timeline_event_with_field(Database& database, const EventRefs& refs, const std::string& type,
                                             const std::string& source, const std::string& summary,
                                             std::pair<std::string, boost::json::value> field)
{
    record_timeline_event_entries(database, refs, type, source, summary, {std::move(field)});
}

}  // namespace qm
