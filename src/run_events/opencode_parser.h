#pragma once
// OpenCode's JSON lines (session notices, step starts and finishes with
// token counts, text and reasoning parts, tool calls with their state, file
// edits and patches, permission requests, errors) as provider events.

#include "run_events/provider_event.h"

#include "common/result.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace qm {

Result<ProviderLine, ProviderLineError> parse_opencode_event(std::string_view line);
// The same for a line already read as JSON.
ProviderLine parse_opencode_value(const boost::json::value& value);

// The session id a line names ("sessionID", "session"."id", or the same
// inside "part" or "message"): 1 to 256 bytes of letters, digits, "-", ".",
// ":" and "_".
std::optional<std::string> find_opencode_session_id(const boost::json::value& value);

// {"path", "kind"} of a patch header line such as "*** Add File: src/a.ts".
std::optional<boost::json::object> parse_patch_file_header(std::string_view line);

}  // namespace qm
