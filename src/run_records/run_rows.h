#pragma once
// A run's stored rows (its output chunks and canonical events) as the
// application's page reads them: the page's form of the document gives
// each run only their figures, and the page reads the rows of the runs a
// view shows in bounded pages after the last sequences it holds.

#include "common/result.h"
#include "run_records/run_record.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;

// The run's stored figures, counted from the sequence indexes: no row's
// text is read.
Result<StoredRunRows, StorageError> stored_run_rows(Connection& connection, std::string_view run_id);

// The bounds of one page: a page stops before the row that would take
// either list past its count or the page past its bytes of text, yet
// always holds a row when any is left, so that a reader always gets on.
inline constexpr std::size_t RUN_ROWS_PAGE_ROWS = 200;
inline constexpr std::size_t RUN_ROWS_PAGE_BYTES = 1024 * 1024;

// What a page asks for: the rows of run `run_id` after the last sequences
// it holds (0 for none), each of 0 or more.
struct RunRowsRequest {
    std::string run_id;
    std::int64_t output_after = 0;
    std::int64_t events_after = 0;
};
BOOST_DESCRIBE_STRUCT(RunRowsRequest, (), (run_id, output_after, events_after))

struct RunRowsPage {
    std::string run_id;
    std::vector<RunOutputChunk> output;
    std::vector<AgentRunEvent> events;
    // True when either list was cut: the reader asks again after the last
    // sequences it got.
    bool more = false;
    StoredRunRows stored_rows;
};
BOOST_DESCRIBE_STRUCT(RunRowsPage, (), (run_id, output, events, more, stored_rows))

// The stored chunks after `output_after` and events after `events_after`,
// each in ascending sequence, within the page's bounds; none when the run
// is not stored. The caller holds the store lock, so that the rows and the
// figures agree.
Result<std::optional<RunRowsPage>, StorageError> read_run_rows_page(Connection& connection, const std::string& run_id,
                                                                    std::int64_t output_after,
                                                                    std::int64_t events_after);

}  // namespace qm
