#pragma once
// The append-only events of a thread: the one append that keeps the thread
// row's sequence and activity time in step, the page of a thread with its
// latest events that most thread commands answer with, and their JSON forms
// (also the payload of the thread update event).

#include "common/command_error.h"
#include "common/result.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"
#include "threads/thread_records.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct WorkspaceThreadEvent {
    std::string id;
    std::string thread_id;
    std::int64_t sequence = 0;
    std::string occurred_at;
    CanonicalEventKind kind = CanonicalEventKind::runtime;
    std::optional<std::string> turn_id;
    std::optional<std::string> item_id;
    std::optional<std::string> role;
    std::optional<std::string> title;
    std::optional<std::string> text;
    std::optional<std::string> status;
    boost::json::object payload;

    friend bool operator==(const WorkspaceThreadEvent&, const WorkspaceThreadEvent&) = default;
};

struct WorkspaceThreadPage {
    WorkspaceThread thread;
    // Oldest first.
    std::vector<WorkspaceThreadEvent> events;
    std::optional<std::int64_t> next_before_sequence;
};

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

boost::json::object write_thread_event_json(const WorkspaceThreadEvent& event);
boost::json::array write_thread_events_json(const std::vector<WorkspaceThreadEvent>& events);
// {"events": […], "nextBeforeSequence": n|null, "thread": {…}}.
boost::json::value write_workspace_thread_page_json(const WorkspaceThreadPage& page);

}  // namespace qm
