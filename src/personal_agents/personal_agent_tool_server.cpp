// The personal-agent tool server: the side mode `--quillmarrow-personal-agent-mcp`
// that a turn's runtime starts as a Model Context Protocol server over
// standard input and output. It lists the agent tools and forwards every
// call to the turn's tool endpoint on 127.0.0.1.
//
// Its loop is the shared stdio tool-server loop with this server's rules
// (64,000-byte lines, a longer line ends the server, no trimming, a failed
// reply write ends it); what is its own is the method table and the
// forwarding below.

#include "personal_agents/personal_agent_tool_server.h"
#include "common/json/json_text.h"
#include "common/stdio_tool_server.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace qm {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The limit handed to the shared loop as its longest line. The endpoint's own body limit is the
// same number, so keep the two in step when either changes.
constexpr std::size_t MAX_LINE = 64'000;
// Counted from just before the request is sent until its reply has been read to the end. It has to
// outlast slow tools: message_agent, for one, answers only after the other agent has replied.
constexpr auto CALL_LIMIT = std::chrono::seconds(620);
// The text of a failed call when the endpoint gave no usable error of its own: no connection, a
// timeout, or a body that is not a JSON object with an error string.
constexpr std::string_view CONNECTION_ENDED = "The agent tools connection ended.";

// Reads a decimal port from 1024 to 65535, with one optional leading plus sign. A null pointer,
// which getenv returns for an unset variable, gives none.
std::optional<int> tool_port(const char* text)
{
    if (!text)
        return std::nullopt;
    std::string_view value = text;
    // from_chars accepts no plus sign, so one is removed here. "+8080" gives 8080, while "++8080"
    // still fails at the second sign.
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    unsigned port = 0;
    auto parsed = std::from_chars(value.data(), value.data() + value.size(), port);
    // The parse must consume the whole text: "8080x" stops at the x and is refused. "70000" fits
    // an unsigned and parses, so the range test is what refuses it; "80" falls below the lower
    // bound.
    if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || port > 65'535 ||
        port < 1'024)
        return std::nullopt;
    return static_cast<int>(port);
}

json::object property(std::string_view type) { return json::object{{"type", type}}; }

