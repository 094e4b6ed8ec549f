#pragma once
// Every agent without a parser of its own (all but Claude, Codex and
// OpenCode): message streams, event envelopes, result objects, dotted
// message types, role-shaped messages, OpenCode-shaped parts, and free-form
// events classified by the words in their type. Nothing is rejected:
// whatever is not recognised is kept as a raw event.

#include "run_events/provider_event.h"

#include "common/result.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// One line: plain text becomes an agent message; JSON is redacted with the
// generic rule and parsed.
Result<ProviderLine, ProviderLineError> parse_generic_line(std::string_view line);
// The same for a line already read as JSON.
ProviderLine parse_generic_value(const boost::json::value& value);

// One redacted JSON value as exactly one event.
ProviderEvent parse_generic_agent_event(const boost::json::value& value);

// The session id a value names: the "id" of a "session" value, else the
// first of sessionId, session_id, sessionID, conversationId,
// conversation_id, threadId, thread_id; 1 to 256 bytes of letters, digits,
// "-", ".", ":" and "_".
std::optional<std::string> extract_provider_session_id(const boost::json::value& value);

}  // namespace qm
