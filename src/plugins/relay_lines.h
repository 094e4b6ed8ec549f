#pragma once
// The line side of the stdio relays (remote plugins, Gmail): one JSON-RPC
// message or batch per input line, one message per output line, and the
// session id a reply offers.

#include "common/result.h"
#include "platform/http/http_client.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class RelayLineFailure {
    unreadable,  // a read error, or a line that is not UTF-8
    too_large,   // longer than the limit once its line end is removed
};

// The next line without its line feed and a carriage return before it;
// none at the end of the input. A longer line is read to its end first.
Result<std::optional<std::string>, RelayLineFailure> read_relay_line(std::FILE* input, std::size_t longest);

// Writes the value as compact JSON (members in key order) and a line feed,
// then flushes; false when either fails.
bool write_relay_line(std::FILE* output, const boost::json::value& value);

// Writes every message of a relayed reply, or for a failure the error reply
// (code -32000) when the request had an id; false when writing fails.
bool write_relay_outcome(std::FILE* output, const std::optional<boost::json::value>& id,
                         const Result<std::vector<boost::json::value>, std::string>& outcome);

// {"error":{"code","message"},"id","jsonrpc":"2.0"}.
boost::json::value relay_error_reply(int code, std::string_view message, boost::json::value id);

// The reply's first `mcp-session-id` header when it is visible ASCII (tabs
// allowed) of 1 to 512 bytes.
std::optional<std::string> relay_session_id(const HttpResponse& reply);

}  // namespace qm
