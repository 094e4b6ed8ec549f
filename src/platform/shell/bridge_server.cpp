#include "platform/shell/bridge_server.h"

#include "common/json/json_text.h"
#include "platform/resources/process_resources.h"
#include "platform/shell/assets.h"
#include "platform/shell/bridge_events.h"
#include "platform/shell/bridge_file.h"
#include "platform/shell/bridge_rules.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <iostream>
#include <map>
#include <thread>

#include <pthread.h>
#include <unordered_map>

namespace qm::shell {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using bridge::json_text;

// After a failed accept (out of files or memory) the next try waits, from
// this pause doubling up to the longest, instead of spinning on a listening
// socket that stays readable.
constexpr auto FIRST_ACCEPT_PAUSE = 25ms;
constexpr auto LONGEST_ACCEPT_PAUSE = 1000ms;
// A refused request's unread body is drained for a moment after the answer,
// so that closing does not reset the connection before the client has read
// the answer.
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr auto LINGER_TIME = 2s;

bool out_of_resources(const beast::error_code& ec)
{
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec.value() == ENFILE;
}

std::optional<std::string_view> field(const Request& request, http::field name)
{
    auto it = request.find(name);
    if (it == request.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

bridge::CallerHeaders caller_headers(const Request& request)
{
    return {std::string_view(request.target().data(), request.target().size()), field(request, http::field::host),
            field(request, http::field::origin), field(request, http::field::authorization),
            request.count(http::field::host) > 1};
}

class HttpSession;

}  // namespace

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
    Impl(BridgeHost h, HeadlessOptions o) : host(std::move(h)), options(std::move(o)) {}

    // The io_context goes first so that it is destroyed last: the sessions
    // and handlers it still holds close their sockets against it.
    net::io_context io{1};
    // Parses large call bodies off the loop thread; joined by the server
    // before the rest goes.
    net::thread_pool parsers{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_pause{io};
    std::optional<net::signal_set> signals;
    BridgeHost host;
    HeadlessOptions options;
    std::shared_ptr<EventHub> events;
    BridgeFile file;
    // The serving thread of an owner with its own loop.
    std::thread thread;
    bool published = false;

    // Loop-thread state.
    std::string token;
    std::string origin;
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
    std::unordered_map<std::uint64_t, std::shared_ptr<HttpSession>> awaiting;
    std::map<std::uint64_t, std::weak_ptr<HttpSession>> sessions;

    Result<void, std::string> listen();
    void start_serving();
    void accept();
    void on_accepted(const beast::error_code& ec, tcp::socket socket);
    bool make_room();
    void connection_closed();
    void header_arrived(const std::shared_ptr<HttpSession>& session, const Request& header, bool body_pending);
    void handle(const std::shared_ptr<HttpSession>& session, Request request);
    void invoke(const std::shared_ptr<HttpSession>& session, Request& request, std::string_view name);
    void route(const std::shared_ptr<HttpSession>& session, std::string command, std::string label,
               Result<bridge::CallPayload, std::string> payload);
    void finish_call(std::uint64_t id, http::status status, std::string body);
    void finish_shared_call(std::uint64_t id, std::shared_ptr<const std::string> body);
    void broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload);
    void begin_exit(std::optional<int> code);
    void stop_serving();
    void announce();
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::weak_ptr<BridgeServer::Impl> impl, std::uint64_t id)
        : stream_(std::move(socket)), impl_(std::move(impl)), id_(id)
    {
    }

    std::uint64_t id() const { return id_; }
    // While the connection waits for a request's header (idle between
    // requests included): the stamp of when that wait began.
    std::optional<std::uint64_t> waiting_since() const { return waiting_since_; }

