/*
 * Turns the messages of an agent into stored thread events and status changes, and announces them
 * through emit_update. Streamed text and command output first collect in the buffers of
 * ThreadTurnState, redacted on the way in, until a flush makes events of them;
 * record_codex_message makes events of other messages. All events pass through
 * record_thread_event, which bounds and stores them, and then wait in state.batch for
 * store_and_emit_thread_events. Status changes and runtime failures bypass the batch and are
 * announced at once. To keep events in order, a caller must flush the buffered text before it
 * records the next message.
 */
#include "thread_runtimes/event_recording.h"

#include "common/ascii.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/canonical_event.h"
#include "run_events/change_paths.h"
#include "run_events/redaction.h"
#include "threads/thread_records.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace qm {

namespace json = boost::json;
namespace pe = provider_events;

namespace {

using Clock = std::chrono::steady_clock;

// An agent's own error text beside a failure: enough for a sentence or two of
// an API's answer, not a log.
constexpr std::size_t MAX_FAILURE_DETAIL_BYTES = 2000;

std::string cut_bytes(std::string_view text, std::size_t limit) { return std::string(utf8_prefix(text, limit)); }

// SIZE_MAX lifts the length limit, so an empty result means only that no text could be made.
// Callers that measure a value treat that as too large.
std::optional<std::string> serialized(const json::value& value)
{
    auto text = bounded_json_text(value, SIZE_MAX);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

bool is_scalar(const json::value& value)
{
    return value.is_null() || value.is_bool() || value.is_number() || value.is_string();
}

// An array or object under one of the keys is left out, so nested data cannot bring back the size
// that the reduction is meant to remove. A null counts as a scalar and is copied.
void copy_scalars(const json::object& from, json::object& to, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (const auto* value = from.if_contains(key); value && is_scalar(*value))
            to[key] = *value;
}

// Values that are not strings are left out; longer strings are cut without a flag.
void copy_cut_texts(const json::object& from, json::object& to, std::initializer_list<std::string_view> keys,
                    std::size_t limit)
{
    for (auto key : keys)
        if (const auto* value = from.if_contains(key); value && value->is_string())
            to[key] = cut_bytes(value->as_string(), limit);
}

// Kept whole when its text is at most 16 KiB, else replaced by a flag.
void keep_small_or_flag(const json::object& from, json::object& to, std::string_view key, std::string_view flag)
{
    const auto* value = from.if_contains(key);
    if (!value)
        return;
    // A value that cannot be serialized is flagged like one that is too large. A missing key
    // leaves neither value nor flag.
    auto text = serialized(*value);
    if (text && text->size() <= 16'384)
        to[key] = *value;
    else
        to[flag] = true;
}

// Bounds a tool result by taking over known fields only: two flags, the structured content if it
// is small, and the first 32 content entries with a shared allowance of text.
json::value reduced_result(const json::object& result)
{
    json::object out;
    // A contentTruncated flag set by the source is taken over. The code below only ever sets it to
    // true, so an earlier cut stays marked even when nothing is cut here.
    for (auto key : {"isError", "contentTruncated"})
        if (const auto* value = result.if_contains(key); value && value->is_bool())
            out[key] = *value;
    keep_small_or_flag(result, out, "structuredContent", "structuredContentTruncated");
    if (const auto* content = result.if_contains("content"); content && content->is_array()) {
        const auto& entries = content->as_array();
        bool truncated = entries.size() > 32;
        // Shared by the texts of all entries. With ASCII texts of 60,000 and 10,000 bytes, the
        // first is kept whole and leaves 5,536; the second is cut to that size and flagged, and
        // any further text becomes empty and flagged.
        std::size_t budget = 65'536;
        json::array list;
        // The limit counts positions, not kept entries: an element that is not an object still
        // uses up one of the 32.
        for (std::size_t i = 0; i < entries.size() && i < 32; ++i) {
            if (!entries[i].is_object())
                continue;
            const auto& entry = entries[i].as_object();
            json::object kept;
            copy_cut_texts(entry, kept, {"type", "mimeType", "name", "uri"}, 2048);
            if (const auto* text = entry.if_contains("text"); text && text->is_string()) {
                std::string cut = cut_bytes(text->as_string(), budget);
                budget -= cut.size();
                if (cut.size() < text->as_string().size()) {
                    kept["textTruncated"] = true;
                    truncated = true;
                }
                kept["text"] = std::move(cut);
            }
            // The data itself is not kept, only the length of its string as it stands in the
            // message, so an entry with data marks the whole content as truncated.
            if (const auto* data = entry.if_contains("data"); data && data->is_string()) {
                kept["dataBytes"] = data->as_string().size();
                kept["dataTruncated"] = true;
                truncated = true;
            }
            if (!kept.empty())
                list.push_back(std::move(kept));
        }
        out["content"] = std::move(list);
        if (truncated)
            out["contentTruncated"] = true;
    }
    return out;
}

// A command comes as one string or as a list of arguments, and keeps that form. A string keeps up
// to 16,384 bytes; a list keeps the strings among its first 32 elements, each up to 1,024 bytes.
json::value reduced_command_field(const json::value& value)
{
    if (value.is_string())
        return json::value(cut_bytes(value.as_string(), 16'384));
    json::array out;
    if (value.is_array()) {
        const auto& items = value.as_array();
        for (std::size_t i = 0; i < items.size() && i < 32; ++i)
            if (items[i].is_string())
                out.emplace_back(cut_bytes(items[i].as_string(), 1024));
    }
    return out;
}

// Works as a list of what may stay: a key not named here disappears from an oversized payload. The
// flags ending in "Truncated" are among the scalars so that cuts made before this point stay
// visible.
json::object reduced_item(const json::object& item)
{
    json::object out;
    copy_scalars(item, out,
                 {"type", "status", "exitCode", "durationMs", "outputBytes", "outputTruncated", "commandTruncated",
                  "cwdTruncated", "changesTruncated", "readOnlyHint"});
    copy_cut_texts(item, out, {"server", "tool", "pluginId", "title"}, 2048);
    keep_small_or_flag(item, out, "arguments", "argumentsTruncated");
    keep_small_or_flag(item, out, "error", "errorTruncated");
    if (const auto* result = item.if_contains("result")) {
        // A null result is kept, so that it can be told from a missing one. Scalars and arrays are
        // left out.
        if (result->is_null())
            out["result"] = nullptr;
        else if (result->is_object())
            out["result"] = reduced_result(result->as_object());
    }
    for (auto key : {"command", "cwd"})
        if (const auto* value = item.if_contains(key); value && (value->is_string() || value->is_array()))
            out[key] = reduced_command_field(*value);
    if (const auto* changes = item.if_contains("changes"); changes && changes->is_array()) {
        json::array list;
        for (const auto& change : changes->as_array()) {
            // Counts the kept changes, so unlike in the content list, elements that are not
            // objects do not use up a place.
            if (list.size() >= 64)
                break;
            if (!change.is_object())
                continue;
            json::object kept;
            copy_scalars(change.as_object(), kept,
                         {"kind", "additions", "deletions", "diffBytes", "diffTruncated", "pathTruncated",
                          "movePathTruncated"});
            copy_cut_texts(change.as_object(), kept, {"path", "movePath"}, 1024);
            list.push_back(std::move(kept));
        }
        out["changes"] = std::move(list);
    }
    return out;
}

// Whole messages and deltas get the same kind, so their text joins in one buffer entry. An empty
// result tells buffer_streamed_delta that the message is not streamed text.
std::optional<CanonicalEventKind> streamed_kind(const ProviderEvent& message)
{
    if (std::holds_alternative<pe::AgentMessage>(message) || std::holds_alternative<pe::AgentMessageDelta>(message))
        return CanonicalEventKind::assistant_delta;
    if (std::holds_alternative<pe::Reasoning>(message))
        return CanonicalEventKind::reasoning;
    if (std::holds_alternative<pe::Plan>(message))
        return CanonicalEventKind::plan;
    return std::nullopt;
}

// T must be the alternative the message holds, otherwise std::get throws. The returned pointers
// point into the message and are valid only as long as it is.
template <class T>
std::pair<const std::string*, const std::optional<std::string>*> text_and_item(const ProviderEvent& message)
{
    const auto& piece = std::get<T>(message);
    return {&piece.text, &piece.item_id};
}

// The word comes from the agent's payload and is stored as the event's status, so only short ASCII
// words pass. "in progress", with a space, is refused, and the caller's default status stays.
bool is_item_status_word(std::string_view status)
{
    return !status.empty() && status.size() <= 32 && std::all_of(status.begin(), status.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void push(std::vector<WorkspaceThreadEvent>& batch, std::optional<WorkspaceThreadEvent> event)
{
    if (event)
        batch.push_back(std::move(*event));
}

// Returns nothing when the item's last event of the same phase had the same payload, or when
// storing failed. The status is read from the full payload here, before record_thread_event may
// reduce it.
std::optional<WorkspaceThreadEvent> record_item_event(const ThreadRuntimeServices& services, std::string_view thread_id,
                                                      ThreadTurnState& state, const std::optional<std::string>& item_id,
                                                      std::string title, const json::value& payload_value,
                                                      std::string_view default_status)
{
    json::object payload = payload_object(payload_value);
    // Done before the hash and the storing, so that both see the relative paths.
    if (title == "fileChange")
        make_change_paths_worktree_relative(payload, state.worktree_roots);
    std::string status(default_status);
    const json::value* candidate = nullptr;
    // When the payload has an item object, only its status counts; a status beside the item is not
    // looked at, even if the item has none.
    if (const auto* item = payload.if_contains("item"); item && item->is_object())
        candidate = item->as_object().if_contains("status");
    else
        candidate = payload.if_contains("status");
    if (candidate && candidate->is_string() && is_item_status_word(candidate->as_string()))
        status = std::string(candidate->as_string());
    std::string lowered = ascii_lower(status);
    // The status decides the kind, not the message that brought it: a completion whose payload
    // says "inProgress" is recorded as tool_started. Only the comparison ignores case; the event
    // keeps the agent's spelling.
    bool terminal = lowered == "failed" || lowered == "declined" || lowered == "canceled" || lowered == "cancelled" ||
                    lowered == "completed";
    // Without an item id there is nothing to compare with, so such events are recorded each time.
    if (item_id) {
        // Start and end of an item are compared separately: item "a1" uses "a1:active" and
        // "a1:terminal". Only the latest hash of each is kept, so payloads A, A, B, A give three
        // events; just the second A is dropped.
        std::string key = *item_id + (terminal ? ":terminal" : ":active");
        std::uint64_t hash = std::hash<std::string>{}(serialized(payload).value_or(""));
        auto found = state.recorded_items.find(key);
        if (found != state.recorded_items.end() && found->second == hash)
            return std::nullopt;
        // Bounds the memory of a long-lived thread. The map is emptied only when a new key would
        // exceed the limit, so updating a known key never triggers it.
        if (found == state.recorded_items.end() && state.recorded_items.size() >= MAX_DEDUP_KEYS)
            state.recorded_items.clear();
        state.recorded_items[key] = hash;
    }
    WorkspaceThreadEvent fields;
    fields.kind = terminal ? CanonicalEventKind::tool_result : CanonicalEventKind::tool_started;
    fields.turn_id = state.current_turn;
    fields.item_id = item_id;
    fields.role = "assistant";
    fields.title = std::move(title);
    fields.status = std::move(status);
    fields.payload = std::move(payload);
    return record_thread_event(services, thread_id, std::move(fields));
}

// Pending approvals go with the turn, so a decision that comes later finds no entry. The status is
// announced at once, while the turn's last event still waits in the batch.
void end_turn(const ThreadRuntimeServices& services, std::string_view thread_id, ThreadTurnState& state,
              WorkspaceThreadStatus status)
{
    state.current_turn.reset();
    state.pending_approvals.clear();
    update_thread_status_and_notify(services, thread_id, status);
}

WorkspaceThreadEvent turn_fields(CanonicalEventKind kind, const std::optional<std::string>& turn_id, const char* title,
                                 const char* status)
{
    WorkspaceThreadEvent fields;
    fields.kind = kind;
    fields.turn_id = turn_id;
    fields.title = title;
    fields.status = status;
    return fields;
}

// Makes the text under which an approval is kept and shown. Boost.JSON parses an integer as int64
// when it fits and as uint64 above that, hence both branches; negative numbers, fractions and
// other types give no text.
std::optional<std::string> approval_request_text(const json::value& id)
{
    if (id.is_string())
        return std::string(id.as_string());
    if (id.is_uint64())
        return std::to_string(id.as_uint64());
    if (id.is_int64() && id.as_int64() >= 0)
        return std::to_string(id.as_int64());
    return std::nullopt;
}

}  // namespace

// Only a reduced "item" survives from the payload. One without an item object shrinks to
// {"truncated": true}.
json::object reduce_oversized_payload(const json::object& payload)
{
    json::object out{{"truncated", true}};
    if (const auto* item = payload.if_contains("item"); item && item->is_object())
        out["item"] = reduced_item(item->as_object());
    return out;
}

// Stores one event and returns the stored record, which is what callers announce. An error is
// logged and gives an empty result; the runtime goes on without that event.
std::optional<WorkspaceThreadEvent> record_thread_event(const ThreadRuntimeServices& services,
                                                        std::string_view thread_id, WorkspaceThreadEvent fields)
{
    auto event = new_thread_event(thread_id, fields.kind);
    if (!event) {
        log::warn("thread event", event.error().debug_string());
        return std::nullopt;
    }
    auto text = serialized(fields.payload);
    // A payload that cannot be serialized is reduced like one that is too large.
    if (!text || text->size() > MAX_THREAD_PAYLOAD_BYTES)
        fields.payload = reduce_oversized_payload(fields.payload);
    event->turn_id = std::move(fields.turn_id);
    event->item_id = std::move(fields.item_id);
    event->role = std::move(fields.role);
    // Title and text are limited in characters, unlike the payload, whose limit counts bytes of
    // serialized JSON.
    if (fields.title)
        event->title = first_characters(*fields.title, MAX_THREAD_EVENT_TITLE_CHARS);
    if (fields.text)
        event->text = first_characters(*fields.text, MAX_EVENT_TEXT_CHARS);
    event->status = std::move(fields.status);
    event->payload = std::move(fields.payload);
    auto stored = append_workspace_thread_event(*services.database, *event);
    if (!stored) {
        log::warn("thread event", stored.error().debug_string());
        return std::nullopt;
    }
    return std::move(*stored);
}

namespace {

// Stays silent when the write failed or changed nothing, so setting the same status again sends no
// update. The thread is loaded afresh, so the update carries what the database holds now.
void announce_if_changed(const ThreadRuntimeServices& services, std::string_view thread_id,
                         const Result<bool, StorageError>& changed)
{
    if (!changed || !*changed)
        return;
    auto thread = load_workspace_thread(*services.database, thread_id);
    if (!thread || !*thread)
        return;
    if (services.emit_update)
        services.emit_update(**thread, {});
}

}  // namespace

void update_thread_status_and_notify(const ThreadRuntimeServices& services, std::string_view thread_id,
                                     WorkspaceThreadStatus status)
{
    // The status is written while the arguments are evaluated, and so before announce_if_changed
    // loads the thread.
    announce_if_changed(services, thread_id, set_workspace_thread_status(*services.database, thread_id, status));
}

void mark_thread_ready_and_notify(const ThreadRuntimeServices& services, std::string_view thread_id)
{
    announce_if_changed(services, thread_id, mark_workspace_thread_ready(*services.database, thread_id));
}

// Records a failure in three places: the status, the thread's last error and an event. The event
// is announced here directly and not through the batch. Ending the runtime is left to the caller.
void fail_workspace_thread(const ThreadRuntimeServices& services, std::string_view thread_id, std::string_view message,
                           std::string_view detail)
{
    // The agent's words are shown and logged only with their credentials redacted.
    std::string cause = trim(detail).empty() ? std::string() : redact_secret_output(trim(detail));
    // Cut only after the redaction, because half a credential might no longer be recognised as
    // one. The ellipsis comes on top of the limit.
    if (cause.size() > MAX_FAILURE_DETAIL_BYTES)
        cause = cut_bytes(cause, MAX_FAILURE_DETAIL_BYTES) + "…";
    log::warn("thread runtime",
              std::string(thread_id) + ": " + std::string(message) + (cause.empty() ? "" : " (" + cause + ")"));
    // The cause reads with the sentence wherever the failure shows: the
    // event, and the thread's last error in lists and headers.
    std::string shown(message);
    // The sentence's full stop gives way to a colon: "The Codex thread failed." with the cause "no
    // quota" becomes "The Codex thread failed: no quota".
    if (!cause.empty()) {
        if (shown.ends_with('.'))
            shown.pop_back();
        shown += ": " + cause;
    }
    (void)set_workspace_thread_status(*services.database, thread_id, WorkspaceThreadStatus::failed);
    (void)set_workspace_thread_error(*services.database, thread_id, cut_bytes(shown, MAX_THREAD_ERROR_BYTES));
    WorkspaceThreadEvent fields;
    fields.kind = CanonicalEventKind::turn_failed;
    fields.role = "system";
    fields.title = "Thread failed";
    fields.text = std::move(shown);
    fields.status = "failed";
    // The cause also stands alone in the payload, so that it can be read apart from the sentence.
    if (!cause.empty())
        fields.payload["detail"] = cause;
    auto event = record_thread_event(services, thread_id, std::move(fields));
    // Loaded after status and error were written, so the announced thread already carries both.
    auto thread = load_workspace_thread(*services.database, thread_id);
    if (event && thread && *thread && services.emit_update)
        services.emit_update(**thread, {*event});
}

void save_thread_session_id(const ThreadRuntimeServices& services, std::string_view thread_id,
                            std::string_view session_id)
{
    auto saved = set_workspace_thread_provider_session(*services.database, thread_id, std::string(session_id));
    if (!saved)
        log::warn("thread session", saved.error().debug_string());
}

// True means that the message was streamed text and is dealt with, even when it added nothing; the
// caller must then not record it as well. False leaves the message untouched for
// record_codex_message.
bool buffer_streamed_delta(StreamedText& buffer, const ProviderEvent& message)
{
    auto kind = streamed_kind(message);
    if (!kind)
        return false;
    std::pair<const std::string*, const std::optional<std::string>*> piece;
    if (std::holds_alternative<pe::AgentMessage>(message))
        piece = text_and_item<pe::AgentMessage>(message);
    else if (std::holds_alternative<pe::AgentMessageDelta>(message))
        piece = text_and_item<pe::AgentMessageDelta>(message);
    else if (std::holds_alternative<pe::Reasoning>(message))
        piece = text_and_item<pe::Reasoning>(message);
    else
        piece = text_and_item<pe::Plan>(message);
    if (piece.first->empty())
        return true;
    // One redactor is kept for each kind and item, so that streams arriving interleaved, such as
    // reasoning and an answer, do not pass through the same one.
    std::string key = std::string(serialize_canonical_event_kind(*kind)) + ':' + piece.second->value_or("");
    // Bounds the number of redactors. A key that is already known never triggers the clearing.
    if (buffer.secrets.size() >= MAX_STREAMED_ITEMS && !buffer.secrets.contains(key))
        buffer.secrets.clear();
    std::string text = buffer.secrets[key].redact(*piece.first);
    // The redactor may give back nothing for a piece. The message still counts as handled, and no
    // empty entry is made.
    if (text.empty())
        return true;
    for (auto& entry : buffer.entries) {
        // Joins a piece to its entry wherever that stands, so entries keep the order of their
        // first pieces: A1, B1, A2 become the two entries A1A2 and B1.
        if (entry.kind == *kind && entry.item_id == *piece.second) {
            entry.text += text;
            return true;
        }
    }
    buffer.entries.push_back({*kind, *piece.second, std::move(text)});
    return true;
}

// Makes one event of each entry without looking at the time since the last flush; that choice is
// the caller's.
std::vector<WorkspaceThreadEvent> flush_streamed_text(StreamedText& buffer, const ThreadRuntimeServices& services,
                                                      std::string_view thread_id,
                                                      const std::optional<std::string>& turn_id)
{
    std::vector<WorkspaceThreadEvent> recorded;
    auto entries = std::move(buffer.entries);
    // A moved-from vector has no specified content, so it is cleared explicitly. The redactors
    // stay, because a stream may go on after the flush.
    buffer.entries.clear();
    for (auto& entry : entries) {
        if (entry.text.empty())
            continue;
        WorkspaceThreadEvent fields;
        fields.kind = entry.kind;
        fields.turn_id = turn_id;
        fields.item_id = entry.item_id;
        fields.role = "assistant";
        if (entry.kind == CanonicalEventKind::plan)
            fields.title = "Plan";
        else if (entry.kind == CanonicalEventKind::reasoning)
            fields.title = "Reasoning";
        fields.text = std::move(entry.text);
        fields.status = "streaming";
        if (entry.item_id)
            fields.payload["itemId"] = *entry.item_id;
        push(recorded, record_thread_event(services, thread_id, std::move(fields)));
    }
    // Set even when nothing was recorded. A flush forced by another message thus restarts the
    // interval for the timed one too.
    buffer.last_flush = Clock::now();
    return recorded;
}

// Keeps only the end of each command's output. A piece without an item id, or with an empty one or
// one above 200 bytes, is dropped, since the tail is stored under that id.
void append_command_output(CommandOutputTails& buffer, const std::optional<std::string>& item_id,
                           std::string_view piece)
{
    if (!item_id || item_id->empty() || item_id->size() > 200 || piece.empty())
        return;
    if (buffer.secrets.size() >= MAX_STREAMED_ITEMS && !buffer.secrets.contains(*item_id))
        buffer.secrets.clear();
    std::string text = buffer.secrets[*item_id].redact(piece);
    if (text.empty())
        return;
    std::string& tail = buffer.tails[*item_id];
    tail.append(text);
    // Removes from the front whatever the allowed suffix does not cover: if a tail of 12 bytes has
    // a suffix of 8, the first 4 go. A tail within the limit is its own suffix, and nothing is
    // erased.
    tail.erase(0, tail.size() - utf8_suffix(tail, COMMAND_OUTPUT_TAIL_BYTES).size());
    buffer.changed.insert(*item_id);
}

// Each event carries the item's whole present tail, not just what is new, so the latest one is
// enough to show the output. The tails stay in the buffer for the next flush.
std::vector<WorkspaceThreadEvent> flush_command_output(CommandOutputTails& buffer,
                                                       const ThreadRuntimeServices& services,
                                                       std::string_view thread_id,
                                                       const std::optional<std::string>& turn_id)
{
    std::vector<WorkspaceThreadEvent> recorded;
    auto changed = std::move(buffer.changed);
    buffer.changed.clear();
    for (const auto& item : changed) {
        auto found = buffer.tails.find(item);
        // An item gives no event when its tail has been forgotten meanwhile or holds only
        // whitespace.
        if (found == buffer.tails.end() || found->second.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
            continue;
        WorkspaceThreadEvent fields;
        fields.kind = CanonicalEventKind::tool_progress;
        fields.turn_id = turn_id;
        fields.item_id = item;
        fields.role = "assistant";
        fields.title = "Command output";
        fields.status = "running";
        fields.payload["outputTail"] = found->second;
        push(recorded, record_thread_event(services, thread_id, std::move(fields)));
    }
    buffer.last_flush = Clock::now();
    return recorded;
}

// Handles one message and updates the turn state with it. False is returned only after
// fail_workspace_thread has reported the reason, and tells the caller to end the runtime. New
// events go to the batch and are not announced here.
bool record_codex_message(const ThreadRuntimeServices& services, std::string_view thread_id,
                          const ProviderEvent& message, ThreadTurnState& state)
{
    auto& batch = state.batch;
    if (const auto* response = std::get_if<pe::Response>(&message)) {
        if (response->error) {
            fail_workspace_thread(services, thread_id, "The agent rejected the thread operation.");
            return false;
        }
        // The response to a turn request carries the turn's id, which makes the turn known even
        // before its start message arrives. Responses without a turn change nothing.
        if (response->payload && response->payload->is_object()) {
            const auto* turn = response->payload->as_object().if_contains("turn");
            if (turn && turn->is_object())
                if (const auto* id = turn->as_object().if_contains("id"); id && id->is_string())
                    state.current_turn = std::string(id->as_string());
        }
        return true;
    }
    if (const auto* started = std::get_if<pe::TurnStarted>(&message)) {
        // The failure of an earlier turn is not this turn's.
        (void)set_workspace_thread_error(*services.database, thread_id, std::nullopt);
        push(batch, record_thread_event(services, thread_id,
                                        turn_fields(CanonicalEventKind::turn_started, started->turn_id, "Turn started",
                                                    "running")));
        state.current_turn = started->turn_id;
        return true;
    }
    if (const auto* completed = std::get_if<pe::TurnCompleted>(&message)) {
        // A completion that arrives after the turn was stopped or failed is ignored; otherwise it
        // would record a second end and turn the status to idle.
        if (!state.current_turn)
            return true;
        push(batch, record_thread_event(services, thread_id,
                                        turn_fields(CanonicalEventKind::turn_completed, completed->turn_id,
                                                    "Turn completed", "completed")));
        end_turn(services, thread_id, state, WorkspaceThreadStatus::idle);
        return true;
    }
    if (const auto* stopped = std::get_if<pe::TurnStopped>(&message)) {
        push(batch, record_thread_event(services, thread_id,
                                        turn_fields(CanonicalEventKind::turn_completed, stopped->turn_id,
                                                    "Turn stopped", "interrupted")));
        end_turn(services, thread_id, state, WorkspaceThreadStatus::stopped);
        return true;
    }
    if (const auto* failed = std::get_if<pe::TurnFailed>(&message)) {
        auto fields = turn_fields(CanonicalEventKind::turn_failed, failed->turn_id, "Turn failed", "failed");
        fields.role = "assistant";
        // A missing or empty message is replaced by a fixed sentence, so the thread's error and
        // the event's text are not empty.
        fields.text = failed->message && !failed->message->empty() ? *failed->message : "The agent turn failed.";
        // Every agent's failed thread says why, whether its runtime or only
        // its turn failed: the error is shown with the thread.
        (void)set_workspace_thread_error(*services.database, thread_id,
                                         cut_bytes(*fields.text, MAX_THREAD_ERROR_BYTES));
        push(batch, record_thread_event(services, thread_id, std::move(fields)));
        end_turn(services, thread_id, state, WorkspaceThreadStatus::failed);
        return true;
    }
    // Chooses by parts of the lowercased name: "fileChange" matches "filechange" and "mcpToolCall"
    // matches "tool", while "userMessage" matches nothing and gives no event. An item without a
    // name is never recorded, which lets the callers below dereference the name.
    auto item_recorded = [&](const std::optional<std::string>& name) {
        if (!name)
            return false;
        std::string type = ascii_lower(*name);
        return type.find("command") != std::string::npos || type.find("filechange") != std::string::npos ||
               type.find("file_change") != std::string::npos || type.find("tool") != std::string::npos ||
               type.find("mcp") != std::string::npos;
    };
    if (const auto* item = std::get_if<pe::ActivityStarted>(&message)) {
        if (item_recorded(item->name))
            push(batch, record_item_event(services, thread_id, state, item->item_id, *item->name, item->payload,
                                          "inProgress"));
        return true;
    }
    if (const auto* item = std::get_if<pe::ActivityCompleted>(&message)) {
        if (item_recorded(item->name))
            push(batch,
                 record_item_event(services, thread_id, state, item->item_id, *item->name, item->payload, "completed"));
        return true;
    }
    if (const auto* tool = std::get_if<pe::ToolStarted>(&message)) {
        push(batch, record_item_event(services, thread_id, state, tool->item_id, "commandExecution", tool->payload,
                                      "inProgress"));
        return true;
    }
    if (const auto* tool = std::get_if<pe::ToolCompleted>(&message)) {
        // The message does not say what kind of tool ended. The ids remembered from earlier file
        // changes decide it; any other item is titled as a command.
        bool file_change = tool->item_id && state.file_change_items.contains(*tool->item_id);
        push(batch, record_item_event(services, thread_id, state, tool->item_id,
                                      file_change ? "fileChange" : "commandExecution", tool->payload, "completed"));
        return true;
    }
    if (const auto* change = std::get_if<pe::FileChange>(&message)) {
        if (change->item_id) {
            // Bounds the set by emptying it whole. A file change forgotten this way is titled as a
            // command when it completes.
            if (state.file_change_items.size() >= MAX_DEDUP_KEYS)
                state.file_change_items.clear();
            state.file_change_items.insert(*change->item_id);
        }
        push(batch, record_item_event(services, thread_id, state, change->item_id, "fileChange", change->payload,
                                      "inProgress"));
        return true;
    }
    if (const auto* approval = std::get_if<pe::ApprovalRequested>(&message)) {
        // Counts unanswered requests only, since a decision erases its entry and the end of a turn
        // clears them all.
        if (state.pending_approvals.size() >= MAX_PENDING_APPROVALS) {
            fail_workspace_thread(services, thread_id, "The agent returned too many approval requests.");
            return false;
        }
        if (!approval->request_id)
            return true;
        auto id_text = approval_request_text(*approval->request_id);
        // A request without a usable id could not be matched with a decision, so it gets neither
        // an entry nor an event.
        if (!id_text || id_text->empty() || id_text->size() > 200)
            return true;
        // The value keeps the id in its original JSON type for the answer, while its text is the
        // key that a decision must name.
        state.pending_approvals[*id_text] = *approval->request_id;
        WorkspaceThreadEvent fields;
        fields.kind = CanonicalEventKind::approval_requested;
        fields.turn_id = state.current_turn;
        fields.role = "system";
        fields.title = "Approval required";
        fields.text = "Review the requested agent action before continuing.";
        fields.status = "waiting-input";
        fields.payload = payload_object(approval->payload);
        // Set after the payload is copied, so it replaces a requestId the payload may have brought
        // and always equals the key above.
        fields.payload["requestId"] = *id_text;
        push(batch, record_thread_event(services, thread_id, std::move(fields)));
        update_thread_status_and_notify(services, thread_id, WorkspaceThreadStatus::waiting_input);
        return true;
    }
    if (const auto* error = std::get_if<pe::Error>(&message)) {
        // An agent that retries by itself keeps its turn; the retry is shown
        // so that a quiet turn reads as reconnecting, not as stuck. A failure
        // is its runtime's to handle.
        if (error->will_retry || is_retry_notice_text(error->message)) {
            WorkspaceThreadEvent fields;
            fields.kind = CanonicalEventKind::runtime;
            fields.turn_id = state.current_turn;
            fields.role = "system";
            fields.title = std::string(RETRY_EVENT_TITLE);
            fields.text = redact_secret_output(error->message);
            fields.status = std::string(RETRY_EVENT_STATUS);
            fields.payload = retry_event_payload(error->message);
            push(batch, record_thread_event(services, thread_id, std::move(fields)));
        }
        return true;
    }
    if (const auto* usage = std::get_if<pe::Usage>(&message)) {
        WorkspaceThreadEvent fields;
        fields.kind = CanonicalEventKind::usage_updated;
        fields.turn_id = state.current_turn;
        fields.role = "system";
        fields.title = "Usage";
        // Stores the parsed counts in place of the agent's own usage object.
        fields.payload = parse_token_usage(usage->usage);
        push(batch, record_thread_event(services, thread_id, std::move(fields)));
        return true;
    }
    // Messages of other kinds leave no event and do not end the runtime.
    return true;
}

// The events are stored already; this only hands them to emit_update together with the thread as
// it is now.
void store_and_emit_thread_events(const ThreadRuntimeServices& services, std::string_view thread_id,
                                  std::vector<WorkspaceThreadEvent>& batch)
{
    if (batch.empty())
        return;
    auto events = std::move(batch);
    // The batch is emptied before the thread is loaded, so events are not offered again when the
    // load fails or no callback is set. They remain in the database.
    batch.clear();
    auto thread = load_workspace_thread(*services.database, thread_id);
    if (thread && *thread && services.emit_update)
        services.emit_update(**thread, events);
}

// Each buffer has its own interval, counted from its last flush and not from its first waiting
// piece. After a longer pause, new text is therefore recorded on the next call instead of waiting
// a full interval.
void flush_due_buffers(const ThreadRuntimeServices& services, std::string_view thread_id, ThreadTurnState& state)
{
    auto now = Clock::now();
    if (!state.text.entries.empty() && now - state.text.last_flush >= TEXT_FLUSH_INTERVAL)
        for (auto& event : flush_streamed_text(state.text, services, thread_id, state.current_turn))
            state.batch.push_back(std::move(event));
    if (!state.output.changed.empty() && now - state.output.last_flush >= OUTPUT_FLUSH_INTERVAL)
        for (auto& event : flush_command_output(state.output, services, thread_id, state.current_turn))
            state.batch.push_back(std::move(event));
}

// Flushes without regard to the interval, for moments when the order of events matters. Command
// output is left alone.
void flush_text_into_batch(const ThreadRuntimeServices& services, std::string_view thread_id, ThreadTurnState& state)
{
    for (auto& event : flush_streamed_text(state.text, services, thread_id, state.current_turn))
        state.batch.push_back(std::move(event));
}

}  // namespace qm
