/*
 * Writes a run's terminal output and events into two database tables and trims both to fixed
 * limits. A read is first prepared without the store lock: ids checked, texts scanned and cut,
 * payloads written out. store_run_read then inserts the result inside the caller's transaction,
 * either whole through append_run_read or piece by piece after run_read_parts, whose parts must be
 * stored in order because each numbers on from the rows before it. The append functions for a
 * single chunk or event go through append_run_read. Byte totals of stored output are remembered
 * between calls in a process-wide map under its own mutex.
 */
#include "run_output/run_output_store.h"

#include "common/json/record.h"
#include "common/json/wire_name.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "common/uuid.h"
#include "run_events/redaction.h"
#include "run_records/task_status_roll_up.h"
#include "storage/database.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace qm {

namespace {

Result<std::string, StorageError> new_chunk_id()
{
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(storage_access_error("no random source: " + id.error()));
    return id->hyphenated();
}

// The credential scan first, so that "[redacted]" counts against the cut.
std::string stored_chunk_text(std::string_view text)
{
    // Cutting first could split a credential at the limit and leave a piece the scan no longer
    // recognises. The limit is in bytes, so a multi-byte character that straddles it is dropped
    // whole.
    auto scanned = redact_secret_output(text);
    return std::string(utf8_prefix(scanned, RUN_OUTPUT_CHUNK_BYTES));
}

// The statement must take the run id as its one parameter and return a row even for an unknown
// run, as an aggregate does, because the result of the step is not examined.
Result<std::int64_t, StorageError> next_sequence(Connection& connection, const char* sql, const std::string& run_id)
{
    auto next = TRY(connection.prepare_cached(sql));
    next.bind(1, run_id);
    TRY(next.step());
    return TRY(next.int64(0));
}

// What a run's stored chunks look like to the index: their number and
// sequence range, read without touching their texts.
struct ChunkRange {
    // All three stay 0 for a run without chunks; stored sequences start at 1.
    std::int64_t count = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// The byte total of each run's chunks as the last append left it, so that
// keeping the byte budget reads only the chunks it removes. An entry counts
// only while the stored range is still the one it was computed for; any
// other writer or a rolled-back append changes the range, and the total is
// then summed afresh.
struct KnownTotal {
    ChunkRange range;
    std::int64_t bytes = 0;
};
// Held only around map access, not while a statement runs.
std::mutex known_totals_mutex;
std::map<std::pair<const Connection*, std::string>, KnownTotal> known_totals;
// A new key arriving at this size empties the whole map. That costs no correctness: each run's
// next append sums its chunks again.
constexpr std::size_t KNOWN_TOTALS_LIMIT = 4'096;

Result<ChunkRange, StorageError> chunk_range(Connection& connection, const std::string& run_id)
{
    auto range = TRY(connection.prepare_cached(
        "SELECT COUNT(*), COALESCE(MIN(sequence), 0), COALESCE(MAX(sequence), 0) FROM run_output WHERE run_id = ?"));
    range.bind(1, run_id);
    TRY(range.step());
    return ChunkRange{TRY(range.int64(0)), TRY(range.int64(1)), TRY(range.int64(2))};
}

// The cast matters: length() of a text counts characters, while the budget and text.size() count
// bytes. "é" is one character but two bytes.
Result<std::int64_t, StorageError> chunk_bytes_through(Connection& connection, const std::string& run_id,
                                                       std::int64_t last_sequence)
{
    auto sum = TRY(connection.prepare_cached(
        "SELECT COALESCE(SUM(length(CAST(text AS BLOB))), 0) FROM run_output WHERE run_id = ? AND sequence <= ?"));
    sum.bind(1, run_id).bind(2, last_sequence);
    TRY(sum.step());
    return TRY(sum.int64(0));
}

// Must run inside the caller's transaction, since numbering, insert and pruning belong together.
// The returned chunk carries its assigned sequence.
Result<RunOutputChunk, StorageError> insert_chunk(Connection& connection, const std::string& run_id,
                                                  RunOutputChunk chunk)
{
    const auto key = std::pair{&connection, run_id};
    // Read before the insert, because a remembered total is valid only for exactly this range.
    auto before = TRY(chunk_range(connection, run_id));
    std::optional<std::int64_t> known;
    {
        std::lock_guard lock(known_totals_mutex);
        if (auto found = known_totals.find(key); found != known_totals.end() && found->second.range == before)
            known = found->second.bytes;
    }
    std::int64_t bytes = known ? *known : TRY(chunk_bytes_through(connection, run_id, before.last));

    // Numbering from the largest stored sequence never reuses a number as long as the newest chunk
    // survives pruning. It does: a prepared chunk holds at most 262,144 bytes, far below the
    // budget of 4,194,304.
    chunk.sequence = before.last + 1;
    auto insert = TRY(connection.prepare_cached(
        "INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES (?,?,?,?,?,?)"));
    insert.bind(1, chunk.id).bind(2, run_id).bind(3, chunk.sequence).bind(4, chunk.occurred_at);
    insert.bind(5, record::enum_name(chunk.stream)).bind(6, chunk.text);
    TRY(insert.run());
    bytes += static_cast<std::int64_t>(chunk.text.size());

    // The newest RUN_OUTPUT_LIMIT chunks stay.
    auto cut = chunk.sequence - RUN_OUTPUT_LIMIT;
    // Chunk 301 gives a cut of 1, so sequence 1 goes and 2 to 301 remain, which is 300 chunks.
    // When the byte budget has already removed the older ones, first lies above the cut and both
    // statements are skipped.
    if (before.count > 0 && before.first <= cut) {
        // The sum has to come before the delete, as it reads the rows about to go.
        bytes -= TRY(chunk_bytes_through(connection, run_id, cut));
        auto drop = TRY(connection.prepare_cached("DELETE FROM run_output WHERE run_id = ? AND sequence <= ?"));
        drop.bind(1, run_id).bind(2, cut);
        TRY(drop.run());
    }
    // Then the oldest go until the rest fits the byte budget.
    while (bytes > RUN_OUTPUT_BYTE_BUDGET) {
        // Sixteen full chunks fill the budget exactly; a seventeenth makes this loop remove the
        // oldest one.
        auto oldest = TRY(connection.prepare_cached(
            "SELECT id, length(CAST(text AS BLOB)) FROM run_output WHERE run_id = ? ORDER BY sequence ASC LIMIT 1"));
        oldest.bind(1, run_id);
        if (!TRY(oldest.step()))
            break;
        auto id = TRY(oldest.text(0));
        bytes -= TRY(oldest.int64(1));
        // The id and size are taken while the statement stands on its row. The reset then ends the
        // read before the delete and the next pass.
        oldest.reset();
        auto drop = TRY(connection.prepare_cached("DELETE FROM run_output WHERE id = ?"));
        drop.bind(1, id);
        TRY(drop.run());
    }

    // Read again because pruning may have moved the first sequence and the count.
    auto after = TRY(chunk_range(connection, run_id));
    std::lock_guard lock(known_totals_mutex);
    if (known_totals.size() >= KNOWN_TOTALS_LIMIT && !known_totals.contains(key))
        known_totals.clear();
    known_totals[key] = KnownTotal{after, bytes};
    return chunk;
}

// Events prepared as stored: their text and title cut, their payload's
// text written, so that the store lock is not held for it.
void cut_event(CanonicalEvent& event)
{
    // These limits count characters, unlike the byte limit of a chunk. An absent text or title
    // stays absent.
    if (event.text)
        event.text = first_characters(*event.text, MAX_EVENT_TEXT_CHARS);
    if (event.title)
        event.title = first_characters(*event.title, RUN_EVENT_TITLE_CHARS);
}

// The first `unwritten` events are numbered but never written: newer events
// of the same read push them out of what the run keeps. `payload_texts`
// holds the others' payload texts, in order.
Result<std::vector<CanonicalEvent>, StorageError> insert_events(Connection& connection, const std::string& run_id,
                                                                std::vector<CanonicalEvent> events,
                                                                const std::vector<std::string>& payload_texts,
                                                                std::size_t unwritten)
{
    if (events.empty())
        return events;
    auto sequence = TRY(next_sequence(connection,
                                      "SELECT COALESCE(MAX(sequence), 0) + 1 FROM agent_run_events WHERE run_id = ?",
                                      run_id));
    auto insert = TRY(connection.prepare_cached(
        "INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, "
        "text, status, payload_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto& event = events[i];
        // Numbered before the skip, so unwritten events use up sequences too. With 700 events on
        // an empty run, 200 are unwritten and take 1 to 200; the written ones take 201 to 700.
        event.sequence = sequence++;
        if (i < unwritten)
            continue;
        insert.bind(1, event.id).bind(2, event.run_id).bind(3, event.sequence).bind(4, event.occurred_at);
        insert.bind(5, serialize_canonical_event_kind(event.kind)).bind(6, event.item_id).bind(7, event.turn_id);
        insert.bind(8, event.role).bind(9, event.title).bind(10, event.text).bind(11, event.status);
        // Payload texts exist only for written events, hence the shifted index: with 200
        // unwritten, event 200 uses text 0.
        insert.bind(12, payload_texts[i - unwritten]);
        TRY(insert.run());
        insert.reset();
    }
    // With a largest sequence of 700 and a limit of 500, everything up to 200 is deleted. The
    // newest row always stays, so the next numbering continues from it.
    auto keep_newest = TRY(connection.prepare_cached(
        "DELETE FROM agent_run_events WHERE run_id = ? AND sequence <= (SELECT COALESCE(MAX(sequence), 0) - ? "
        "FROM agent_run_events WHERE run_id = ?)"));
    keep_newest.bind(1, run_id).bind(2, RUN_EVENT_LIMIT).bind(3, run_id);
    TRY(keep_newest.run());
    return events;
}

}  // namespace

Result<PreparedRunRead, StorageError> prepare_run_read(const std::string& run_id, std::vector<RunOutputText> outputs,
                                                       std::vector<CanonicalEvent> events)
{
    for (const auto& event : events)
        if (event.id.empty() || event.run_id.empty() || event.run_id != run_id)
            return tl::unexpected(StorageError::validation());
    // The loop already refuses an empty run id when there are events; this catches a read without
    // any.
    if (run_id.empty())
        return tl::unexpected(StorageError::validation());
    PreparedRunRead read;
    read.run_id = run_id;
    for (auto& output : outputs) {
        auto& chunk = read.chunks.emplace_back();
        chunk.id = TRY(new_chunk_id());
        chunk.occurred_at = std::move(output.occurred_at);
        chunk.stream = output.stream;
        chunk.text = stored_chunk_text(output.text);
    }
    // The newest RUN_EVENT_LIMIT of the read are kept; the rest are numbered
    // only.
    read.unwritten_events = events.size() > static_cast<std::size_t>(RUN_EVENT_LIMIT)
                                ? events.size() - static_cast<std::size_t>(RUN_EVENT_LIMIT)
                                : 0;
    read.payload_texts.reserve(events.size() - read.unwritten_events);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Unwritten events are cut as well, since they are returned to the caller with the others.
        cut_event(events[i]);
        if (i >= read.unwritten_events)
            read.payload_texts.push_back(canonical_payload_text(events[i]));
    }
    read.events = std::move(events);
    return read;
}

std::vector<PreparedRunRead> run_read_parts(PreparedRunRead read)
{
    std::vector<PreparedRunRead> parts;
    // Equals the number of payload texts, which the loop below relies on when it moves them out.
    const std::size_t written = read.events.size() - read.unwritten_events;
    std::size_t chunk = 0;
    std::size_t event = 0;
    std::size_t payload = 0;
    // The first part takes the unwritten events with the first written ones,
    // whose sequences follow theirs: the next part numbers on from them.
    do {
        auto& part = parts.emplace_back();
        part.run_id = read.run_id;
        if (chunk < read.chunks.size())
            part.chunks.push_back(std::move(read.chunks[chunk++]));
        // If the 200 unwritten of 700 events formed a part of their own, no row would record their
        // numbers and the next part would start at 1 again. Here the first part numbers 328 events
        // and writes 128, so the second starts at 329.
        const std::size_t unwritten = parts.size() == 1 ? read.unwritten_events : 0;
        // Falls to 0 once the events run out, so remaining chunks travel in parts without events.
        // 500 written events split into 128, 128, 128 and 116.
        const std::size_t texts = std::min(RUN_READ_PART_EVENTS, written - payload);
        part.unwritten_events = unwritten;
        for (std::size_t i = 0; i < unwritten + texts; ++i)
            part.events.push_back(std::move(read.events[event++]));
        for (std::size_t i = 0; i < texts; ++i)
            part.payload_texts.push_back(std::move(read.payload_texts[payload++]));
    } while (chunk < read.chunks.size() || payload < written);
    return parts;
}

// The first failure is returned at once, leaving the rollback of earlier rows to the caller's
// transaction. The result also lists chunks that a later chunk of the same read has already
// pruned.
Result<StoredRunRead, StorageError> store_run_read(Connection& connection, PreparedRunRead read)
{
    StoredRunRead stored;
    for (auto& chunk : read.chunks)
        stored.chunks.push_back(TRY(insert_chunk(connection, read.run_id, std::move(chunk))));
    stored.events = TRY(
        insert_events(connection, read.run_id, std::move(read.events), read.payload_texts, read.unwritten_events));
    return stored;
}

Result<StoredRunRead, StorageError> append_run_read(Database& database, const std::string& run_id,
                                                    const std::optional<RunOutputText>& output,
                                                    const std::vector<CanonicalEvent>& events)
{
    std::vector<RunOutputText> outputs;
    if (output)
        outputs.push_back(*output);
    auto read = TRY(prepare_run_read(run_id, std::move(outputs), events));
    // Nothing to store, so the store lock is not taken.
    if (read.chunks.empty() && read.events.empty())
        return StoredRunRead{};
    auto guard = TRY(lock_storage(database));
    // The callback moves the prepared read away, so it can serve one run only.
    return with_transaction(*guard,
                            [&](Connection& connection) { return store_run_read(connection, std::move(read)); });
}

Result<RunOutputChunk, StorageError> append_run_output(Database& database, const std::string& run_id,
                                                       RunOutputStream stream, std::string_view text,
                                                       const std::string& occurred_at)
{
    auto stored = TRY(append_run_read(database, run_id, RunOutputText{stream, std::string(text), occurred_at}, {}));
    // One output prepares one chunk even when its text is empty; the check guards front() against
    // an empty list.
    if (stored.chunks.empty())
        return tl::unexpected(StorageError::validation());
    return std::move(stored.chunks.front());
}

Result<RunOutputChunk, StorageError> append_run_output(Database& database, const std::string& run_id,
                                                       RunOutputStream stream, std::string_view text)
{
    return append_run_output(database, run_id, stream, text, now_rfc3339());
}

Result<CanonicalEvent, StorageError> append_agent_run_event(Database& database, const CanonicalEvent& event)
{
    if (event.id.empty() || event.run_id.empty())
        return tl::unexpected(StorageError::validation());
    // Passing the event's own run id makes the match against the run hold by construction.
    auto stored = TRY(append_run_read(database, event.run_id, std::nullopt, {event}));
    return std::move(stored.events.front());
}

Result<std::optional<TaskStatus>, StorageError> refresh_task_status(Database& database, const std::string& task_id)
{
    auto guard = TRY(lock_storage(database));
    // The time is read once the lock is held, so waiting for the lock does not make it stale.
    return roll_up_stored_task_status(*guard, task_id, now_rfc3339());
}

}  // namespace qm