    void read(std::uint64_t stamp)
    {
        parser_.emplace();
        parser_->header_limit(bridge::MAX_HEADER_BYTES);
        parser_->body_limit(bridge::MAX_REQUEST_BODY);
        waiting_since_ = stamp;
        stream_.expires_after(bridge::HEADER_TIMEOUT);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    // Reads the announced body (after "100 Continue" when the client waits
    // for it), then hands the whole request to the bridge.
    void read_body()
    {
        if (parser_->is_done())
            return on_body({});
        auto expect = parser_->get()[http::field::expect];
        if (bridge::equals_ignoring_case(std::string_view(expect.data(), expect.size()), "100-continue")) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(bridge::WRITE_TIMEOUT);
            net::async_write(stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec)
                                     return self->close();
                                 self->read_rest();
                             });
            return;
        }
        read_rest();
    }

    // A bridge answer: a JSON text that is never cached.
    void respond_json(http::status status, std::string json, bool close_after = false)
    {
        Response response{status, version_};
        response.set(http::field::content_type, "application/json");
        response.set(http::field::cache_control, "no-store");
        response.body() = std::move(json);
        if (close_after)
            keep_alive_ = false;
        respond(std::move(response));
    }

    // A bridge answer whose JSON text is shared with other callers: the
    // text is written from where it is, not copied.
    void respond_shared_json(http::status status, std::shared_ptr<const std::string> json)
    {
        using SharedResponse = http::response<http::span_body<const char>>;
        auto impl = impl_.lock();
        keep_alive_ = keep_alive_ && impl && !impl->exiting;
        auto message = std::make_shared<SharedResponse>(status, version_);
        message->set(http::field::content_type, "application/json");
        message->set(http::field::cache_control, "no-store");
        message->body() = boost::span<const char>(json->data(), json->size());
        message->keep_alive(keep_alive_);
        message->prepare_payload();
        write(std::move(message), std::move(json));
    }

    void respond(Response response)
    {
        auto impl = impl_.lock();
        keep_alive_ = keep_alive_ && impl && !impl->exiting;
        response.version(version_);
        response.keep_alive(keep_alive_);
        response.prepare_payload();
        write(std::make_shared<Response>(std::move(response)));
    }

    // Writes `message`, keeping it (and `keep`, which its body may point
    // into) until the write ends, then reads the next request or closes.
    template <class Message>
    void write(std::shared_ptr<Message> message, std::shared_ptr<const void> keep = nullptr)
    {
        stream_.expires_after(bridge::WRITE_TIMEOUT);
        http::async_write(stream_, *message, [self = shared_from_this(), message, keep](beast::error_code ec, std::size_t) {
            if (ec)
                return self->close();
            if (!self->keep_alive_)
                return self->linger();
            auto impl = self->impl_.lock();
            if (!impl || impl->exiting)
                return self->close();
            self->read(impl->next_stamp++);
        });
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        waiting_since_.reset();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        if (auto impl = impl_.lock()) {
            impl->sessions.erase(id_);
            impl->connection_closed();
        }
    }

    // The connection leaves the HTTP sessions (it becomes an event session).
    beast::tcp_stream take_stream()
    {
        closed_ = true;
        stream_.expires_never();
        return std::move(stream_);
    }

private:
    void on_header(beast::error_code ec)
    {
        waiting_since_.reset();
        auto impl = impl_.lock();
        if (!impl || impl->exiting || closed_)
            return close();
        if (ec == http::error::header_limit)
            return respond_json(http::status::request_header_fields_too_large,
                                json_text("request header fields too large"), true);
        if (ec == http::error::body_limit)
            return respond_json(http::status::payload_too_large, json_text("request body too large"), true);
        if (ec)
            return close();
        const auto& header = parser_->get();
        version_ = header.version();
        keep_alive_ = header.keep_alive();
        impl->header_arrived(shared_from_this(), header, !parser_->is_done());
    }

    void read_rest()
    {
        stream_.expires_after(bridge::BODY_TIMEOUT);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec)
    {
        auto impl = impl_.lock();
        if (!impl || impl->exiting || closed_)
            return close();
        if (ec == http::error::body_limit)
            return respond_json(http::status::payload_too_large, json_text("request body too large"), true);
        if (ec)
            return close();
        stream_.expires_never();
        impl->handle(shared_from_this(), parser_->release());
    }

    // Sends nothing more, reads and drops what the client still sends for a
    // moment, then closes.
    void linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(LINGER_TIME);
        drain();
    }

    void drain()
    {
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ >= LINGER_BYTES)
                return self->close();
            self->drain();
        });
    }

    beast::tcp_stream stream_;
    std::weak_ptr<BridgeServer::Impl> impl_;
    std::uint64_t id_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<std::uint64_t> waiting_since_;
    std::array<char, 16 * 1024> scratch_{};
    std::size_t drained_ = 0;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool closed_ = false;
};

