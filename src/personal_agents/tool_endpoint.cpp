#include "personal_agents/tool_endpoint.h"

#include "browser/broker_http_server.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/uuid.h"
#include "personal_agents/agent_tools.h"

#include <boost/json/parse.hpp>

#include <atomic>
#include <thread>

namespace qm {

namespace {

namespace json = boost::json;

using namespace std::chrono_literals;

constexpr std::size_t MAX_TOOL_BODY = 64'000;
// Only the token holder's body is ever read: the access checks run on the
// head alone.
constexpr auto BODY_DEADLINE = 10s;
constexpr auto RECEIVE_WAIT = 100ms;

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

const HttpHeaders& text_headers()
{
    static const HttpHeaders HEADERS = {{"Content-Type", "text/plain; charset=UTF-8"}};
    return HEADERS;
}

// Heads are read by the loopback server's own I/O thread, all connections at
// once, so a local process that connects and says nothing (or trickles) holds
// only its own connection; the calls themselves are served one at a time on
// the endpoint's thread.
class LoopbackEndpoint final : public AgentToolEndpoint {
public:
    LoopbackEndpoint(std::unique_ptr<BrokerHttpServer> server, std::string token, ToolContext context)
        : server_(std::move(server)), token_(std::move(token)), context_(std::move(context))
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
        server_->wake();
        if (thread_.joinable())
            thread_.join();
    }

    int port() const override { return server_->port(); }
    const std::string& token() const override { return token_; }

private:
    void serve()
    {
        while (!stop_.load() && !context_.turn_stop->load())
            if (auto request = server_->receive(RECEIVE_WAIT))
                answer(*request);
        // Closes the listener: later calls of the stopped turn find no one.
        server_->shutdown();
    }

    bool allowed(const PendingHttpRequest& request) const
    {
        auto authorization = request.header("Authorization");
        return authorization && same_secret(*authorization, "Bearer " + token_) && request.method() == "POST" &&
               request.target() == "/tool" && !request.header("Origin");
    }

    void answer(PendingHttpRequest& request)
    {
        if (!allowed(request))
            return request.respond(403, text_headers(), "Unauthorized");
        auto body = request.read_body(MAX_TOOL_BODY);
        json::object outcome;
        if (!body) {
            outcome = json::object{{"error", "The tool request is too large."}, {"ok", false}};
        } else {
            json::error_code invalid;
            auto parsed = json::parse(*body, invalid);
            if (invalid) {
                outcome = json::object{{"error", "Invalid tool request."}, {"ok", false}};
            } else {
                auto result = run_agent_tool(context_, parsed);
                outcome = result ? json::object{{"ok", true}, {"value", *result}}
                                 : json::object{{"error", result.error()}, {"ok", false}};
            }
        }
        request.respond(200, text_headers(), to_json_text(outcome, JsonKeyOrder::sorted));
    }

    std::unique_ptr<BrokerHttpServer> server_;
    std::string token_;
    ToolContext context_;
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
    BrokerHttpLimits limits;
    limits.head_deadline = head_deadline;
    limits.body_deadline = BODY_DEADLINE;
    auto server = BrokerHttpServer::listen_on_loopback(limits);
    if (!server) {
        log::warn("personal agent tools", "the endpoint could not listen: " + server.error());
        return tl::unexpected(failed);
    }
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
        return std::unique_ptr<AgentToolEndpoint>(
            std::make_unique<LoopbackEndpoint>(std::move(*server), token->hyphenated(), std::move(context)));
    } catch (const std::system_error&) {
        return tl::unexpected(failed);
    }
}

}  // namespace qm
