#pragma once
// The state of a command bridge, shared by the two files that work on it:
// bridge_server.cpp (listening, accepting and closing connections, starting
// and ending) and bridge_routing.cpp (what each request is answered with).
// Private to the bridge's files.

#include "platform/shell/bridge_events.h"
#include "platform/shell/bridge_file.h"
#include "platform/shell/bridge_http.h"
#include "platform/shell/bridge_rules.h"
#include "platform/shell/bridge_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace qm::shell {

struct BridgeServer::Impl final : std::enable_shared_from_this<BridgeServer::Impl>, bridge::HttpSessionOwner {
    // After a failed accept (out of files or memory) the next try waits,
    // from this pause doubling up to the longest, instead of spinning on a
    // listening socket that stays readable.
    static constexpr std::chrono::milliseconds FIRST_ACCEPT_PAUSE{25};
    static constexpr std::chrono::milliseconds LONGEST_ACCEPT_PAUSE{1000};

    Impl(BridgeHost h, HeadlessOptions o) : host(std::move(h)), options(std::move(o)) {}

    // The io_context goes first so that it is destroyed last: the sessions
    // and handlers it still holds close their sockets against it.
    boost::asio::io_context io{1};
    // Parses large call bodies off the loop thread; joined by the server
    // before the rest goes.
    boost::asio::thread_pool parsers{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer accept_pause{io};
    std::optional<boost::asio::signal_set> signals;
    BridgeHost host;
    HeadlessOptions options;
    std::shared_ptr<bridge::EventHub> events;
    BridgeFile file;
    // The serving thread of an owner with its own loop.
    std::thread thread;
    bool published = false;

    // Loop-thread state.
    std::string token;
    std::string origin;
    // The callers' page address: the origin and "/".
    std::string page_url;
    // The caller of the main window, the usual one, made once.
    Caller main_caller;
    std::uint16_t port = 0;
    bool ready = false;
    bool exiting = false;
    int exit_code = 0;
    std::optional<StartError> start_error;
    std::size_t max_connections = 0;
    std::chrono::milliseconds pause = FIRST_ACCEPT_PAUSE;
    bool waiting_for_room = false;
    std::uint64_t next_call = 1;
    std::uint64_t next_session = 1;
    std::uint64_t next_stamp = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<bridge::HttpSession>> awaiting;
    std::map<std::uint64_t, std::weak_ptr<bridge::HttpSession>> sessions;

    // bridge_server.cpp
    Result<void, std::string> listen();
    void start_serving();
    void accept();
    void on_accepted(const boost::beast::error_code& ec, boost::asio::ip::tcp::socket socket);
    bool make_room();
    void connection_closed();
    void broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload);
    void begin_exit(std::optional<int> code);
    void stop_serving();
    void announce();

    // What the HTTP connections ask of the bridge (bridge_server.cpp).
    bool is_exiting() const override { return exiting; }
    std::uint64_t take_stamp() override { return next_stamp++; }
    void session_closed(std::uint64_t id) override;

    // bridge_routing.cpp
    void header_arrived(const std::shared_ptr<bridge::HttpSession>& session, const bridge::Request& header,
                        bool body_pending) override;
    void handle(const std::shared_ptr<bridge::HttpSession>& session, bridge::Request request) override;
    void invoke(const std::shared_ptr<bridge::HttpSession>& session, bridge::Request& request, std::string_view name);
    void route(const std::shared_ptr<bridge::HttpSession>& session, std::string command, std::string label,
               Result<bridge::CallPayload, std::string> payload, DocumentForm form);
    void finish_call(std::uint64_t id, boost::beast::http::status status, std::string body);
    void finish_shared_call(std::uint64_t id, std::shared_ptr<const std::string> text);
};

}  // namespace qm::shell
