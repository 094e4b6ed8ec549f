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

using namespace std::chrono_literals;

constexpr std::size_t MAX_TOOL_BODY = 64'000;
// The endpoint serves one connection at a time, so each step of a request is
// bounded as a whole, not per read: a client that trickles its bytes loses
// the connection as surely as one that sends nothing.
constexpr auto BODY_DEADLINE = 10s;
constexpr auto WRITE_DEADLINE = 10s;
// How long the rest of a refused body is drained after the answer.
constexpr auto LINGER_TIME = 1s;
constexpr std::size_t LINGER_BYTES = 1'048'576;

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
    LoopbackEndpoint(UniqueFd listener, int port, std::string token, ToolContext context,
                     std::chrono::milliseconds head_deadline)
        : listener_(std::move(listener)),
          port_(port),
          token_(std::move(token)),
          context_(std::move(context)),
          head_deadline_(head_deadline)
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
            try {
                beast::tcp_stream stream(net::ip::tcp::socket(io_, net::ip::tcp::v4(), fd));
                answer(stream);
                linger_close(stream);
            } catch (const std::exception& error) {
                log::warn("personal agent tools", std::string("a request failed: ") + error.what());
            }
        }
        listener_.reset();
    }

    // Runs the one operation started on the stream until it ends; the
    // stream's deadline ends it at the latest.
    void run_io()
    {
        io_.restart();
        io_.run();
    }

    // Ends the reply, then reads what the client still sends (a body that was
    // refused) for a moment, so that closing does not reset the connection
    // before the client has read the reply.
    void linger_close(beast::tcp_stream& stream)
    {
        beast::error_code error;
        stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, error);
        if (error)
            return;
        stream.expires_after(LINGER_TIME);
        char scratch[16'384];
        for (std::size_t drained = 0; !error && drained < LINGER_BYTES;) {
            stream.async_read_some(net::buffer(scratch), [&](beast::error_code ec, std::size_t n) {
                error = ec;
                drained += n;
            });
            run_io();
        }
    }

    void reply(beast::tcp_stream& stream, http::status status, std::string body)
    {
        http::response<http::string_body> response{status, 11};
        response.set(http::field::content_type, "text/plain; charset=UTF-8");
        response.keep_alive(false);
        response.body() = std::move(body);
        response.prepare_payload();
        stream.expires_after(WRITE_DEADLINE);
        http::async_write(stream, response, [](beast::error_code, std::size_t) {});
        run_io();
    }

    void answer(beast::tcp_stream& stream)
    {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // The limit applies once the access checks have passed.
        parser.body_limit(boost::none);
        beast::error_code error;
        stream.expires_after(head_deadline_);
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { error = ec; });
        run_io();
        if (error)
            return;
        const auto& request = parser.get();
        auto authorization = request.find(http::field::authorization);
        bool allowed = authorization != request.end() &&
                       same_secret(authorization->value(), "Bearer " + token_) &&
                       request.method() == http::verb::post && request.target() == "/tool" &&
                       request.find(http::field::origin) == request.end();
        if (!allowed) {
            reply(stream, http::status::forbidden, "Unauthorized");
            return;
        }
        auto declared = parser.content_length();
        bool too_large = declared && *declared > MAX_TOOL_BODY;
        if (!too_large) {
            parser.body_limit(MAX_TOOL_BODY);
            stream.expires_after(BODY_DEADLINE);
            http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { error = ec; });
            run_io();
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
        reply(stream, http::status::ok, to_json_text(outcome, JsonKeyOrder::sorted));
    }

    UniqueFd listener_;
    int port_;
    std::string token_;
    ToolContext context_;
    std::chrono::milliseconds head_deadline_;
    net::io_context io_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<AgentToolEndpoint>, std::string> start_agent_tool_endpoint(
    AgentService& service, const AgentEnvironment& environment, const json::object& settings,
    const std::optional<std::string>& group_id, int depth, const StopFlag& turn_stop,
    std::chrono::milliseconds head_deadline)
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
            std::move(listener), ntohs(address.sin_port), token->hyphenated(), std::move(context), head_deadline));
    } catch (const std::system_error&) {
        return tl::unexpected(failed);
    }
}

}  // namespace qm
