#include "personal_agents/tool_endpoint.h"

#include "common/unique_fd.h"
#include "common/uuid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qm {

namespace {

// The agent tools themselves are not offered yet: every request is answered
// 503 so that the tool server reports them unavailable instead of hanging.
constexpr std::string_view UNAVAILABLE =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 44\r\n"
    "Connection: close\r\n\r\n{\"error\":\"Agent tools are not available.\"}\r\n";

class LoopbackEndpoint final : public AgentToolEndpoint {
public:
    LoopbackEndpoint(UniqueFd listener, int port, std::string token, StopFlag turn_stop)
        : listener_(std::move(listener)), port_(port), token_(std::move(token)), turn_stop_(std::move(turn_stop))
    {
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackEndpoint() override
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    int port() const override { return port_; }
    const std::string& token() const override { return token_; }

private:
    void serve()
    {
        while (!stop_.load() && !turn_stop_->load()) {
            pollfd ready{listener_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                continue;
            (void)::send(connection.get(), UNAVAILABLE.data(), UNAVAILABLE.size(), MSG_NOSIGNAL);
        }
    }

    UniqueFd listener_;
    int port_;
    std::string token_;
    StopFlag turn_stop_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<AgentToolEndpoint>, std::string> start_agent_tool_endpoint(
    AgentService&, const AgentEnvironment&, const boost::json::object&, const std::optional<std::string>&, int,
    const StopFlag& turn_stop)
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
    try {
        return std::unique_ptr<AgentToolEndpoint>(std::make_unique<LoopbackEndpoint>(
            std::move(listener), ntohs(address.sin_port), token->hyphenated(), turn_stop));
    } catch (const std::system_error&) {
        return tl::unexpected(failed);
    }
}

}  // namespace qm
