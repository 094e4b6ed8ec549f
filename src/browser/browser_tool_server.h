#pragma once
// The browser tool server (side mode "--quillmarrow-browser-mcp"): an agent's
// MCP server over standard input and output whose twelve browser tools are
// each posted as one action to the running application's broker.

#include "common/result.h"
#include "common/stdio_tool_server.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace qm {

struct BrowserToolCall {
    std::string name;
    boost::json::object arguments;
};

// The checked tools/call parameters, or the message of a -32602 error.
Result<BrowserToolCall, std::string> parse_browser_tool_call(const boost::json::value* params);

// Posts the call to the broker named by QUILLMARROW_BROWSER_STATE_FILE for
// the session and root of the environment; the checked, redacted reply or
// the message of a -32000 error.
Result<boost::json::object, std::string> call_browser_bridge(const BrowserToolCall& call);

// The tools/call result for a broker reply: the snapshot's image first when
// there is one, then one text item. The reply's image is taken over.
boost::json::object browser_tool_result_content(boost::json::object reply);

// The reply to one request line (an object with an `id`).
std::optional<StdioReply> handle_browser_mcp_request(const boost::json::object& request);

// Serves standard input and output until the input ends.
void run_browser_tool_server();

}  // namespace qm