// The answer slot of one bridge call. The responder's sink owns it, so it
// dies with the last copy of the responder: a call whose handler dropped it
// unanswered still gets an answer instead of hanging its connection.
class PendingCall {
public:
    PendingCall(std::weak_ptr<BridgeServer::Impl> impl, std::uint64_t id, std::string command)
        : impl_(std::move(impl)), id_(id), command_(std::move(command))
    {
    }

    ~PendingCall()
    {
        if (!settled_.load())
            post(http::status::internal_server_error, json_text("Command " + command_ + " ended without an answer"));
    }

    void deliver(bool resolved, const boost::json::value& body)
    {
        deliver_status(resolved ? http::status::ok : http::status::bad_request, to_json_text(body));
    }

    void deliver_status(http::status status, std::string body)
    {
        if (settled_.exchange(true))
            return;
        post(status, std::move(body));
    }

    void deliver_text(std::shared_ptr<const std::string> text)
    {
        if (settled_.exchange(true))
            return;
        auto impl = impl_.lock();
        if (!impl)
            return;
        net::post(impl->io, [weak = impl_, id = id_, text = std::move(text)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_shared_call(id, std::move(text));
        });
    }

private:
    void post(http::status status, std::string body)
    {
        auto impl = impl_.lock();
        if (!impl)
            return;
        net::post(impl->io, [weak = impl_, id = id_, status, body = std::move(body)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_call(id, status, std::move(body));
        });
    }

    std::weak_ptr<BridgeServer::Impl> impl_;
    std::uint64_t id_;
    std::string command_;
    std::atomic<bool> settled_{false};
};

}  // namespace

Result<void, std::string> BridgeServer::Impl::listen()
{
    std::uint16_t wanted = 0;
    if (options.port) {
        wanted = *options.port;
    } else if (const char* text = std::getenv("QUILLMARROW_BRIDGE_PORT"); text && *text) {
        auto parsed = bridge::parse_port(text);
        if (!parsed)
            return tl::unexpected("QUILLMARROW_BRIDGE_PORT must be a port number from 0 to 65535, not `" +
                                  std::string(text) + "`");
        wanted = *parsed;
    }
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), wanted);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return tl::unexpected("the command bridge cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " +
                              ec.message());
    port = acceptor.local_endpoint().port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    auto fresh = bridge::random_token();
    if (!fresh)
        return tl::unexpected(std::string("no random bytes for the bridge token"));
    token = std::move(*fresh);
    max_connections = options.max_connections.value_or(bridge::connection_limit(open_file_limit()));
    events = std::make_shared<EventHub>([weak = weak_from_this()] {
        if (auto impl = weak.lock())
            impl->connection_closed();
    });
    return {};
}

void BridgeServer::Impl::start_serving()
{
    if (host.run_setup_hook)
        if (auto setup = host.run_setup_hook(); !setup) {
            start_error = StartError{StartError::Stage::Setup, setup.error()};
            return stop_serving();
        }
    if (!published)
        if (auto written = file.publish(port, token); !written) {
            start_error = StartError{StartError::Stage::Start, written.error()};
            return stop_serving();
        }
    if (options.handle_signals) {
        signals.emplace(io, SIGINT, SIGTERM);
        signals->async_wait([weak = weak_from_this()](beast::error_code ec, int) {
            if (auto impl = weak.lock(); impl && !ec)
                impl->begin_exit(0);
        });
    }
    accept();
    announce();
    ready = true;
    if (!host.deliver_run_event)
        return;
    RunEvent event;
    event.kind = RunEventKind::Ready;
    host.deliver_run_event(event);
}

void BridgeServer::Impl::accept()
{
    if (exiting || !acceptor.is_open())
        return;
    if (sessions.size() + events->size() < max_connections) {
        acceptor.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
            if (auto impl = weak.lock())
                impl->on_accepted(ec, std::move(socket));
        });
        return;
    }
    // Full: only when someone knocks does the longest wait for a header make
    // room, so that an idle connection is not closed for nothing.
    acceptor.async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](beast::error_code ec) {
        auto impl = weak.lock();
        if (!impl || impl->exiting || !impl->acceptor.is_open())
            return;
        if (!ec && impl->sessions.size() + impl->events->size() >= impl->max_connections && !impl->make_room()) {
            // Every connection is busy with a call: new ones wait in the
            // listening queue until one ends.
            impl->waiting_for_room = true;
            return;
        }
        impl->accept();
    });
}