// Builds one entry of the tools/list reply. The schema closes the argument object to unlisted
// properties, so a new argument must be added to the properties before a client may send it.
json::object tool(std::string_view name, std::string_view description, json::object properties,
                  std::initializer_list<std::string_view> required = {})
{
    json::object schema{{"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
    // With no mandatory arguments the "required" key is left out altogether instead of being an
    // empty array.
    if (required.size() > 0) {
        json::array names;
        for (auto name_text : required)
            names.push_back(json::value(name_text));
        schema["required"] = std::move(names);
    }
    return json::object{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

// These names and argument keys travel unchanged to the endpoint, so renaming one here must go
// together with the code that runs the tools there. The descriptions are what the model reads to
// choose a tool, so changing their wording changes its behavior.
json::array tool_list()
{
    json::object routine{{"id", property("string")},
                         {"name", property("string")},
                         {"prompt", property("string")},
                         {"scheduleValue", property("string")},
                         {"timezone", property("string")}};
    // Added apart from the others because property() can state only a type, and this one also
    // limits the values to three.
    routine["scheduleKind"] = json::object{{"enum", json::array{"daily", "weekly", "interval"}}, {"type", "string"}};
    return json::array{
        tool("read_memory", "Read this agent's shared Quillmarrow memory. The same memory is used by Hermes and Goose.",
             {}),
        tool("remember",
             "Append a useful preference, decision, or ongoing-work note to this agent's shared Quillmarrow memory. "
             "Prefer this over engine-specific memory tools so memory survives engine changes.",
             {{"note", property("string")}}, {"note"}),
        tool("list_routines",
             "List recurring work for this agent or the current group before creating or changing a routine.", {}),
        tool("save_routine",
             "Create or edit recurring work ONLY when the user asks, such as 'do this daily'. Targets this "
             "conversation's agent or group, preserving memory. Check list_routines first to avoid duplicates. For "
             "daily work use HH:MM; weekly mon@HH:MM; interval is minutes (5 minimum). Use the user's timezone; if no "
             "time is given, choose 09:00 and clearly state it. Supply id only to edit an existing routine. Confirm "
             "the saved next run in chat.",
             std::move(routine), {"name", "prompt", "scheduleKind", "scheduleValue"}),
        tool("set_routine_enabled", "Pause or resume one of this conversation's routines when the user asks.",
             {{"enabled", property("boolean")}, {"id", property("string")}}, {"id", "enabled"}),
        tool("list_agents", "List other Quillmarrow agents available for collaboration in this conversation.", {}),
        tool("message_agent",
             "Ask another agent for help and wait for its reply. The exchange is visible in chat. Do not send to an "
             "already working agent; use your next user turn to coordinate instead.",
             {{"agentId", property("string")}, {"message", property("string")}}, {"agentId", "message"}),
        tool("show_agent_browser",
             "Show a live view of your automated browser beside chat. Call this before using quillmarrow_browser "
             "tools so the user can watch your work.",
             {}),
        tool("show_document", "Show a file from your files folder beside the user's chat. Use a relative path.",
             {{"path", property("string")}}, {"path"}),
        tool("show_browser",
             "Open an HTTP(S) page in the browser beside the user's chat. Use quillmarrow_browser tools for automated "
             "testing.",
             {{"url", property("string")}}, {"url"}),
    };
}

// POST /tool on the endpoint; the reply body, or none when the call failed.
std::optional<std::string> post_tool(int port, const std::string& token, const std::string& body)
{
    // The descriptor closes itself on every return below, and close-on-exec keeps it out of any
    // program this process might start.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    // "Connection: close" is essential: the read loop below finds the end of the reply by the
    // endpoint closing the connection, not by a length header. Content-Length counts the bytes of
    // the body, as std::string::size does.
    std::string request = "POST /tool HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    auto deadline = Clock::now() + CALL_LIMIT;
    std::string_view rest = request;
    while (!rest.empty()) {
        // send may take only part of the request, so the loop drops what was sent and continues
        // with the rest. MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE
        // would by default end the whole server.
        auto sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string response;
    char buffer[16'384];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd readable{fd.get(), POLLIN, 0};
        // Waits in slices of at most one second. A slice that passes without data, or a wait cut
        // short by a signal, goes back to the deadline check above.
        if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1'000))) <= 0)
            continue;
        auto count = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        // Zero bytes means the endpoint has closed its side, so the reply is complete.
        if (count == 0)
            break;
        response.append(buffer, static_cast<std::size_t>(count));
    }
    // The body starts after the blank line, four bytes past the match. The status line is not
    // examined, because the body alone decides the outcome: a 403 carries "Unauthorized", which is
    // not JSON, and call_tool then reports the fallback text.
    auto head = response.find("\r\n\r\n");
    if (head == std::string::npos)
        return std::nullopt;
    return response.substr(head + 4);
}

// Forwards the params as they came, tool name and arguments together, and turns the endpoint's
// {"ok", "value"} or {"ok", "error"} object into a tool result. It does not check the tool name
// itself.
json::object call_tool(int port, const std::string& token, const json::value& params)
{
    auto body = post_tool(port, token, to_json_text(params, JsonKeyOrder::sorted));
    std::optional<json::object> reply;
    if (body) {
        // Parsing with an error code keeps a malformed body from throwing; it is then treated like
        // a missing reply.
        json::error_code error;
        auto parsed = json::parse(*body, error);
        if (!error && parsed.is_object())
            reply = parsed.as_object();
    }
    // Only the boolean true counts as success; a missing "ok" or any other value leads to the
    // error result below.
    if (reply && reply->contains("ok") && reply->at("ok") == true) {
        auto value = reply->contains("value") ? reply->at("value") : json::value(nullptr);
        // The value is sent as JSON text, so a string result keeps its quotes and a missing value
        // reads "null".
        return json::object{{"content", json::array{json::object{{"text", to_json_text(value, JsonKeyOrder::sorted)},
                                                                 {"type", "text"}}}}};
    }
    std::string text(CONNECTION_ENDED);
    if (reply && reply->contains("error") && reply->at("error").is_string())
        text = reply->at("error").as_string();
    // A failed tool is still a successful JSON-RPC reply, marked with isError. That way the model
    // sees the sentence and can react to it, where a protocol error would concern the client
    // instead.
    return json::object{{"content", json::array{json::object{{"text", text}, {"type", "text"}}}}, {"isError", true}};
}

// The method table. Apart from tools/call, everything is answered here without contacting the
// endpoint.
std::optional<StdioReply> handle_request(int port, const std::string& token, const json::object& request)
{
    const auto* method_value = request.if_contains("method");
    // A missing or non-string method becomes the empty text, which matches no branch and ends as
    // an unknown method.
    std::string_view method = method_value && method_value->is_string() ? std::string_view(method_value->get_string())
                                                                        : std::string_view();
    // The request must hold an id, since at() throws without one. Each reply repeats it so the
    // client can pair the two.
    const auto& id = request.at("id");
    const json::value* params = request.if_contains("params");
    if (method == "initialize")
        return StdioReply{jsonrpc_result_reply(
            id, json::object{{"capabilities", json::object{{"tools", json::object{}}}},
                             {"protocolVersion", mcp_protocol_version(params)},
                             {"serverInfo", json::object{{"name", "quillmarrow_agents"}, {"version", "1"}}}})};
    if (method == "ping")
        return StdioReply{jsonrpc_result_reply(id, json::object{})};
    if (method == "tools/list")
        return StdioReply{jsonrpc_result_reply(id, json::object{{"tools", tool_list()}})};
    if (method == "tools/call")
        return StdioReply{jsonrpc_result_reply(id, call_tool(port, token, params ? *params : json::value(nullptr)))};
    // -32601 is the JSON-RPC code for a method that does not exist.
    return StdioReply{jsonrpc_error_reply(id, -32601, "Unknown method"), false};
}

}  // namespace

// Takes the port and token from the environment and returns without reading any input or writing a
// reply if either is missing or malformed.
void run_personal_agent_tool_server()
{
    auto port = tool_port(std::getenv("QUILLMARROW_AGENT_TOOL_PORT"));
    const char* token_text = std::getenv("QUILLMARROW_AGENT_TOOL_TOKEN");
    // The endpoint issues its token as a UUID, so any other text could not match and is refused
    // before serving.
    if (!port || !token_text || !parse_uuid(token_text))
        return;
    std::string token = token_text;
    StdioServerRules rules;
    rules.longest_line = MAX_LINE;
    rules.long_line = StdioServerRules::LongLine::end_server;
    rules.invalid_utf8 = StdioServerRules::InvalidUtf8::skip;
    rules.trim = StdioServerRules::Trim::none;
    rules.write_failure = StdioServerRules::WriteFailure::end_server;
    // The handler borrows the port and token by reference, which works because both outlive this
    // call.
    run_stdio_tool_server(STDIN_FILENO, STDOUT_FILENO, rules,
                          [&](const json::object& request) { return handle_request(*port, token, request); });
}

}  // namespace qm
