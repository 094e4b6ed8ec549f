/*
 * Stores thread events and reads them back a page at a time. An event starts in new_thread_event
 * with an id and a time but sequence 0, and append_workspace_thread_event gives it its real number
 * inside the transaction that inserts it. load_workspace_thread_page reads the same table from the
 * newest event backwards and turns rows into events again. Writing and reading share
 * EVENT_COLUMNS, so the bind numbers, the column indexes and that list must change together.
 */
#include "threads/thread_events.h"

#include "run_events/canonical_event.h"

#include "common/json/json_text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"

#include <boost/describe/enum_to_string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

namespace qm {

namespace {

// The order is a contract: reads count these columns from 0 and binds from 1, so payload_json is
// column 11 when read and parameter 12 when written.
constexpr const char* EVENT_COLUMNS =
    "id, thread_id, sequence, occurred_at, kind, turn_id, item_id, role, title, text, status, payload_json";

Result<WorkspaceThreadEvent, StorageError> map_workspace_thread_event_row(const Statement& row)
{
    WorkspaceThreadEvent event;
    auto payload_text = TRY(row.optional_text(11));
    // A payload that is absent or not a JSON object leaves the event with its empty object instead
    // of failing the whole page.
    if (payload_text)
        if (auto payload = parse_optional_json(payload_text); payload && payload->is_object())
            event.payload = std::move(payload->get_object());
    event.id = TRY(row.text(0));
    event.thread_id = TRY(row.text(1));
    event.sequence = TRY(row.int64(2));
    event.occurred_at = TRY(row.text(3));
    auto kind_text = TRY(row.text(4));
    // The kind may be stored as a JSON string or as bare text, so "runtime" with or without its
    // quotes gives the same kind. Text matching neither fails the row.
    std::optional<CanonicalEventKind> kind;
    if (auto json = parse_optional_json(kind_text); json && json->is_string())
        kind = canonical_event_kind_from_text(std::string_view(json->get_string()));
    if (!kind)
        kind = canonical_event_kind_from_text(kind_text);
    if (!kind)
        return tl::unexpected(StorageError::json("unknown variant `" + kind_text + "`"));
    event.kind = *kind;
    event.turn_id = TRY(row.optional_text(5));
    event.item_id = TRY(row.optional_text(6));
    event.role = TRY(row.optional_text(7));
    event.title = TRY(row.optional_text(8));
    event.text = TRY(row.optional_text(9));
    event.status = TRY(row.optional_text(10));
    return event;
}

// An aggregate without GROUP BY gives one row even when nothing matches, so a thread without
// events gets 0 + 1 = 1, and one whose highest sequence is 7 gets 8.
Result<std::int64_t, StorageError> next_thread_event_sequence(Connection& connection, std::string_view thread_id)
{
    auto query = TRY(connection.prepare_cached(
        "SELECT COALESCE(MAX(sequence), 0) + 1 FROM workspace_thread_events WHERE thread_id = ?"));
    query.bind(1, thread_id);
    TRY(query.step());
    return query.int64(0);
}

}  // namespace

std::string_view thread_event_kind_name(CanonicalEventKind kind)
{
    // Built once on the first call and kept until the program ends, so the returned view stays
    // valid. Enumerator values index the 18 slots and must lie in 0 to 17; a larger one needs a
    // larger array.
    static const auto names = [] {
        std::array<std::string, 18> all;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<CanonicalEventKind>>([&](auto descriptor) {
            all[static_cast<std::size_t>(descriptor.value)] = record::convert_name(descriptor.name, NameStyle::kebab);
        });
        return all;
    }();
    return names[static_cast<std::size_t>(kind)];
}

Result<WorkspaceThreadEvent, StorageError> new_thread_event(std::string_view thread_id, CanonicalEventKind kind)
{
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(StorageError::io(std::make_error_code(std::errc::io_error)));
    WorkspaceThreadEvent event;
    event.id = id->hyphenated();
    event.thread_id = std::string(thread_id);
    event.occurred_at = now_rfc3339();
    event.kind = kind;
    return event;
}

Result<WorkspaceThreadEvent, StorageError> append_workspace_thread_event(Database& database,
                                                                         const WorkspaceThreadEvent& event)
{
    if (!parse_uuid(event.id) || !parse_uuid(event.thread_id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    return with_transaction(*storage, [&](Connection& connection) -> Result<WorkspaceThreadEvent, StorageError> {
        // Number, insert and thread row update share one transaction, so two appends cannot take
        // the same number and a failed step leaves none of them behind.
        auto stored = event;
        stored.sequence = TRY(next_thread_event_sequence(connection, event.thread_id));
        auto insert = TRY(connection.prepare_cached(std::string("INSERT INTO workspace_thread_events (") +
                                                    EVENT_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        insert.bind(1, stored.id)
            .bind(2, stored.thread_id)
            .bind(3, stored.sequence)
            .bind(4, stored.occurred_at)
            .bind(5, thread_event_kind_name(stored.kind))
            .bind(6, stored.turn_id)
            .bind(7, stored.item_id)
            .bind(8, stored.role)
            .bind(9, stored.title)
            .bind(10, stored.text)
            .bind(11, stored.status)
            .bind(12, to_json_text(stored.payload));
        TRY(insert.run());
        TRY(note_thread_event(connection, stored.thread_id, stored.id, stored.sequence, stored.occurred_at));
        return stored;
    });
}

Result<WorkspaceThreadPage, CommandError> load_workspace_thread_page(Database& database, std::string_view thread_id,
                                                                     std::optional<std::int64_t> before_sequence,
                                                                     std::optional<std::int64_t> limit)
{
    if (!parse_uuid(thread_id) || (before_sequence && *before_sequence < 1) ||
        (limit && (*limit < 1 || *limit > MAX_THREAD_PAGE_LIMIT)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    WorkspaceThreadPage page;
    page.thread = TRY(load_requested_thread(database, thread_id));
    auto count = limit.value_or(DEFAULT_THREAD_PAGE_LIMIT);
    bool more = false;
    {
        auto storage = TRY(lock_storage(database).map_error(thread_command_error));
        auto query = TRY(storage
                             ->prepare_cached(std::string("SELECT ") + EVENT_COLUMNS +
                                              " FROM workspace_thread_events WHERE thread_id = ?" +
                                              (before_sequence ? " AND sequence < ?" : "") +
                                              " ORDER BY sequence DESC LIMIT ?")
                             .map_error(thread_command_error));
        int index = 1;
        query.bind(index++, thread_id);
        if (before_sequence)
            query.bind(index++, *before_sequence);
        // One row beyond the page is requested only to learn whether older events exist. With
        // limit 2 and events 1 to 5, rows 5, 4 and 3 come back, and 3 sets more without being
        // kept.
        query.bind(index, count + 1);
        while (TRY(query.step().map_error(thread_command_error))) {
            if (static_cast<std::int64_t>(page.events.size()) == count) {
                more = true;
                break;
            }
            page.events.push_back(TRY(map_workspace_thread_event_row(query).map_error(thread_command_error)));
        }
    }
    std::reverse(page.events.begin(), page.events.end());
    // After the reversal the front is the oldest event kept, 4 in that example. The next page then
    // asks for sequence < 4 and starts at 3.
    if (more && !page.events.empty())
        page.next_before_sequence = page.events.front().sequence;
    return page;
}

}  // namespace qm
