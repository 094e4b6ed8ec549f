/*
 * Turns agent output into canonical events and the events into JSON text. A raw line is trimmed,
 * tested for the shape of a log line, and becomes either an assistant message or a runtime
 * diagnostic, with secrets redacted before the text is shortened. Other functions work on JSON
 * that is already parsed: they tell retry notices from real errors, and pull readable text out of
 * nested values. Retry notices are written and read in the same "Reconnecting... n/m" form. The
 * only state kept between calls is the random generator of each thread, used for event ids.
 */
#include "run_events/canonical_event.h"

#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "run_events/redaction.h"

#include <boost/json/parse.hpp>

#include <array>
#include <random>

namespace qm {

namespace {

namespace json = boost::json;
using namespace json_access;

// Indexed by the numeric value of CanonicalEventKind and converted back by position, so the order
// here must follow the enum's; a swap would silently rename kinds.
constexpr std::array<std::string_view, 18> KIND_TEXTS = {
    "user-message",      "assistant-message",  "assistant-delta",   "reasoning",     "plan",
    "tool-started",      "tool-progress",      "tool-result",       "file-change",   "approval-requested",
    "approval-resolved", "question-requested", "question-resolved", "usage-updated", "turn-started",
    "turn-completed",    "turn-failed",        "runtime",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A log line of a Rust program (the tracing and env_logger formats):
// an optional time stamp, a level, a module path with "::" (tracing spans
// "name{fields}:" may come before it), ": " and the message. Bracketed as
// "[<time> LEVEL target] message" as well.
struct DiagnosticLine {
    std::string_view level;
    // A view into the line that was read, so it must not outlive that line's buffer.
    std::string_view target;
};

// Strict on purpose of the callers' choice between log line and reply: whatever departs from the
// format gives none. "[2026-12-14T18:06:56Z WARN app::net] slow" gives WARN and "app::net", while
// "WARN config: slow" gives none because its target has no "::".
std::optional<DiagnosticLine> read_diagnostic_line(std::string_view line)
{
    bool bracketed = line.starts_with('[');
    if (bracketed)
        line.remove_prefix(1);
    // A time stamp: "2026-12-14T18:06:56.123456Z" and the like.
    if (line.size() > 10 && is_ascii_digit(line[0]) && is_ascii_digit(line[3]) && line[4] == '-') {
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(space);
        while (line.starts_with(' '))
            line.remove_prefix(1);
    }
    DiagnosticLine found;
    for (std::string_view level : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"})
        if (line.starts_with(level) && line.size() > level.size() && line[level.size()] == ' ') {
            // The space required after the level keeps words such as "INFORMATION" from passing as
            // one.
            found.level = level;
            break;
        }
    if (found.level.empty())
        return std::nullopt;
    line.remove_prefix(found.level.size());
    while (line.starts_with(' '))
        line.remove_prefix(1);
    // The target ends at ": " (at "]" when bracketed); tracing's spans
    // ("name{fields}: ") may come before it.
    while (true) {
        // Each pass reads one segment up to its end mark. In "turn{id=7}: app::net: slow" the
        // first pass stops after the brace and drops the span with its ": ", and the second finds
        // "app::net".
        int depth = 0;
        std::size_t end = 0;
        for (; end < line.size(); ++end) {
            char c = line[end];
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                // A closing brace without an opening one cannot belong to a span.
                if (--depth < 0)
                    return std::nullopt;
            } else if (depth == 0) {
                // Marks count only outside braces, since span fields may hold colons and spaces. A
                // "::" does not end the target, because no space follows its first colon and a
                // path name follows its second.
                if (bracketed ? c == ']' : c == ':' && end + 1 < line.size() && line[end + 1] == ' ')
                    break;
                bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' ||
                            c == ':' || c == '-';
                // A space outside braces fails here, which rejects ordinary sentences that merely
                // begin with a level word.
                if (!word)
                    return std::nullopt;
            }
        }
        // Either no end mark was found or nothing stands before it.
        if (end == line.size() || end == 0)
            return std::nullopt;
        std::string_view target = line.substr(0, end);
        if (!bracketed && target.back() == '}') {
            line.remove_prefix(end + 2);
            continue;
        }
        if (target.find("::") == std::string_view::npos || target.find('{') != std::string_view::npos)
            return std::nullopt;
        found.target = target;
        return found;
    }
}

// An absent text becomes an explicit null, so its key stays in the object.
json::value optional_text(const std::optional<std::string>& text)
{
    return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

std::string_view serialize_canonical_event_kind(CanonicalEventKind kind)
{
    return KIND_TEXTS[static_cast<std::size_t>(kind)];
}

// The match is exact, case and hyphens included; unknown text gives none.
std::optional<CanonicalEventKind> canonical_event_kind_from_text(std::string_view text)
{
    for (std::size_t i = 0; i < KIND_TEXTS.size(); ++i)
        if (KIND_TEXTS[i] == text)
            return static_cast<CanonicalEventKind>(i);
    return std::nullopt;
}

// All twelve keys are written for every event, with null for what is absent. They are inserted in
// alphabetical order, and a new key should go in its place among them.
json::object canonical_event_json(const CanonicalEvent& event)
{
    json::object out;
    out.reserve(12);
    out["id"] = event.id;
    out["itemId"] = optional_text(event.item_id);
    out["kind"] = serialize_canonical_event_kind(event.kind);
    out["occurredAt"] = event.occurred_at;
    out["payload"] = event.payload;
    out["role"] = optional_text(event.role);
    out["runId"] = event.run_id;
    out["sequence"] = event.sequence;
    out["status"] = optional_text(event.status);
    out["text"] = optional_text(event.text);
    out["title"] = optional_text(event.title);
    out["turnId"] = optional_text(event.turn_id);
    return out;
}

std::string canonical_event_json_text(const CanonicalEvent& event)
{
    // The twelve keys are already in byte order, so sorting keeps them and
    // orders the payload's members.
    return to_json_text(json::value(canonical_event_json(event)), JsonKeyOrder::sorted);
}

// Sorted keys make the text independent of the order in which the payload's members were added.
std::string canonical_payload_text(const CanonicalEvent& event)
{
    return to_json_text(json::value(event.payload), JsonKeyOrder::sorted);
}

std::string new_event_id()
{
    // Event ids must be unique, not secret: a generator per thread, seeded
    // from the system's random source, spares a system call per event.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        // Several words of seed are drawn because one 32-bit word would allow only about four
        // billion different sequences, and so invite equal ids between threads or processes.
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    Uuid uuid;
    // Each 64-bit draw fills eight bytes, lowest first, so two draws make the sixteen of a UUID.
    for (std::size_t i = 0; i < uuid.bytes.size(); i += 8) {
        auto bits = generator();
        for (std::size_t j = 0; j < 8; ++j)
            uuid.bytes[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
    }
    // These two lines mark a random (version 4) UUID: the high half of byte 6 becomes 4, so 0xA7
    // turns into 0x47, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid.hyphenated();
}

// Sets the id, run, time, kind and role; the other members keep their defaults for the caller to
// fill in. The role is always set, so an empty one is written as "" and not as null.
CanonicalEvent new_canonical_event(std::string_view run_id, std::string_view occurred_at, CanonicalEventKind kind,
                                   std::string_view role)
{
    CanonicalEvent event;
    event.id = new_event_id();
    event.run_id = run_id;
    event.occurred_at = occurred_at;
    event.kind = kind;
    event.role = std::string(role);
    return event;
}

namespace {

// The level of a plain line that an agent printed beside its JSON: a warning
// when it says so ("Warning: …", "(node:7) Warning: …"), an error when it
// tells of one ("Error: …", "… cannot be used with root …"), else a notice
// ("Reading prompt from stdin...").
bool is_word_char(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '_'; }

// Looks for whole words in a lowered copy of the line. The order of the two lists decides mixed
// lines: "Warning: request failed" is a warning, because the warning words are tried first.
std::string plain_line_level(std::string_view line)
{
    std::string lowered = ascii_lower(line);
    auto has_word = [&](std::string_view word) {
        // Goes on after a hit inside a longer word: in "terror: error" the first hit is refused
        // and the second counts.
        for (auto at = lowered.find(word); at != std::string::npos; at = lowered.find(word, at + 1)) {
            bool starts = at == 0 || !is_word_char(lowered[at - 1]);
            // Whole words only, which is why "errors" is listed beside "error". An underscore
            // belongs to a word, so "error_count" does not match.
            bool ends = at + word.size() == lowered.size() || !is_word_char(lowered[at + word.size()]);
            if (starts && ends)
                return true;
        }
        return false;
    };
    for (std::string_view word : {"warning", "warn", "deprecated", "deprecation"})
        if (has_word(word))
            return "warning";
    for (std::string_view word : {"error", "errors", "cannot", "can't", "failed", "failure", "fatal", "denied",
                                  "invalid", "unable", "refused", "forbidden", "unauthorized", "panicked", "not found"})
        if (has_word(word))
            return "error";
    return "info";
}

}  // namespace

CanonicalEvent agent_text_event(std::string_view run_id, std::string_view occurred_at, std::string_view line)
{
    auto event = new_canonical_event(run_id, occurred_at, CanonicalEventKind::assistant_message, "assistant");
    event.status = "completed";
    event.title = "Agent response";
    // Redaction comes before the cut: a secret cut in half at the limit could no longer be
    // recognised, and its beginning would stay in the text.
    event.text = first_characters(redact_secret_text(trim(line)), MAX_EVENT_TEXT_CHARS);
    return event;
}

CanonicalEvent agent_line_event(std::string_view run_id, std::string_view occurred_at, std::string_view line,
                                bool replies_as_json)
{
    auto trimmed = trim(line);
    auto diagnostic = read_diagnostic_line(trimmed);
    // Plain text is the reply only for an agent that does not reply as JSON. For one that does, it
    // is output beside the reply and becomes a system event below. A log line is a diagnostic in
    // both cases.
    if (!diagnostic && !replies_as_json)
        return agent_text_event(run_id, occurred_at, line);
    auto event = new_canonical_event(run_id, occurred_at, CanonicalEventKind::runtime, "system");
    event.title = "Agent diagnostic";
    if (diagnostic) {
        // DEBUG and TRACE share the status "info" with INFO; the payload's level keeps the
        // distinction.
        event.status = diagnostic->level == "ERROR" ? "error" : diagnostic->level == "WARN" ? "warning" : "info";
        event.payload["level"] = ascii_lower(diagnostic->level);
        event.payload["target"] = diagnostic->target;
    } else {
        event.status = plain_line_level(trimmed);
        event.payload["level"] = *event.status;
    }
    event.text = first_characters(redact_secret_text(trimmed), MAX_EVENT_TEXT_CHARS);
    return event;
}

// Takes no line at all: the event carries a fixed text and code, and nothing of the entry that
// failed to parse.
CanonicalEvent malformed_json_event(std::string_view run_id, std::string_view occurred_at)
{
    auto event = new_canonical_event(run_id, occurred_at, CanonicalEventKind::runtime, "system");
    event.status = "info";
    event.title = "Output unavailable";
    event.text = "One structured activity entry could not be displayed.";
    event.payload["code"] = "malformed-json";
    return event;
}

// Makes spellings comparable: "Turn-Failed" becomes "turn_failed". Dots stay, so callers must
// compare "turn.failed" separately.
std::string normalize_event_type(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = c == '-' ? '_' : ascii_lower(c);
    return out;
}

// Both conditions are needed: the type must be "error" under the key "type", and the message must
// read as a retry. Missing or non-string members give false.
bool is_retry_notice(const json::object& object)
{
    const json::value* type = object.if_contains("type");
    const json::value* message = object.if_contains("message");
    return type && type->is_string() && normalize_event_type(type->get_string()) == "error" && message &&
           message->is_string() && is_retry_notice_text(message->get_string());
}

bool is_retry_notice_text(std::string_view message)
{
    // The bare prefix is enough even when no count follows it; otherwise a readable count must be
    // found.
    return message.starts_with("Reconnecting...") || read_retry_attempt(message).has_value();
}

std::optional<RetryAttempt> read_retry_attempt(std::string_view message)
{
    // Codex writes "Reconnecting... 2/5" now and "…; retrying 2/5 in 400ms…"
    // in its earlier versions.
    for (std::string_view lead : {"Reconnecting... ", "retrying "}) {
        auto at = message.find(lead);
        // "retrying " must open the message or follow a space, so that it is not matched as the
        // tail of another word. Only the first occurrence of each lead is tried.
        if (at == std::string_view::npos || (lead == "retrying " && at != 0 && message[at - 1] != ' '))
            continue;
        std::string_view rest = message.substr(at + lead.size());
        // Consumes the digits from the front of `rest`, so the next check sees what follows them.
        // At most nine are read, which keeps the value far below overflow.
        auto number = [&](std::int64_t& out) {
            std::size_t digits = 0;
            out = 0;
            while (digits < rest.size() && digits < 9 && is_ascii_digit(rest[digits]))
                out = out * 10 + (rest[digits++] - '0');
            rest.remove_prefix(digits);
            return digits > 0;
        };
        RetryAttempt found;
        // The comma expression steps over the slash before the limit is read. For "retrying 2/5 in
        // 400ms" the attempt is 2, `rest` becomes "/5 in 400ms", and the limit is 5.
        if (number(found.attempt) && rest.starts_with('/') && (rest.remove_prefix(1), number(found.limit)))
            return found;
    }
    return std::nullopt;
}

// Empty when the message has no readable count, so both keys are present or neither is.
json::object retry_event_payload(std::string_view message)
{
    json::object payload;
    if (auto attempt = read_retry_attempt(message)) {
        payload["attempt"] = attempt->attempt;
        payload["maxAttempts"] = attempt->limit;
    }
    return payload;
}

// read_retry_attempt must be able to read this form back, so the lead and the slash have to stay
// the same in both. With a reason it gives, for example, "Reconnecting... 2/5 (timeout)".
std::string retry_notice_text(std::int64_t attempt, std::int64_t limit, std::string_view reason)
{
    std::string text = "Reconnecting... " + std::to_string(attempt) + "/" + std::to_string(limit);
    if (!reason.empty())
        text += " (" + std::string(reason) + ")";
    return text;
}

bool looks_like_agent_error(const json::object& object)
{
    // Codex reports its stream retries as "error" lines and then goes on; the
    // turn's end and the exit say how the run went.
    if (is_retry_notice(object))
        return false;
    // "event" is consulted only when there is no "type" member at all. A type that is not a string
    // leaves the normalized name empty, and then only the provider flags can make it an error.
    const json::value* type = object.if_contains("type");
    if (!type)
        type = object.if_contains("event");
    std::string normalized;
    if (type && type->is_string())
        normalized = normalize_event_type(type->get_string());
    bool result_type = normalized == "run_result" || normalized == "run_end" || normalized == "result";
    // Only a JSON true counts; the text "true" or the number 1 does not.
    auto flag = [&](std::string_view key) {
        const json::value* v = object.if_contains(key);
        return v && v->is_bool() && v->get_bool();
    };
    if (result_type && (flag("is_error") || flag("isError")))
        return true;
    // Unlike is_error, which counts only on result types, a provider error counts whatever the
    // type is.
    if (flag("provider_error") || flag("providerError"))
        return true;
    if (normalized == "error" || normalized == "failed" || normalized == "turn.failed" || normalized == "turn_failed" ||
        normalized == "result_error")
        return true;
    // A result without a raised flag is still an error when it has a non-null "error" member. On
    // other types that member alone decides nothing.
    if (result_type) {
        const json::value* error = object.if_contains("error");
        return error && !error->is_null();
    }
    return false;
}

// Descends until it reaches strings; numbers, booleans and null give empty text. The recursion
// goes as deep as the value is nested.
std::string event_value_text(const json::value& value)
{
    switch (value.kind()) {
    case json::kind::string: return std::string(value.get_string());
    case json::kind::array: {
        std::string out;
        bool first = true;
        for (const auto& element : value.get_array()) {
            std::string text = event_value_text(element);
            // Elements without text leave no blank line behind: ["a", 5, "b"] gives "a" and "b" on
            // two lines.
            if (text.empty())
                continue;
            if (!first)
                out += '\n';
            out += text;
            first = false;
        }
        return out;
    }
    case json::kind::object: {
        const auto& object = value.get_object();
        // The order is a priority, and the first key present is followed: for {"message":
        // "stopped", "error": {"message": "quota"}} the text is "quota".
        for (std::string_view key : {"error", "message", "response", "result", "text", "content", "output"})
            if (const json::value* m = object.if_contains(key))
                return event_value_text(*m);
        return {};
    }
    default: return {};
    }
}

// Lets any JSON value serve as a payload, which must be an object: 5 becomes {"value": 5}, while
// an object is moved out unchanged.
json::object payload_object(json::value value)
{
    if (value.is_object())
        return std::move(value.get_object());
    json::object wrapped;
    wrapped["value"] = std::move(value);
    return wrapped;
}

// This limit counts bytes, whereas the agent line events above are limited in characters.
std::string truncate_event_text(std::string_view text) { return std::string(utf8_prefix(text, MAX_EVENT_TEXT_BYTES)); }

}  // namespace qm
