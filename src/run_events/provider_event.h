#pragma once
// What every per-agent parser makes of one output line (`ProviderEvent`),
// the one conversion into the stored `CanonicalEvent`, and the token usage
// normalisation that the conversion and the thread runtimes share.

#include "run_events/canonical_event.h"

#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qm {

namespace provider_events {

using OptionalText = std::optional<std::string>;

struct Response {
    boost::json::value value;
    std::optional<boost::json::value> payload;
    std::optional<boost::json::value> error;
};
struct SessionStarted {
    OptionalText session_id;
};
struct SessionUpdated {
    OptionalText session_id;
};
struct TurnStarted {
    OptionalText thread_id;
    OptionalText turn_id;
};
struct TurnCompleted {
    OptionalText thread_id;
    OptionalText turn_id;
};
struct TurnStopped {
    OptionalText thread_id;
    OptionalText turn_id;
};
struct TurnFailed {
    OptionalText thread_id;
    OptionalText turn_id;
    OptionalText message;
};
struct ActivityStarted {
    OptionalText item_id;
    OptionalText name;
    boost::json::value payload;
};
struct ActivityCompleted {
    OptionalText item_id;
    OptionalText name;
    boost::json::value payload;
};
struct AgentMessage {
    std::string text;
    OptionalText item_id;
};
struct UserMessage {
    std::string text;
    OptionalText item_id;
};
struct Reasoning {
    std::string text;
    OptionalText item_id;
};
struct Plan {
    std::string text;
    OptionalText item_id;
};
struct AgentMessageDelta {
    std::string text;
    OptionalText item_id;
};
struct ToolStarted {
    OptionalText item_id;
    boost::json::value payload;
};
struct CommandOutput {
    std::string text;
    OptionalText item_id;
};
struct ToolCompleted {
    OptionalText item_id;
    boost::json::value payload;
};
struct FileChange {
    OptionalText item_id;
    boost::json::value payload;
};
struct ApprovalRequested {
    boost::json::value payload;
    std::optional<boost::json::value> request_id;
};
struct Usage {
    boost::json::value usage;
};
// `will_retry`: the agent says it tries again by itself (a dropped stream, an
// overloaded API), so the turn goes on.
struct Error {
    std::optional<std::int64_t> code;
    std::string message;
    bool will_retry = false;
};
struct Raw {
    boost::json::value value;
};

}  // namespace provider_events

using ProviderEvent = std::variant<
    provider_events::Response, provider_events::SessionStarted, provider_events::SessionUpdated,
    provider_events::TurnStarted, provider_events::TurnCompleted, provider_events::TurnStopped,
    provider_events::TurnFailed, provider_events::ActivityStarted, provider_events::ActivityCompleted,
    provider_events::AgentMessage, provider_events::UserMessage, provider_events::Reasoning, provider_events::Plan,
    provider_events::AgentMessageDelta, provider_events::ToolStarted, provider_events::CommandOutput,
    provider_events::ToolCompleted, provider_events::FileChange, provider_events::ApprovalRequested,
    provider_events::Usage, provider_events::Error, provider_events::Raw>;

enum class ProviderLineError : std::uint8_t {
    // The line exceeds MAX_PROVIDER_LINE_BYTES.
    line_too_long,
    // Not UTF-8, blank, or not JSON.
    not_an_event,
    // Empty after trimming (the generic parser), or undecodable (Claude).
    blank_line,
};

// One parsed line: the provider's session id when the line names one
// (1 to 256 bytes), and its event.
struct ProviderLine {
    std::optional<std::string> session_id;
    ProviderEvent event;
};

// Whether an agent's tool of this name (any case) changes files: its calls
// are file changes, not commands, wherever an agent's output is read.
bool is_file_change_tool(std::string_view tool_name);

// A provider session id: 1 to 256 bytes of ASCII letters, digits, "-", ".",
// ":" and "_".
bool is_valid_provider_session_id(std::string_view id);

// The JSON value of one provider line: at most MAX_PROVIDER_LINE_BYTES
// (else line_too_long), UTF-8 (else `invalid_utf8`), not blank and JSON
// (else not_an_event) once carriage returns and line feeds are stripped.
Result<boost::json::value, ProviderLineError> read_provider_line(std::string_view line, ProviderLineError invalid_utf8);

// The canonical event of a parsed line. `line_value` is the line's JSON
// value as read, before redaction (null when there is none): a value that
// reports an agent failure wins over what the parser made of it.
// `stream_failed` is set whenever the result is a turn-failed event.
CanonicalEvent convert_provider_event(bool& stream_failed, std::string_view run_id, std::string_view occurred_at,
                                      ProviderEvent event, const boost::json::value& line_value);

// The canonical event of a line its parser refused; `redacted_value` is the
// line's value after the canonical redaction.
CanonicalEvent convert_provider_failure(bool& stream_failed, std::string_view run_id, std::string_view occurred_at,
                                        const boost::json::value& redacted_value, const boost::json::value& line_value);

// The usage report with "inputTokens", "outputTokens", "cachedTokens",
// "reasoningTokens" and "costUsd" added where they can be found, whatever
// spelling or nesting the provider used. A value that is not an object is
// kept under "provider".
boost::json::object parse_token_usage(const boost::json::value& usage);

// What a failed turn says when the agent could not find the session it was
// told to resume.
inline constexpr std::string_view MISSING_SESSION_TITLE = "Session not found";
inline constexpr std::string_view MISSING_SESSION_TEXT =
    "The agent could not find the earlier session it was asked to resume, so it could not continue. "
    "Reply to the run to start it again with its task in the kept worktree.";

}  // namespace qm
