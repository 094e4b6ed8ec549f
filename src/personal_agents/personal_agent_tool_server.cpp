// The personal-agent tool server: the side mode `--quillmarrow-personal-agent-mcp`
// that a turn's runtime starts as a Model Context Protocol server over
// standard input and output. It lists the agent tools and forwards every
// call to the turn's tool endpoint on 127.0.0.1.
//
// Its loop (one JSON-RPC message per line, one reply per message with an
// id) is the same as the browser and video tool servers'; what is its own is
// the method table and the forwarding below.

#include "app/side_mode_servers.h"
#include "common/json/json_text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

constexpr std::size_t MAX_LINE = 64'000;
constexpr auto CALL_LIMIT = std::chrono::seconds(620);
constexpr std::string_view CONNECTION_ENDED = "The agent tools connection ended.";

std::optional<int> tool_port(const char* text)
{
    if (!text)
        return std::nullopt;
    std::string_view value = text;
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    unsigned port = 0;
    auto parsed = std::from_chars(value.data(), value.data() + value.size(), port);
    if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || port > 65'535 ||
        port < 1'024)
        return std::nullopt;
    return static_cast<int>(port);
}

json::object property(std::string_view type) { return json::object{{"type", type}}; }

json::object tool(std::string_view name, std::string_view description, json::object properties,
                  std::initializer_list<std::string_view> required = {})
{
    json::object schema{{"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
    if (required.size() > 0) {
        json::array names;
        for (auto name_text : required)
            names.push_back(json::value(name_text));
        schema["required"] = std::move(names);
    }
    return json::object{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

json::array tool_list()
{
    json::object routine{{"id", property("string")},     {"name", property("string")},
                         {"prompt", property("string")}, {"scheduleValue", property("string")},
                         {"timezone", property("string")}};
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
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    std::string request = "POST /tool HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    auto deadline = Clock::now() + CALL_LIMIT;
    std::string_view rest = request;
    while (!rest.empty()) {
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
        if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1'000))) <= 0)
            continue;
        auto count = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        response.append(buffer, static_cast<std::size_t>(count));
    }
    auto head = response.find("\r\n\r\n");
    if (head == std::string::npos)
        return std::nullopt;
    return response.substr(head + 4);
}

json::object call_tool(int port, const std::string& token, const json::value& params)
{
    auto body = post_tool(port, token, to_json_text(params, JsonKeyOrder::sorted));
    std::optional<json::object> reply;
    if (body) {
        json::error_code error;
        auto parsed = json::parse(*body, error);
        if (!error && parsed.is_object())
            reply = parsed.as_object();
    }
    if (reply && reply->contains("ok") && reply->at("ok") == true) {
        auto value = reply->contains("value") ? reply->at("value") : json::value(nullptr);
        return json::object{{"content", json::array{json::object{{"text", to_json_text(value, JsonKeyOrder::sorted)},
                                                                 {"type", "text"}}}}};
    }
    std::string text(CONNECTION_ENDED);
    if (reply && reply->contains("error") && reply->at("error").is_string())
        text = reply->at("error").as_string();
    return json::object{{"content", json::array{json::object{{"text", text}, {"type", "text"}}}}, {"isError", true}};
}

bool write_line(const json::object& reply)
{
    auto line = to_json_text(reply, JsonKeyOrder::sorted);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        auto written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The next line of standard input (its line feed dropped); none at the end,
// on a read error or for a line over the limit.
std::optional<std::string> read_line(std::string& pending)
{
    while (true) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            if (end > MAX_LINE)
                return std::nullopt;
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        if (pending.size() > MAX_LINE)
            return std::nullopt;
        char buffer[16'384];
        auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

void run_personal_agent_tool_server()
{
    auto port = tool_port(std::getenv("QUILLMARROW_AGENT_TOOL_PORT"));
    const char* token_text = std::getenv("QUILLMARROW_AGENT_TOOL_TOKEN");
    if (!port || !token_text || !parse_uuid(token_text))
        return;
    std::string token = token_text;
    ::signal(SIGPIPE, SIG_IGN);
    std::string pending;
    while (auto line = read_line(pending)) {
        json::error_code error;
        auto message = json::parse(*line, error);
        if (error || !message.is_object() || !message.as_object().contains("id"))
            continue;
        const auto& request = message.as_object();
        std::string method = request.contains("method") && request.at("method").is_string()
                                 ? std::string(request.at("method").as_string())
                                 : std::string();
        json::object reply{{"id", request.at("id")}, {"jsonrpc", "2.0"}};
        const json::value* params = request.if_contains("params");
        if (method == "initialize") {
            const auto* version = params && params->is_object() ? params->as_object().if_contains("protocolVersion")
                                                                : nullptr;
            reply["result"] = json::object{
                {"capabilities", json::object{{"tools", json::object{}}}},
                {"protocolVersion", version && version->is_string() ? *version : json::value("2024-11-05")},
                {"serverInfo", json::object{{"name", "quillmarrow_agents"}, {"version", "1"}}}};
        } else if (method == "ping") {
            reply["result"] = json::object{};
        } else if (method == "tools/list") {
            reply["result"] = json::object{{"tools", tool_list()}};
        } else if (method == "tools/call") {
            reply["result"] = call_tool(*port, token, params ? *params : json::value(nullptr));
        } else {
            reply["error"] = json::object{{"code", -32601}, {"message", "Unknown method"}};
            (void)write_line(reply);
            continue;
        }
        if (!write_line(reply))
            return;
    }
}

}  // namespace qm