void BridgeServer::Impl::on_accepted(const beast::error_code& ec, tcp::socket socket)
{
    if (exiting || !acceptor.is_open())
        return;
    if (ec) {
        if (!out_of_resources(ec))
            return accept();
        make_room();
        accept_pause.expires_after(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, LONGEST_ACCEPT_PAUSE);
        accept_pause.async_wait([weak = weak_from_this()](beast::error_code wait_error) {
            if (auto impl = weak.lock(); impl && !wait_error)
                impl->accept();
        });
        return;
    }
    pause = FIRST_ACCEPT_PAUSE;
    auto id = next_session++;
    auto session = std::make_shared<HttpSession>(std::move(socket), weak_from_this(), id);
    sessions.emplace(id, session);
    session->read(next_stamp++);
    accept();
}

bool BridgeServer::Impl::make_room()
{
    std::shared_ptr<HttpSession> oldest;
    for (const auto& [id, weak] : sessions) {
        auto session = weak.lock();
        if (!session || !session->waiting_since())
            continue;
        if (!oldest || *session->waiting_since() < *oldest->waiting_since())
            oldest = std::move(session);
    }
    if (!oldest)
        return false;
    oldest->close();
    return true;
}

void BridgeServer::Impl::connection_closed()
{
    if (waiting_for_room && !exiting) {
        waiting_for_room = false;
        accept();
    }
}

