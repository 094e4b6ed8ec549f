/*
 * Maps result rows to the timeline structs by column position, so a query has to select its
 * columns in the order read here. A column that cannot be read ends the mapping with its error.
 */
#include "timeline/timeline_event.h"

#include "common/json/json_text.h"
#include "storage/database.h"

namespace qm {

Result<TimelineEvent, StorageError> map_timeline_event_row(const Statement& row)
{
    TimelineEvent event;
    event.id = TRY(row.text(0));
    event.workspace_id = TRY(row.optional_text(1));
    event.sequence = TRY(row.int64(2));
    event.occurred_at = TRY(row.text(3));
    event.type = TRY(row.text(4));
    event.source = TRY(row.text(5));
    event.summary = TRY(row.text(6));
    auto payload = parse_optional_json(TRY(row.text(7)));
    if (payload && payload->is_object())
        event.payload = std::move(with_sorted_keys(*payload).get_object());
    return event;
}

Result<EventStorageUsage, StorageError> map_event_usage_row(const Statement& row)
{
    EventStorageUsage usage;
    usage.event_count = TRY(row.int64(0));
    usage.estimated_bytes = TRY(row.int64(1));
    // Optional, since an aggregate such as MIN over no rows yields NULL.
    usage.oldest_occurred_at = TRY(row.optional_text(2));
    usage.newest_occurred_at = TRY(row.optional_text(3));
    return usage;
}

}  // namespace qm
