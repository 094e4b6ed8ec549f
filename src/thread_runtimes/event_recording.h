#pragma once
// How both thread runtimes turn what their agent reports into stored thread
// events and update events: one event with its size limits, streamed text
// and command output coalesced in time, item events de-duplicated, the turn,
// approvals and status moved by each parsed message, and batches announced.

#include "run_events/provider_event.h"
#include "run_events/redaction.h"
#include "thread_runtimes/runtime_services.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

inline constexpr std::size_t MAX_THREAD_EVENT_TITLE_CHARS = 512;
inline constexpr std::size_t MAX_THREAD_PAYLOAD_BYTES = 262'144;
inline constexpr std::size_t COMMAND_OUTPUT_TAIL_BYTES = 8'192;
inline constexpr std::size_t MAX_DEDUP_KEYS = 4'096;
// Items whose streamed text is followed at once; a turn streams a few.
inline constexpr std::size_t MAX_STREAMED_ITEMS = 64;
inline constexpr std::size_t MAX_PENDING_APPROVALS = 128;
inline constexpr std::chrono::milliseconds TEXT_FLUSH_INTERVAL{150};
inline constexpr std::chrono::milliseconds OUTPUT_FLUSH_INTERVAL{400};

// Stores one event with the content of `fields` (its id, sequence and time
// are given here; title and text cut, an oversized payload reduced);
// nothing when storing failed.
std::optional<WorkspaceThreadEvent> record_thread_event(const ThreadRuntimeServices& services,
                                                        std::string_view thread_id, WorkspaceThreadEvent fields);

// {"truncated": true, "item": <the item's bounded summary>} of a payload
// too large to store.
boost::json::object reduce_oversized_payload(const boost::json::object& payload);

// Sets the status and, when a row changed, announces the thread.
void update_thread_status_and_notify(const ThreadRuntimeServices& services, std::string_view thread_id,
                                     WorkspaceThreadStatus status);
// A runtime ready for turns: the thread becomes idle, unless the send that
// started the runtime answered "starting" (its turn is on its way), and is
// announced when that changed it.
void mark_thread_ready_and_notify(const ThreadRuntimeServices& services, std::string_view thread_id);

// Status failed, the message as the thread's error, a "Thread failed" event,
// and the update. A cause that the agent itself gave (its own error text)
// goes into the event's payload as "detail", its credentials redacted and
// its length bounded, beside the fixed message.
void fail_workspace_thread(const ThreadRuntimeServices& services, std::string_view thread_id, std::string_view message,
                           std::string_view detail = {});

void save_thread_session_id(const ThreadRuntimeServices& services, std::string_view thread_id,
                            std::string_view session_id);

struct StreamedText {
    struct Entry {
        CanonicalEventKind kind;
        std::optional<std::string> item_id;
        std::string text;
    };
    std::vector<Entry> entries;
    // The pieces of each streamed item are redacted as one text, across
    // the flushes that store them: "<kind>:<item id>" → its stream.
    std::map<std::string, SecretStream, std::less<>> secrets;
    std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
};

struct CommandOutputTails {
    std::map<std::string, std::string> tails;
    // Each item's output pieces are redacted as one text.
    std::map<std::string, SecretStream, std::less<>> secrets;
    std::set<std::string> changed;
    std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
};

// What one runtime keeps about the turn under way.
struct ThreadTurnState {
    std::optional<std::string> current_turn;
    // Request id text → the id value of the agent's request.
    std::map<std::string, boost::json::value> pending_approvals;
    // "<item id>:<phase>" → hash of the last recorded payload.
    std::unordered_map<std::string, std::uint64_t> recorded_items;
    // Items that began as file changes: their tool results end the file
    // change, not a command.
    std::set<std::string, std::less<>> file_change_items;
    // The thread's worktree as stored and as resolved: changed files are
    // named inside it.
    std::vector<std::string> worktree_roots;
    StreamedText text;
    CommandOutputTails output;
    // Recorded and not yet announced, oldest first.
    std::vector<WorkspaceThreadEvent> batch;
};

// Takes a streamed text piece (agent text, output text, reasoning, plan);
// false for any other message, which stays with the caller.
bool buffer_streamed_delta(StreamedText& buffer, const ProviderEvent& message);
std::vector<WorkspaceThreadEvent> flush_streamed_text(StreamedText& buffer, const ThreadRuntimeServices& services,
                                                      std::string_view thread_id,
                                                      const std::optional<std::string>& turn_id);

void append_command_output(CommandOutputTails& buffer, const std::optional<std::string>& item_id,
                           std::string_view piece);
std::vector<WorkspaceThreadEvent> flush_command_output(CommandOutputTails& buffer,
                                                       const ThreadRuntimeServices& services,
                                                       std::string_view thread_id,
                                                       const std::optional<std::string>& turn_id);

// Records the effect of one parsed message into `state.batch`; false when
// it failed the thread (the runtime must end).
bool record_codex_message(const ThreadRuntimeServices& services, std::string_view thread_id,
                          const ProviderEvent& message, ThreadTurnState& state);

// Announces the batch (with the thread as stored now) and empties it.
void store_and_emit_thread_events(const ThreadRuntimeServices& services, std::string_view thread_id,
                                  std::vector<WorkspaceThreadEvent>& batch);

// Text flushed when due (150 ms) and output when due (400 ms), into the batch.
void flush_due_buffers(const ThreadRuntimeServices& services, std::string_view thread_id, ThreadTurnState& state);
// All streamed text now, into the batch.
void flush_text_into_batch(const ThreadRuntimeServices& services, std::string_view thread_id, ThreadTurnState& state);

}  // namespace qm
