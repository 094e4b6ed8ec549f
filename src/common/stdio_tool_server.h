#pragma once
// The request loop shared by the stdio tool servers (browser, personal-agent,
// YouTube): newline-delimited JSON-RPC 2.0 on standard input, one reply line
// per request on standard output, requests handled one at a time in order.
//
// The servers differ only in how they read a line and what they do with a
// failed write; those differences are the `StdioServerRules` each server
// passes. What a request means is the server's handler.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct StdioServerRules {
    // The longest line accepted, its line feed included.
    std::size_t longest_line = 1'048'576;
    enum class LongLine {
        end_server,
        // Read to its line feed (only the first bytes are kept) and dropped.
        skip,
    } long_line = LongLine::skip;
    enum class InvalidUtf8 { skip, end_server } invalid_utf8 = InvalidUtf8::skip;
    enum class Trim {
        none,
        trailing_line_ends,  // carriage returns and line feeds at the end
        white_space,         // white space at both ends
    } trim = Trim::trailing_line_ends;
    enum class WriteFailure { ignore, end_server } write_failure = WriteFailure::ignore;
};

struct StdioReply {
    std::string text;  // one compact JSON text, without its line feed
    // With WriteFailure::end_server: whether a failed write of this reply
    // ends the server.
    bool end_on_write_failure = true;
};

// Called with every parsed request object that carries an `id` member (lines
// that are not JSON, not an object or have no `id` never reach it). Returns
// the reply, or none to answer nothing.
using StdioRequestHandler = std::function<std::optional<StdioReply>(const boost::json::object& request)>;

// Serves until the input ends or cannot be read (or a rule ends the server).
// Ignores SIGPIPE for the process, so that a closed reader fails a write
// instead of ending the process.
void run_stdio_tool_server(int input_fd, int output_fd, const StdioServerRules& rules,
                           const StdioRequestHandler& handler);

// {"id":…,"jsonrpc":"2.0","result":…}, every object's members in ascending
// byte order of their names.
std::string jsonrpc_result_reply(const boost::json::value& id, const boost::json::value& result);
// The same, taking the result over instead of copying it (large replies).
std::string jsonrpc_result_reply(const boost::json::value& id, boost::json::value&& result);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}.
std::string jsonrpc_error_reply(const boost::json::value& id, long long code, std::string_view message);

// The "initialize" result's protocol version: the request's
// params.protocolVersion when it is a text (of at most `longest` bytes when
// given), else "2024-11-05".
std::string mcp_protocol_version(const boost::json::value* params, std::optional<std::size_t> longest = std::nullopt);

}  // namespace qm
