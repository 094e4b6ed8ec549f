#pragma once
// The provider-neutral record of one thing an agent did (`CanonicalEvent`),
// its eighteen kinds, its JSON form, and the small rules every producer of
// events shares.

#include "common/canonical_event_kind.h"
#include "common/json/json_text.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// "user-message", "assistant-message", …, "runtime".
std::string_view serialize_canonical_event_kind(CanonicalEventKind kind);
std::optional<CanonicalEventKind> canonical_event_kind_from_text(std::string_view text);

struct CanonicalEvent {
    std::string id;
    std::string run_id;
    std::int64_t sequence = 0;
    std::string occurred_at;
    CanonicalEventKind kind = CanonicalEventKind::runtime;
    std::optional<std::string> item_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> role;
    std::optional<std::string> title;
    // At most MAX_EVENT_TEXT_CHARS characters.
    std::optional<std::string> text;
    std::optional<std::string> status;
    boost::json::object payload;

    friend bool operator==(const CanonicalEvent&, const CanonicalEvent&) = default;
};

inline constexpr std::size_t MAX_EVENT_TEXT_CHARS = 2'000'000;
inline constexpr std::size_t MAX_EVENT_TEXT_BYTES = 131'072;
// Every per-agent parser reads lines of at most this many bytes.
inline constexpr std::size_t MAX_PROVIDER_LINE_BYTES = 1'048'576;

// The twelve keys in the order id, itemId, kind, occurredAt, payload, role,
// runId, sequence, status, text, title, turnId; absent fields are null.
boost::json::object canonical_event_json(const CanonicalEvent& event);
// Its compact text, the payload's members in key order.
std::string canonical_event_json_text(const CanonicalEvent& event);
// The payload alone as stored: compact, members in key order.
std::string canonical_payload_text(const CanonicalEvent& event);

// A fresh random version-4 UUID, hyphenated and lower case.
std::string new_event_id();

// A new event with a fresh id, sequence 0 and an empty payload.
CanonicalEvent new_canonical_event(std::string_view run_id, std::string_view occurred_at, CanonicalEventKind kind,
                                   std::string_view role);

// The event of one plain text line of agent output: an assistant message
// titled "Agent response" holding the trimmed line with credentials in it
// replaced. Callers never pass a line that is empty after trimming.
CanonicalEvent agent_text_event(std::string_view run_id, std::string_view occurred_at, std::string_view line);

// The event of one plain text line of agent output, whoever printed it: a
// diagnostic line of the program's own log ("2026-12-14T18:06:56Z ERROR
// codex_core::tools::router: error=…") is a runtime event titled "Agent
// diagnostic" whose status is its level ("error", "warning" or "info"),
// never the agent's reply. An agent that writes its replies only as JSON
// (`replies_as_json`) prints plain lines only to report a problem, so each of
// them is such a diagnostic too: "warning" or "info" when the line says so
// first, else "error". Any other line is agent_text_event's. All keep the
// trimmed line with credentials in it replaced.
CanonicalEvent agent_line_event(std::string_view run_id, std::string_view occurred_at, std::string_view line,
                                bool replies_as_json = false);

// Stands for output that looked like JSON but could not be read; the text
// itself is never kept.
CanonicalEvent malformed_json_event(std::string_view run_id, std::string_view occurred_at);

// True when a JSON object reports that the agent failed.
bool looks_like_agent_error(const boost::json::object& object);
// An "error" line that only says the agent retries its model connection
// ("Reconnecting... 1/5 …"), after which the turn goes on.
bool is_retry_notice(const boost::json::object& object);
bool is_retry_notice_text(std::string_view message);
// The text of such a notice for an agent that reports its retries in its own
// shape: "Reconnecting... <attempt>/<limit>", then " (<reason>)" when there
// is one.
std::string retry_notice_text(std::int64_t attempt, std::int64_t limit, std::string_view reason);

// Which attempt of how many a retry notice names ("Reconnecting... 3/10",
// "…; retrying 3/10 in 2s"), when it names them.
struct RetryAttempt {
    std::int64_t attempt = 0;
    std::int64_t limit = 0;
};
std::optional<RetryAttempt> read_retry_attempt(std::string_view message);

// The parts of the event that shows an agent retrying, shared by runs and
// threads: a runtime event titled "Agent reconnecting", status "retrying",
// the agent's own words as text and {"attempt", "maxAttempts"} as payload
// when the words name them.
inline constexpr std::string_view RETRY_EVENT_TITLE = "Agent reconnecting";
inline constexpr std::string_view RETRY_EVENT_STATUS = "retrying";
boost::json::object retry_event_payload(std::string_view message);

// ASCII capitals lower-cased and every "-" made "_".
std::string normalize_event_type(std::string_view text);

// The display text of a value: a string itself, an array's non-empty texts
// joined by newlines, an object's first present member of error, message,
// response, result, text, content, output; other values give "".
std::string event_value_text(const boost::json::value& value);

// An object unchanged; any other value v as {"value": v}.
boost::json::object payload_object(boost::json::value value);

// At most MAX_EVENT_TEXT_BYTES bytes, cut back to a character boundary.
std::string truncate_event_text(std::string_view text);

}  // namespace qm
