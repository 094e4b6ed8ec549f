#pragma once
// One event of the history timeline as stored, and the storage it takes.

#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class Statement;

struct TimelineEvent {
    std::string id;
    std::optional<std::string> workspace_id;
    std::int64_t sequence = 0;
    std::string occurred_at;
    std::string type;
    std::string source;
    std::string summary;
    boost::json::object payload;
};
// Written in timeline pages with the payload's keys as read (sorted).
BOOST_DESCRIBE_STRUCT(TimelineEvent, (), (id, sequence, occurred_at, payload, source, summary, type, workspace_id))

struct EventStorageUsage {
    std::int64_t event_count = 0;
    std::int64_t estimated_bytes = 0;
    std::optional<std::string> oldest_occurred_at;
    std::optional<std::string> newest_occurred_at;
};

// Reads the columns id, workspace_id, sequence, occurred_at, type, source,
// summary and payload_json. A payload that is not a JSON object reads as an
// empty object.
Result<TimelineEvent, StorageError> map_timeline_event_row(const Statement& row);
// Reads the columns count, estimated bytes, oldest and newest occurrence.
Result<EventStorageUsage, StorageError> map_event_usage_row(const Statement& row);

}  // namespace qm
