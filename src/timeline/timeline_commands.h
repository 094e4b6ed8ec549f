#pragma once
// The history timeline commands: listing pages of events newest first, the
// storage diagnostics and the clean-up by the retention period.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "timeline/timeline_event.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

// Count, content size (the byte lengths of the text columns) and time span of
// the events, of those recorded before `cutoff` when one is given.
Result<EventStorageUsage, StorageError> estimate_timeline_storage(Database& database,
                                                                  const std::optional<std::string>& cutoff);
// Now minus `retention_days` whole days, in the event time format. A cut-off
// before the year 1 or after 9999 is held at those years, so a vast retention
// deletes nothing and a vast negative one deletes everything.
std::string timeline_cleanup_cutoff(std::int64_t retention_days);

Result<boost::json::value, CommandError> phase_ten_list_blackbox_timeline(ApplicationState& state,
                                                                          const ListTimelineRequest& request);
Result<boost::json::value, CommandError> phase_ten_get_blackbox_storage_diagnostics(
    ApplicationState& state, const PhaseTenEmptyRequest& request);
Result<boost::json::value, CommandError> phase_ten_cleanup_blackbox_history(ApplicationState& state,
                                                                            const PhaseTenEmptyRequest& request);

}  // namespace qm
