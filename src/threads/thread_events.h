#pragma once
// The append-only events of a thread: the one append that keeps the thread
// row's sequence and activity time in step, the page of a thread with its
// latest events that most thread commands answer with, and their JSON forms
// (also the payload of the thread update event) as their records describe
// them.

#include "common/command_error.h"
#include "common/result.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"
#include "threads/thread_records.h"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Members in the order of the event's JSON form.
struct WorkspaceThreadEvent {
    std::string id;
    std::optional<std::string> item_id;
    CanonicalEventKind kind = CanonicalEventKind::runtime;
    std::string occurred_at;
    boost::json::object payload;
    std::optional<std::string> role;
    std::int64_t sequence = 0;
    std::optional<std::string> status;
    std::optional<std::string> text;
    std::string thread_id;
    std::optional<std::string> title;
    std::optional<std::string> turn_id;

    friend bool operator==(const WorkspaceThreadEvent&, const WorkspaceThreadEvent&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadEvent, (),
                      (id, item_id, kind, occurred_at, payload, role, sequence, status, text, thread_id, title,
                       turn_id))

// What most thread commands answer with.
struct WorkspaceThreadPage {
    // Oldest first.
    std::vector<WorkspaceThreadEvent> events;
    std::optional<std::int64_t> next_before_sequence;
    WorkspaceThread thread;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadPage, (), (events, next_before_sequence, thread))

inline constexpr std::int64_t DEFAULT_THREAD_PAGE_LIMIT = 200;
inline constexpr std::int64_t MAX_THREAD_PAGE_LIMIT = 500;

// "user-message", …, "runtime": the stored text of a kind.
std::string_view thread_event_kind_name(CanonicalEventKind kind);

// A new event of the thread with a fresh id, the current time and an empty payload.
Result<WorkspaceThreadEvent, StorageError> new_thread_event(std::string_view thread_id, CanonicalEventKind kind);

// Stores the event under its thread's next sequence (the given sequence is
// ignored) and moves the thread's last sequence and, for conversational
// events, its activity time, all in one immediate transaction. Both ids must
// read as UUIDs (else Validation, the store untouched).
Result<WorkspaceThreadEvent, StorageError> append_workspace_thread_event(Database& database,
                                                                         const WorkspaceThreadEvent& event);

// The thread and one page of its events: at most `limit` (1 to 500, default
// 200) events below `before_sequence` (at least 1) when given.
Result<WorkspaceThreadPage, CommandError> load_workspace_thread_page(Database& database, std::string_view thread_id,
                                                                     std::optional<std::int64_t> before_sequence,
                                                                     std::optional<std::int64_t> limit);

}  // namespace qm
