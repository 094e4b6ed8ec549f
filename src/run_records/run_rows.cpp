/*
 * Counts a run's stored output chunks and events, and reads them in pages limited by rows and by
 * bytes of text. A page read first checks that the run exists, then reads output, then events, and
 * finally takes the figures. One pair of running totals passes through both reads, so output uses
 * the byte budget first and events get what remains. A reader moves on by sending back the last
 * sequences it received, as long as `more` is true.
 */
#include "run_records/run_rows.h"

#include "storage/database.h"

#include <sqlite3.h>

#include <optional>

namespace qm {

namespace {

constexpr const char* RUN_EXISTS_SQL = "SELECT 1 FROM agent_runs WHERE id = ?";
// `max` over no rows is NULL; IFNULL makes it 0, which also means "from the start" as an `after`
// value.
constexpr const char* OUTPUT_FIGURES_SQL = "SELECT count(*), IFNULL(max(sequence), 0) FROM run_output WHERE run_id = ?";
constexpr const char* EVENT_FIGURES_SQL =
    "SELECT count(*), IFNULL(max(sequence), 0) FROM agent_run_events WHERE run_id = ?";
// One row more than a page holds tells whether the list goes on.
constexpr const char* OUTPUT_AFTER_SQL =
    "SELECT run_id, id, occurred_at, sequence, stream, text FROM run_output WHERE run_id = ?1 AND sequence > ?2 "
    "ORDER BY sequence ASC LIMIT ?3";
constexpr const char* EVENTS_AFTER_SQL =
    "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
    "FROM agent_run_events WHERE run_id = ?1 AND sequence > ?2 ORDER BY sequence ASC LIMIT ?3";

struct Figures {
    std::int64_t count = 0;
    std::int64_t last = 0;
};

// An aggregate without GROUP BY gives one row even for a run with nothing stored, so the early
// return of zeros is only a fallback.
Result<Figures, StorageError> figures(Connection& connection, const char* sql, std::string_view run_id)
{
    auto statement = TRY(connection.prepare_cached(sql));
    statement.bind(1, run_id);
    if (!TRY(statement.step()))
        return Figures{};
    return Figures{TRY(statement.int64(0)), TRY(statement.int64(1))};
}

// The bytes of a row's texts (its payload among them), as stored. Numbers
// are not asked for their size: that would turn them into text for the
// strict readers that follow.
std::size_t row_bytes(const Statement& row)
{
    std::size_t bytes = 0;
    auto* statement = row.handle();
    for (int column = 0, columns = sqlite3_column_count(statement); column < columns; ++column) {
        auto type = sqlite3_column_type(statement, column);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB)
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    }
    return bytes;
}

// Reads one list's rows after `after` into `rows` while the page has room;
// true when rows were left out.
template <class Row, class Map>
Result<bool, StorageError> read_after(Connection& connection, const char* sql, const std::string& run_id,
                                      std::int64_t after, std::vector<Row>& rows, std::size_t& page_rows,
                                      std::size_t& page_bytes, Map map)
{
    auto statement = TRY(connection.prepare_cached(sql));
    // Asks for 201 rows. The 201st is never mapped; its arrival only shows that the list goes on.
    statement.bind(1, run_id).bind(2, after).bind(3, static_cast<std::int64_t>(RUN_ROWS_PAGE_ROWS + 1));
    while (TRY(statement.step())) {
        // This counts the current list alone, so a page can hold 200 chunks and 200 events.
        if (rows.size() == RUN_ROWS_PAGE_ROWS)
            return true;
        auto bytes = row_bytes(statement);
        // The first row of a page is taken whatever its size, or a reader would get stuck before a
        // chunk larger than the limit. After that a row must fit: with 1,000,000 bytes held, one
        // of 48,576 just reaches 1,048,576 and is taken, while one of 48,577 is left for the next
        // page.
        if (page_rows > 0 && page_bytes + bytes > RUN_ROWS_PAGE_BYTES)
            return true;
        rows.push_back(TRY(map(statement)));
        page_bytes += bytes;
        ++page_rows;
    }
    return false;
}

}  // namespace

Result<StoredRunRows, StorageError> stored_run_rows(Connection& connection, std::string_view run_id)
{
    auto output = TRY(figures(connection, OUTPUT_FIGURES_SQL, run_id));
    auto events = TRY(figures(connection, EVENT_FIGURES_SQL, run_id));
    // The values follow the member order of `StoredRunRows`, where the output's last sequence
    // comes before its count. All four are the same type, so a swap would compile unnoticed.
    return StoredRunRows{events.count, events.last, output.last, output.count};
}

Result<std::optional<RunRowsPage>, StorageError> read_run_rows_page(Connection& connection, const std::string& run_id,
                                                                    std::int64_t output_after,
                                                                    std::int64_t events_after)
{
    {
        // Keeps an unknown run, which gives no page, apart from a run without newer rows, which
        // gives an empty one.
        auto exists = TRY(connection.prepare_cached(RUN_EXISTS_SQL));
        exists.bind(1, run_id);
        if (!TRY(exists.step()))
            return std::nullopt;
    }
    RunRowsPage page;
    page.run_id = run_id;
    std::size_t rows = 0;
    std::size_t bytes = 0;
    // Output that fills the byte budget can leave `events` empty with `more` set. The events
    // follow in later pages, once the reader has advanced past that output.
    bool output_cut = TRY(read_after(connection, OUTPUT_AFTER_SQL, run_id, output_after, page.output, rows, bytes,
                                     [](const Statement& row) -> Result<RunOutputChunk, StorageError> {
                                         // The run id is dropped because the page already names
                                         // its run.
                                         return TRY(map_run_output_row(row)).second;
                                     }));
    bool events_cut = TRY(read_after(connection, EVENTS_AFTER_SQL, run_id, events_after, page.events, rows, bytes,
                                     [](const Statement& row) { return map_run_event_row(row); }));
    page.more = output_cut || events_cut;
    page.stored_rows = TRY(stored_run_rows(connection, run_id));
    return page;
}

}  // namespace qm