void BridgeServer::Impl::header_arrived(const std::shared_ptr<HttpSession>& session, const Request& header,
                                        bool body_pending)
{
    auto headers = caller_headers(header);
    if (auto refused = bridge::check_host(headers, port))
        return session->respond_json(static_cast<http::status>(refused->status), std::move(refused->body), true);

    std::string_view target(header.target().data(), header.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    bool is_call = path.starts_with("/ipc/") || path.starts_with("/shell/action/");
    if (!is_call) {
        // Pages and the events socket carry no body; one that announces a
        // body is not read.
        if (body_pending)
            return session->respond_json(http::status::bad_request, json_text("unexpected request body"), true);
        return session->read_body();
    }
    if (header.method() != http::verb::post)
        return session->respond_json(http::status::method_not_allowed, json_text("use POST"), body_pending);
    // The token and the origin are checked before a byte of the body is
    // read: a page without the token cannot make the bridge hold its body.
    if (auto refused = bridge::check_caller(headers, token, origin, false))
        return session->respond_json(static_cast<http::status>(refused->status), std::move(refused->body), true);
    session->read_body();
}

void BridgeServer::Impl::handle(const std::shared_ptr<HttpSession>& session, Request request)
{
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    if (path == "/events") {
        if (!beast::websocket::is_upgrade(request))
            return session->respond_json(http::status::bad_request, json_text("expected a WebSocket upgrade"));
        if (auto refused = bridge::check_caller(caller_headers(request), token, origin, true))
            return session->respond_json(static_cast<http::status>(refused->status), std::move(refused->body));
        std::string label = bridge::query_parameter(target, "window").value_or("");
        if (label.empty())
            label = std::string(request["X-Quillmarrow-Window"]);
        if (label.empty())
            label = "main";
        if (!bridge::is_valid_label(label))
            return session->respond_json(http::status::bad_request, json_text("invalid window label"));
        sessions.erase(session->id());
        events->open(session->take_stream(), request, std::move(label));
        return;
    }

    if (path.starts_with("/ipc/"))
        return invoke(session, request, path.substr(5));
    if (path.starts_with("/shell/action/")) {
        auto name = percent_decode_lossy(path.substr(14));
        auto id = next_call++;
        awaiting.emplace(id, session);
        host.invoke_action(name, [weak = weak_from_this(), id, name](bool found) {
            auto impl = weak.lock();
            if (!impl)
                return;
            net::post(impl->io, [weak, id, found, name] {
                if (auto impl = weak.lock())
                    impl->finish_call(id, found ? http::status::ok : http::status::not_found,
                                      found ? std::string("null") : json_text("Action " + name + " not found"));
            });
        });
        return;
    }

    if (request.method() != http::verb::get)
        return session->respond_json(http::status::method_not_allowed, json_text("method not allowed"));
    static constexpr AssetTable empty_table{};
    const auto& context = host.context();
    const auto& security = context.config.security;
    AssetPolicy policy{security.csp ? &*security.csp : nullptr, &security.csp_modification_exempt,
                       &security.headers};
    auto asset = resolve_asset(target, context.assets ? *context.assets : empty_table, policy, origin);
    Response response{static_cast<http::status>(asset.status), request.version()};
    for (const auto& [name, value] : asset.headers)
        response.insert(name, value);
    response.body() = std::move(asset.body);
    session->respond(std::move(response));
}

void BridgeServer::Impl::invoke(const std::shared_ptr<HttpSession>& session, Request& request, std::string_view name)
{
    auto command = percent_decode_lossy(name);

    std::string label(request["X-Quillmarrow-Window"]);
    if (label.empty())
        label = "main";
    if (!bridge::is_valid_label(label))
        return session->respond_json(http::status::bad_request, json_text("invalid window label"));

    auto content_type = std::string(request[http::field::content_type]);
    if (request.body().size() < bridge::LARGE_BODY_BYTES)
        return route(session, std::move(command), std::move(label),
                     bridge::read_payload(content_type, request.body()));
    // A large body is parsed on the parser thread; its call is routed back
    // here once it is read. The session stays open while it waits.
    net::post(parsers, [weak = weak_from_this(), session, command = std::move(command), label = std::move(label),
                        content_type = std::move(content_type), body = std::move(request.body())]() mutable {
        pthread_setname_np(pthread_self(), "qm-bridge-parse");
        auto payload = bridge::read_payload(content_type, body);
        std::string().swap(body);
        auto impl = weak.lock();
        if (!impl)
            return;
        net::post(impl->io, [weak, session = std::move(session), command = std::move(command), label = std::move(label),
                             payload = std::move(payload)]() mutable {
            if (auto impl = weak.lock(); impl && !impl->exiting)
                impl->route(session, std::move(command), std::move(label), std::move(payload));
        });
    });
}

void BridgeServer::Impl::route(const std::shared_ptr<HttpSession>& session, std::string command, std::string label,
                               Result<bridge::CallPayload, std::string> payload)
{
    if (!payload)
        return session->respond_json(http::status::bad_request, json_text(payload.error()));

    auto id = next_call++;
    awaiting.emplace(id, session);
    auto call = std::make_shared<PendingCall>(weak_from_this(), id, command);
    CommandInvocation invocation;
    invocation.command = command;
    invocation.payload = std::move(payload->payload);
    invocation.repeated_key = std::move(payload->repeated_key);
    invocation.window_label = label;
    invocation.responder =
        Responder([call](bool resolved, boost::json::value body) { call->deliver(resolved, body); },
                  [call](std::shared_ptr<const std::string> text) { call->deliver_text(std::move(text)); });
    // The answer slot stays alive in `not_found` too, so that its own answer
    // for a dropped call cannot come first.
    auto not_found = [call, command] { call->deliver_status(http::status::not_found, json_text(command_not_found_text(command))); };
    call.reset();

    Caller caller{ExecutionContext::Local, origin + "/", label, label};
    host.route_invocation(std::move(invocation), caller, std::move(not_found));
}

void BridgeServer::Impl::finish_call(std::uint64_t id, http::status status, std::string body)
{
    auto it = awaiting.find(id);
    if (it == awaiting.end())
        return;  // answered already, or the bridge is closing
    auto session = std::move(it->second);
    awaiting.erase(it);
    session->respond_json(status, std::move(body));
}

void BridgeServer::Impl::finish_shared_call(std::uint64_t id, std::shared_ptr<const std::string> body)
{
    auto it = awaiting.find(id);
    if (it == awaiting.end())
        return;
    auto session = std::move(it->second);
    awaiting.erase(it);
    session->respond_shared_json(http::status::ok, std::move(body));
}

void BridgeServer::Impl::broadcast(std::optional<std::string> label, std::string_view event,
                                   boost::json::value payload)
{
    boost::json::object message;
    message["event"] = event;
    message["payload"] = std::move(payload);
    auto text = std::make_shared<const std::string>(to_json_text(message));
    net::post(io, [weak = weak_from_this(), label = std::move(label), text] {
        if (auto impl = weak.lock(); impl && impl->events)
            impl->events->send(label, text);
    });
}

void BridgeServer::Impl::begin_exit(std::optional<int> code)
{
    if (exiting)
        return;
    if (!ready) {
        // Asked before the setup hook ran: the exit follows the start.
        net::post(io, [weak = weak_from_this(), code] {
            if (auto impl = weak.lock())
                impl->begin_exit(code);
        });
        return;
    }
    RunEvent requested;
    requested.kind = RunEventKind::ExitRequested;
    requested.exit_code = code;
    host.deliver_run_event(requested);
    if (requested.exit_prevented)
        return;
    exiting = true;
    exit_code = code.value_or(0);
    RunEvent exit;
    exit.kind = RunEventKind::Exit;
    host.deliver_run_event(exit);
    file.withdraw();
    // Answers posted before this point still go out before the loop stops.
    net::post(io, [weak = weak_from_this()] {
        if (auto impl = weak.lock())
            impl->stop_serving();
    });
}

void BridgeServer::Impl::stop_serving()
{
    exiting = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    if (signals)
        signals->cancel(ignored);
    if (events)
        events->close_all();
    auto open = sessions;
    for (const auto& [id, weak] : open)
        if (auto session = weak.lock())
            session->close();
    awaiting.clear();
    io.stop();
}

void BridgeServer::Impl::announce()
{
    std::ostream& out = options.announce ? *options.announce : std::cout;
    out << "Quillmarrow is running at " << origin << "/#token=" << token << '\n' << std::flush;
}

BridgeServer::BridgeServer(BridgeHost host, HeadlessOptions options)
    : impl_(std::make_shared<Impl>(std::move(host), std::move(options)))
{
}

BridgeServer::~BridgeServer()
{
    shutdown();
    stop();
    // No parser may hold the server while it goes.
    impl_->parsers.stop();
    impl_->parsers.join();
}

Result<void, StartError> BridgeServer::open()
{
    if (impl_->acceptor.is_open())
        return {};
    auto claimed = BridgeFile::claim(impl_->options.data_dir);
    if (!claimed)
        return tl::unexpected(StartError{StartError::Stage::Start, claimed.error()});
    impl_->file = std::move(*claimed);
    if (auto listening = impl_->listen(); !listening)
        return tl::unexpected(StartError{StartError::Stage::Start, listening.error()});
    return {};
}

Result<int, StartError> BridgeServer::run()
{
    TRY(open());
    net::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock())
            impl->start_serving();
    });
    impl_->io.run();
    if (impl_->start_error)
        return tl::unexpected(*impl_->start_error);
    return impl_->exit_code;
}

