#include "personal_agents/tool_endpoint.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "personal_agents/agent_tools.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qm {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace json = boost::json;

constexpr std::size_t MAX_TOOL_BODY = 64'000;

// Compares every byte whatever the first difference, so the time taken
// tells nothing about the token.
bool same_secret(std::string_view given, std::string_view expected)
{
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

class LoopbackEndpoint final : public AgentToolEndpoint {
public:
    LoopbackEndpoint(UniqueFd listener, int port, std::string token, ToolContext context)
        : listener_(std::move(listener)), port_(port), token_(std::move(token)), context_(std::move(context))
    {
        thread_ = std::thread([this] {
            name_this_thread("qm-agent-tools");
            serve();
        });
    }

    // The endpoint ends with its turn: a tool still waiting (a consultation)
    // sees the turn's flag and gives up.
    ~LoopbackEndpoint() override
    {
        stop_ = true;
        *context_.turn_stop = true;
        if (thread_.joinable())
            thread_.join();
    }

    int port() const override { return port_; }
    const std::string& token() const override { return token_; }

private:
    void serve()
    {
        while (!stop_.load() && !context_.turn_stop->load()) {
            pollfd ready{listener_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A client that stalls cannot hold the endpoint.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            try {
                net::ip::tcp::socket socket(io_, net::ip::tcp::v4(), fd);
                answer(socket);
                linger_close(socket);
            } catch (const std::exception& error) {
                log::warn("personal agent tools", std::string("a request failed: ") + error.what());
            }
        }
        listener_.reset();
    }

    // Ends the reply, then reads what the client still sends (a body that was
    // refused) for a moment, so that closing does not reset the connection
    // before the client has read the reply.
    static void linger_close(net::ip::tcp::socket& socket)
    {
        beast::error_code error;
        socket.shutdown(net::ip::tcp::socket::shutdown_send, error);
        timeval limit{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char scratch[16'384];
        std::size_t drained = 0;
        while (!error && drained < 1'048'576)
            drained += socket.read_some(net::buffer(scratch), error);
    }

    void reply(net::ip::tcp::socket& socket, http::status status, std::string body)
    {
        http::response<http::string_body> response{status, 11};
        response.set(http::field::content_type, "text/plain; charset=UTF-8");
        response.keep_alive(false);
        response.body() = std::move(body);
        response.prepare_payload();
        beast::error_code ignored;
        http::write(socket, response, ignored);
    }

    void answer(net::ip::tcp::socket& socket)
    {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // The limit applies once the access checks have passed.
        parser.body_limit(boost::none);
        beast::error_code error;
        http::read_header(socket, buffer, parser, error);
        if (error)
            return;
        const auto& request = parser.get();
        auto authorization = request.find(http::field::authorization);
        bool allowed = authorization != request.end() &&
                       same_secret(authorization->value(), "Bearer " + token_) &&
                       request.method() == http::verb::post && request.target() == "/tool" &&
                       request.find(http::field::origin) == request.end();
        if (!allowed) {
            reply(socket, http::status::forbidden, "Unauthorized");
            return;
        }
        auto declared = parser.content_length();
        bool too_large = declared && *declared > MAX_TOOL_BODY;
        if (!too_large) {
            parser.body_limit(MAX_TOOL_BODY);
            http::read(socket, buffer, parser, error);
        }
        json::object outcome;
        if (too_large || error) {
            outcome = json::object{{"error", "The tool request is too large."}, {"ok", false}};
        } else {
            json::error_code invalid;
            auto body = json::parse(parser.get().body(), invalid);
            if (invalid) {
                outcome = json::object{{"error", "Invalid tool request."}, {"ok", false}};
            } else {
                auto result = run_agent_tool(context_, body);
                outcome = result ? json::object{{"ok", true}, {"value", *result}}
                                 : json::object{{"error", result.error()}, {"ok", false}};
            }
        }
        reply(socket, http::status::ok, to_json_text(outcome, JsonKeyOrder::sorted));
    }

    UniqueFd listener_;
    int port_;
    std::string token_;
    ToolContext context_;
    net::io_context io_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<AgentToolEndpoint>, std::string> start_agent_tool_endpoint(
    AgentService& service, const AgentEnvironment& environment, const json::object& settings,
    const std::optional<std::string>& group_id, int depth, const StopFlag& turn_stop)
{
    const std::string failed = "Agent collaboration tools could not start.";
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return tl::unexpected(failed);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0)
        return tl::unexpected(failed);
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return tl::unexpected(std::string("The collaboration address is invalid."));
    auto token = new_uuid_v4();
    if (!token)
        return tl::unexpected(failed);
    ToolContext context;
    context.service = service.shared_from_this();
    context.environment = &environment;
    context.agent = settings;
    context.group_id = group_id;
    context.depth = depth;
    context.turn_stop = turn_stop;
    try {
        return std::unique_ptr<AgentToolEndpoint>(std::make_unique<LoopbackEndpoint>(
            std::move(listener), ntohs(address.sin_port), token->hyphenated(), std::move(context)));
    } catch (const std::system_error&) {
        return tl::unexpected(failed);
    }
}

}  // namespace qm
