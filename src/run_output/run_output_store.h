#pragma once
// The writer of a run's two bounded records: its raw terminal output in
// chunks (`run_output`) and its canonical events (`agent_run_events`), of
// its attention flags, and of the roll-up of a task's status from its runs.
//
// Each call takes the store lock for one short transaction. Sequences are
// numbered per run from 1, one more than the largest stored value, computed
// inside the writer's transaction, so that pruning never lets one repeat.

#include "common/result.h"
#include "run_events/canonical_event.h"
#include "run_records/agent_run_store.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// What each run keeps: the newest chunks within both bounds, the newest
// events.
inline constexpr int RUN_OUTPUT_LIMIT = 300;
inline constexpr std::int64_t RUN_OUTPUT_BYTE_BUDGET = 4 * 1024 * 1024;
inline constexpr std::size_t RUN_OUTPUT_CHUNK_BYTES = 262'144;
inline constexpr int RUN_EVENT_LIMIT = 500;
inline constexpr std::size_t RUN_EVENT_TITLE_CHARS = 512;

// One chunk to store. Its text is scanned for credentials, then cut to
// RUN_OUTPUT_CHUNK_BYTES at a character boundary.
struct RunOutputText {
    RunOutputStream stream = RunOutputStream::stdout;
    std::string text;
    std::string occurred_at;
};

// What one read (or several stored together) of a run's terminal stored.
struct StoredRunRead {
    std::vector<RunOutputChunk> chunks;
    // With their sequences and cut titles and texts.
    std::vector<CanonicalEvent> events;
};

// Reads checked and made ready to store: their events' ids checked, their
// texts cut and their payloads written as text, their chunks given ids and
// scanned for credentials. Made before the store lock is taken.
struct PreparedRunRead {
    std::string run_id;
    std::vector<RunOutputChunk> chunks;
    std::vector<CanonicalEvent> events;
    // The leading events that newer ones of the same read push out of what
    // the run keeps: numbered, never written.
    std::size_t unwritten_events = 0;
    // The payload texts of the events after those, in order.
    std::vector<std::string> payload_texts;
};
// An event with an empty id or another run's id, or an empty run id, is the
// validation error.
Result<PreparedRunRead, StorageError> prepare_run_read(const std::string& run_id, std::vector<RunOutputText> outputs,
                                                       std::vector<CanonicalEvent> events);
// The most events a part of a read writes (see run_read_parts).
inline constexpr std::size_t RUN_READ_PART_EVENTS = 128;

// The read in parts of at most one chunk and RUN_READ_PART_EVENTS written
// events each, in order, at least one: stored one transaction each, with the
// store lock let go between them, a fast run's large read keeps no one else
// waiting for all of it. Stored in order, they number and keep the same rows
// as the whole read.
std::vector<PreparedRunRead> run_read_parts(PreparedRunRead read);

// Stores prepared reads (the chunks in order, then the events, each with its
// pruning) inside the caller's transaction.
Result<StoredRunRead, StorageError> store_run_read(Connection& connection, PreparedRunRead read);

// The chunk (when given) and the events, in order, in one transaction: all
// of them with their pruning, or nothing. An event with an empty id or run
// id refuses the whole call with the validation error before anything is
// touched.
Result<StoredRunRead, StorageError> append_run_read(Database& database, const std::string& run_id,
                                                    const std::optional<RunOutputText>& output,
                                                    const std::vector<CanonicalEvent>& events);

Result<RunOutputChunk, StorageError> append_run_output(Database& database, const std::string& run_id,
                                                       RunOutputStream stream, std::string_view text,
                                                       const std::string& occurred_at);
// The same with the current time.
Result<RunOutputChunk, StorageError> append_run_output(Database& database, const std::string& run_id,
                                                       RunOutputStream stream, std::string_view text);

// The stored event (its own sequence is ignored).
Result<CanonicalEvent, StorageError> append_agent_run_event(Database& database, const CanonicalEvent& event);

// Derives the task's status from its runs by the one rule of
// run_records/task_status_roll_up.h and stores it; none (and nothing
// written) when the task has no runs.
Result<std::optional<TaskStatus>, StorageError> refresh_task_status(Database& database, const std::string& task_id);

}  // namespace qm