Result<void, StartError> BridgeServer::serve_in_background()
{
    TRY(open());
    // Written here, before the thread starts, so that the start reports a
    // bridge file that cannot be written.
    if (auto written = impl_->file.publish(impl_->port, impl_->token); !written)
        return tl::unexpected(StartError{StartError::Stage::Start, written.error()});
    impl_->published = true;
    impl_->thread = std::thread([impl = impl_] {
        pthread_setname_np(pthread_self(), "qm-bridge");
        net::post(impl->io, [weak = std::weak_ptr<Impl>(impl)] {
            if (auto impl = weak.lock())
                impl->start_serving();
        });
        impl->io.run();
    });
    return {};
}

void BridgeServer::shutdown()
{
    if (!impl_->thread.joinable())
        return;
    impl_->file.withdraw();
    net::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock())
            impl->stop_serving();
    });
    impl_->thread.join();
}

void BridgeServer::post(std::function<void()> work)
{
    net::post(impl_->io, std::move(work));
}

void BridgeServer::broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload)
{
    impl_->broadcast(std::move(label), event, std::move(payload));
}

void BridgeServer::request_exit(std::optional<int> code)
{
    net::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), code] {
        if (auto impl = weak.lock())
            impl->begin_exit(code);
    });
}

void BridgeServer::stop()
{
    impl_->io.stop();
}

}  // namespace qm::shell
