#pragma once
// The history timeline commands: listing pages of events newest first, the
// storage diagnostics and the clean-up by the retention period.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "timeline/timeline_event.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class ApplicationState;
class Database;

struct ListTimelineRequest {
    std::optional<std::int64_t> before_sequence;
    std::int64_t limit = 120;
    std::optional<std::string> query;
    std::optional<std::string> run_id;
    std::optional<std::string> task_id;
    std::optional<std::string> workspace_id;
};
BOOST_DESCRIBE_STRUCT(ListTimelineRequest, (), (before_sequence, limit, query, run_id, task_id, workspace_id))

template <>
struct RecordTraits<ListTimelineRequest> : DefaultRecordTraits {
    static constexpr std::string_view name = "PhaseTenBlackboxTimelineRequest";
    static constexpr bool deny_unknown_fields = true;
    static constexpr bool has_default(std::string_view member) { return member == "limit"; }
};

struct PhaseTenEmptyRequest {};
BOOST_DESCRIBE_STRUCT(PhaseTenEmptyRequest, (), ())

template <>
struct RecordTraits<PhaseTenEmptyRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// A page of events, oldest first, and the cursor to the page before it.
struct TimelinePage {
    std::vector<TimelineEvent> events;
    bool has_more = false;
    std::optional<std::int64_t> next_before_sequence;
    // All events that match the filters, not only this page's.
    std::int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(TimelinePage, (), (events, has_more, next_before_sequence, total))

struct TimelineWorkspaceUsage {
    std::int64_t estimated_bytes = 0;
    std::int64_t event_count = 0;
    std::string newest_at;
    std::string oldest_at;
    // None for the events that belong to no workspace.
    std::optional<std::string> workspace_id;
};
BOOST_DESCRIBE_STRUCT(TimelineWorkspaceUsage, (), (estimated_bytes, event_count, newest_at, oldest_at, workspace_id))

// The storage the events take, and the part of it that a clean-up by the
// retention period would reclaim now.
struct TimelineStorageDiagnostics {
    std::int64_t eligible_bytes = 0;
    std::int64_t eligible_event_count = 0;
    std::int64_t estimated_bytes = 0;
    std::int64_t event_count = 0;
    std::optional<std::string> last_cleanup_at;
    std::optional<std::string> newest_at;
    std::optional<std::string> oldest_at;
    std::optional<std::int64_t> retention_days;
    std::vector<TimelineWorkspaceUsage> workspace_usage;
};
BOOST_DESCRIBE_STRUCT(TimelineStorageDiagnostics, (),
                      (eligible_bytes, eligible_event_count, estimated_bytes, event_count, last_cleanup_at, newest_at,
                       oldest_at, retention_days, workspace_usage))

struct TimelineCleanup {
    std::int64_t deleted_events = 0;
    std::int64_t estimated_bytes_reclaimed = 0;
    std::string finished_at;
};
BOOST_DESCRIBE_STRUCT(TimelineCleanup, (), (deleted_events, estimated_bytes_reclaimed, finished_at))

// Count, content size (the byte lengths of the text columns) and time span of
// the events, of those recorded before `cutoff` when one is given.
Result<EventStorageUsage, StorageError> estimate_timeline_storage(Database& database,
                                                                  const std::optional<std::string>& cutoff);
// Now minus `retention_days` whole days, in the event time format. A cut-off
// before the year 1 or after 9999 is held at those years, so a vast retention
// deletes nothing and a vast negative one deletes everything.
std::string timeline_cleanup_cutoff(std::int64_t retention_days);

Result<TimelinePage, CommandError> list_blackbox_timeline(ApplicationState& state, const ListTimelineRequest& request);
Result<TimelineStorageDiagnostics, CommandError> get_blackbox_storage_diagnostics(ApplicationState& state,
                                                                                  const PhaseTenEmptyRequest& request);
Result<TimelineCleanup, CommandError> cleanup_blackbox_history(ApplicationState& state,
                                                               const PhaseTenEmptyRequest& request);

}  // namespace qm
