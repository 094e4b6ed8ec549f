#include "platform/shell/bridge_server.h"

#include "common/http_unread_body.h"
#include "common/json/json_text.h"
#include "common/named_thread.h"
#include "platform/resources/process_resources.h"
#include "platform/shell/assets.h"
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
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

namespace qm::shell {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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

// The fields a request is checked and routed by, found in one pass over its
// header: a field given twice counts by its first occurrence (a second Host
// is noted: such a request is refused).
struct HeaderFields {
    bridge::CallerHeaders caller;
    std::optional<std::string_view> window;
    std::optional<std::string_view> content_type;
};

HeaderFields header_fields(const Request& request)
{
    HeaderFields fields;
    fields.caller.target = std::string_view(request.target().data(), request.target().size());
    auto take = [](std::optional<std::string_view>& slot, const auto& field) {
        if (!slot)
            slot = std::string_view(field.value().data(), field.value().size());
    };
    for (const auto& field : request) {
        switch (field.name()) {
        case http::field::host:
            fields.caller.repeated_host = fields.caller.host.has_value();
            take(fields.caller.host, field);
            break;
        case http::field::origin: take(fields.caller.origin, field); break;
        case http::field::authorization: take(fields.caller.authorization, field); break;
        case http::field::content_type: take(fields.content_type, field); break;
        case http::field::unknown:
            if (beast::iequals(field.name_string(), "X-Quillmarrow-Window"))
                take(fields.window, field);
            break;
        default: break;
        }
    }
    return fields;
}

bridge::CallerHeaders caller_headers(const Request& request) { return header_fields(request).caller; }

// The bridge's event connections: WebSocket sessions at `/events`, each
// bound to a window label, that receive every event emitted to all windows
// or to theirs.
class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    // `closed` runs on the loop thread each time a session ends.
    explicit EventHub(std::function<void()> closed) : closed_(std::move(closed)) {}

    // Takes over the connection of an accepted upgrade request. The session
    // counts at once, so that no event emitted after the client has seen the
    // handshake's answer can miss it; events wait until the handshake is done.
    void open(beast::tcp_stream stream, const Request& request, std::string label);

    // Queues `text` for every session (or those of `label`).
    void send(const std::optional<std::string>& label, const std::shared_ptr<const std::string>& text);

    void close_all();
    std::size_t size() const { return sessions_.size(); }

    class Session;

private:
    friend class Session;
    void forget(const std::shared_ptr<Session>& session);

    std::function<void()> closed_;
    std::set<std::shared_ptr<Session>> sessions_;
};


class EventHub::Session : public std::enable_shared_from_this<EventHub::Session> {
public:
    Session(beast::tcp_stream stream, std::string label, std::weak_ptr<EventHub> hub)
        : ws_(std::move(stream)), label_(std::move(label)), hub_(std::move(hub))
    {
    }

    const std::string& label() const { return label_; }

    void accept(const Request& request)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The pages only listen; what they send is read and dropped.
        ws_.read_message_max(64 * 1024);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_)
                return self->close();
            self->open_ = true;
            if (!self->queue_.empty())
                self->write();
            self->read();
        });
    }

    void send(const std::shared_ptr<const std::string>& message)
    {
        if (closed_)
            return;
        if (queue_.size() >= bridge::MAX_QUEUED_EVENTS)
            return close();
        queue_.push_back(message);
        if (open_ && queue_.size() == 1)
            write();
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        queue_.clear();
        beast::get_lowest_layer(ws_).close();
        if (auto hub = hub_.lock())
            hub->forget(shared_from_this());
    }

private:
    void read()
    {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->close();
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void write()
    {
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec)
                                return self->close();
                            if (self->closed_)
                                return;
                            self->queue_.pop_front();
                            if (!self->queue_.empty())
                                self->write();
                        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::string label_;
    std::weak_ptr<EventHub> hub_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool open_ = false;
    bool closed_ = false;
};

void EventHub::open(beast::tcp_stream stream, const Request& request, std::string label)
{
    auto session = std::make_shared<Session>(std::move(stream), std::move(label), weak_from_this());
    sessions_.insert(session);
    session->accept(request);
}

void EventHub::send(const std::optional<std::string>& label, const std::shared_ptr<const std::string>& text)
{
    // Copied: a failing send removes its session from the set.
    auto sessions = sessions_;
    for (const auto& session : sessions)
        if (!label || session->label() == *label)
            session->send(text);
}

void EventHub::close_all()
{
    auto sessions = sessions_;
    for (const auto& session : sessions)
        session->close();
}

void EventHub::forget(const std::shared_ptr<Session>& session)
{
    if (sessions_.erase(session) && closed_)
        closed_();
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
        : socket_(std::move(socket)), timer_(socket_.get_executor()), impl_(std::move(impl)), id_(id)
    {
        // Reads and writes are tried at once and only wait when the socket
        // has nothing to give or no room.
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    std::uint64_t id() const { return id_; }
    // While the connection waits for a request's header (idle between
    // requests included): the stamp of when that wait began.
    std::optional<std::uint64_t> waiting_since() const { return waiting_since_; }

    // Waits for the next request. Never parses inline: a request that
    // already arrived is taken up by the loop, not inside the answer that
    // came before it.
    void read(std::uint64_t stamp)
    {
        parser_.emplace();
        parser_->header_limit(bridge::MAX_HEADER_BYTES);
        parser_->body_limit(bridge::MAX_REQUEST_BODY);
        reading_body_ = false;
        waiting_since_ = stamp;
        expire_after(bridge::HEADER_TIMEOUT);
        if (buffer_.size() > 0)
            return net::post(socket_.get_executor(), [self = shared_from_this()] { self->advance(); });
        wait_readable();
    }

    // Reads the announced body (after "100 Continue" when the client waits
    // for it), then hands the whole request to the bridge.
    void read_body()
    {
        if (parser_->is_done())
            return on_body({});
        if (expects_continue(field(parser_->get(), http::field::expect))) {
            expire_after(bridge::WRITE_TIMEOUT);
            net::async_write(socket_, net::buffer(HTTP_CONTINUE.data(), HTTP_CONTINUE.size()),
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
        if (close_after)
            keep_alive_ = false;
        settle_keep_alive();
        // The text moves to the heap only when the socket does not take it at once.
        std::string_view body(json);
        write_json_head(status, body.size());
        send(body, [&json] {
            auto owned = std::make_shared<std::string>(std::move(json));
            return Kept{owned, *owned};
        });
    }

    // A bridge answer whose JSON text is shared with other callers: the
    // text is written from where it is, not copied.
    void respond_shared_json(http::status status, std::shared_ptr<const std::string> json)
    {
        settle_keep_alive();
        std::string_view body(*json);
        write_json_head(status, body.size());
        send(body, [&json, body] { return Kept{std::move(json), body}; });
    }

    void respond(Response response)
    {
        settle_keep_alive();
        response.version(version_);
        response.keep_alive(keep_alive_);
        response.prepare_payload();
        write_status_line(response.result_int(), response.reason());
        for (const auto& field : response) {
            head_.append(field.name_string().data(), field.name_string().size());
            head_ += ": ";
            head_.append(field.value().data(), field.value().size());
            head_ += "\r\n";
        }
        head_ += "\r\n";
        auto owned = std::make_shared<Response>(std::move(response));
        std::string_view body(owned->body());
        send(body, [&owned, body] { return Kept{std::move(owned), body}; });
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        waiting_since_.reset();
        timer_.cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        if (auto impl = impl_.lock()) {
            impl->sessions.erase(id_);
            impl->connection_closed();
        }
    }

    // The connection leaves the HTTP sessions (it becomes an event session).
    beast::tcp_stream take_stream()
    {
        closed_ = true;
        timer_.cancel();
        beast::error_code ignored;
        socket_.non_blocking(false, ignored);
        return beast::tcp_stream(std::move(socket_));
    }

private:
    using Clock = std::chrono::steady_clock;

    // Deadlines cost no timer call per request: the timer stays armed for
    // the earliest deadline set since it last fired, and when it fires
    // before the deadline now in force it is armed again for the rest.
    void expire_after(Clock::duration limit) { set_deadline(Clock::now() + limit); }

    void set_deadline(std::optional<Clock::time_point> when)
    {
        deadline_ = when;
        if (!when || closed_ || (armed_until_ && *armed_until_ <= *when))
            return;
        armed_until_ = *when;
        timer_.expires_at(*when);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec == net::error::operation_aborted)
                return;
            self->armed_until_.reset();
            if (self->closed_ || !self->deadline_)
                return;
            if (Clock::now() >= *self->deadline_)
                return self->close();
            self->set_deadline(self->deadline_);
        });
    }

    void settle_keep_alive()
    {
        auto impl = impl_.lock();
        keep_alive_ = keep_alive_ && impl && !impl->exiting;
    }

    // An answer's head is written into `head_`, whose room stays with the
    // session from one answer to the next.
    void write_status_line(unsigned status, std::string_view reason)
    {
        head_.clear();
        head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        append_number(status);
        head_ += ' ';
        head_ += reason;
        head_ += "\r\n";
    }

    void write_json_head(http::status status, std::size_t length)
    {
        // The usual answers of a kept-alive HTTP/1.1 call start the same.
        static constexpr std::string_view RESOLVED =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
        static constexpr std::string_view REJECTED =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
        if (version_ == 11 && keep_alive_ && (status == http::status::ok || status == http::status::bad_request)) {
            head_.assign(status == http::status::ok ? RESOLVED : REJECTED);
        } else {
            write_status_line(static_cast<unsigned>(status), http::obsolete_reason(status));
            head_ += "Content-Type: application/json\r\nCache-Control: no-store\r\n";
            if (version_ == 10 && keep_alive_)
                head_ += "Connection: keep-alive\r\n";
            else if (version_ != 10 && !keep_alive_)
                head_ += "Connection: close\r\n";
            head_ += "Content-Length: ";
        }
        append_number(length);
        head_ += "\r\n\r\n";
    }

    void append_number(std::size_t number)
    {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        head_.append(digits, end);
    }

    // An answer's body kept for a write that waits: its owner and where the
    // body is in it.
    struct Kept {
        std::shared_ptr<const void> owner;
        std::string_view body;
    };

    // Writes the head in `head_` and `body`, as much as the socket takes at
    // once, the rest asynchronously, holding what `keep()` returns (asked
    // for only then); then the next request or the end of the connection.
    template <class Keep>
    void send(std::string_view body, Keep&& keep)
    {
        if (closed_)
            return;
        std::string_view head(head_);
        std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                                 net::buffer(body.data(), body.size())};
        beast::error_code ec;
        std::size_t sent = socket_.write_some(buffers, ec);
        if (ec && ec != net::error::would_block && ec != net::error::try_again)
            return close();
        if (ec)
            sent = 0;
        if (sent == head.size() + body.size())
            return sent_all();
        auto owned = std::make_shared<std::string>(head);
        Kept kept = keep();
        body = kept.body;
        std::array<net::const_buffer, 2> rest{};
        if (sent < owned->size())
            rest = {net::buffer(*owned) + sent, net::buffer(body.data(), body.size())};
        else
            rest = {net::const_buffer(), net::buffer(body.data(), body.size()) + (sent - owned->size())};
        expire_after(bridge::WRITE_TIMEOUT);
        net::async_write(socket_, rest,
                         [self = shared_from_this(), owned, keep = std::move(kept.owner)](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->close();
                             self->sent_all();
                         });
    }

    void sent_all()
    {
        if (!keep_alive_)
            return linger();
        auto impl = impl_.lock();
        if (!impl || impl->exiting)
            return close();
        read(impl->next_stamp++);
    }

    // Waits for the socket to have something and takes it in the same step:
    // a read waiting on the reactor needs no new registration, where a bare
    // wait for readability costs a system call on every request.
    void wait_readable()
    {
        socket_.async_read_some(buffer_.prepare(READ_BYTES),
                                [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                    if (ec || self->closed_)
                                        return self->close();
                                    self->buffer_.commit(bytes);
                                    self->advance();
                                });
    }

    // Parses what has arrived and reads what the socket holds, until the
    // header (or the body) is complete; waits only when nothing is there.
    // A body that keeps coming yields to the other connections every
    // READS_AT_ONCE reads.
    void advance()
    {
        for (int reads = 0; !closed_;) {
            if (buffer_.size() > 0) {
                beast::error_code ec;
                auto used = parser_->put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec && ec != http::error::need_more)
                    return reading_body_ ? on_body(ec) : on_header(ec);
                if (!reading_body_ && parser_->is_header_done())
                    return on_header({});
                if (reading_body_ && parser_->is_done())
                    return on_body({});
                if (!ec && used > 0)
                    continue;
            }
            if (++reads > READS_AT_ONCE)
                return net::post(socket_.get_executor(), [self = shared_from_this()] { self->advance(); });
            beast::error_code ec;
            auto n = socket_.read_some(buffer_.prepare(READ_BYTES), ec);
            if (ec == net::error::would_block || ec == net::error::try_again)
                return wait_readable();
            if (ec)
                return close();
            buffer_.commit(n);
        }
    }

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
        reading_body_ = true;
        expire_after(bridge::BODY_TIMEOUT);
        advance();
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
        set_deadline(std::nullopt);
        impl->handle(shared_from_this(), parser_->release());
    }

    // Sends nothing more, reads and drops what the client still sends for a
    // moment, then closes.
    void linger()
    {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        expire_after(HTTP_LINGER_TIME);
        drain_unread_body(socket_, shared_from_this(), scratch_, [self = shared_from_this()] { self->close(); });
    }

    // One read takes at most this much of what the socket holds.
    static constexpr std::size_t READ_BYTES = 64 * 1024;
    static constexpr int READS_AT_ONCE = 16;

    tcp::socket socket_;
    std::string head_;
    net::steady_timer timer_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> armed_until_;
    std::weak_ptr<BridgeServer::Impl> impl_;
    std::uint64_t id_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool reading_body_ = false;
    std::optional<std::uint64_t> waiting_since_;
    std::array<char, 16 * 1024> scratch_{};
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool closed_ = false;
};

// The answer slot of one bridge call. The responder owns it, so it dies
// with the last copy of the responder: a call whose handler dropped it
// unanswered still gets an answer instead of hanging its connection.
class PendingCall : public Responder::Slot {
public:
    PendingCall(std::weak_ptr<BridgeServer::Impl> impl, std::uint64_t id, std::string command)
        : impl_(std::move(impl)), id_(id), command_(std::move(command))
    {
    }

    ~PendingCall() override
    {
        if (!claimed())
            post(http::status::internal_server_error, json_text("Command " + command_ + " ended without an answer"));
    }

    // The responder lets only its first answer through, and marks the slot
    // answered before it calls these.
    void deliver(bool resolved, boost::json::value body) override
    {
        post(resolved ? http::status::ok : http::status::bad_request, to_json_text(body));
    }

    // No command of this name: answered 404, unless an answer came first.
    void not_found()
    {
        if (claim())
            post(http::status::not_found, json_text(command_not_found_text(command_)));
    }

    bool takes_text() const override { return true; }

    void deliver_text(std::shared_ptr<const std::string> text) override
    {
        auto impl = impl_.lock();
        if (!impl)
            return;
        if (impl->io.get_executor().running_in_this_thread())
            return impl->finish_shared_call(id_, std::move(text));
        net::post(impl->io, [weak = impl_, id = id_, text = std::move(text)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_shared_call(id, std::move(text));
        });
    }

private:
    // Answered on the loop thread (a synchronous command): written at once.
    void post(http::status status, std::string body)
    {
        auto impl = impl_.lock();
        if (!impl)
            return;
        if (impl->io.get_executor().running_in_this_thread())
            return impl->finish_call(id_, status, std::move(body));
        net::post(impl->io, [weak = impl_, id = id_, status, body = std::move(body)]() mutable {
            if (auto impl = weak.lock())
                impl->finish_call(id, status, std::move(body));
        });
    }

    std::weak_ptr<BridgeServer::Impl> impl_;
    std::uint64_t id_;
    std::string command_;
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
    page_url = origin + "/";
    main_caller = Caller{ExecutionContext::Local, page_url, "main", "main"};
    auto fresh = bridge::random_token();
    if (!fresh)
        return tl::unexpected(std::string("no random bytes for the bridge token"));
    token = std::move(*fresh);
    max_connections = options.max_connections.value_or(connection_limit(open_file_limit()));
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

    auto fields = header_fields(request);
    std::string label(fields.window.value_or(""));
    if (label.empty())
        label = "main";
    if (!bridge::is_valid_label(label))
        return session->respond_json(http::status::bad_request, json_text("invalid window label"));

    if (request.body().size() < bridge::LARGE_BODY_BYTES)
        return route(session, std::move(command), std::move(label),
                     bridge::read_payload(fields.content_type.value_or(""), request.body()));
    auto content_type = std::string(fields.content_type.value_or(""));
    // A large body is parsed on the parser thread; its call is routed back
    // here once it is read. The session stays open while it waits.
    net::post(parsers, [weak = weak_from_this(), session, command = std::move(command), label = std::move(label),
                        content_type = std::move(content_type), body = std::move(request.body()),
                        held = options.large_body_parse_hook]() mutable {
        name_this_thread("qm-bridge-parse");
        if (held)
            held();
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
    invocation.command = std::move(command);
    // Constructed in place, which keeps the storage of a large body's tree
    // (assigning would copy the tree).
    if (auto* json = std::get_if<boost::json::value>(&payload->payload))
        invocation.payload.emplace<boost::json::value>(std::move(*json));
    else
        invocation.payload = std::move(payload->payload);
    invocation.repeated_key = std::move(payload->repeated_key);
    invocation.payload_bytes = payload->body_bytes;
    invocation.responder = Responder(call);
    // The answer slot stays alive in `not_found` too, so that its own answer
    // for a dropped call cannot come first.
    auto not_found = [call] { call->not_found(); };
    call.reset();

    invocation.window_label = label;
    if (label == main_caller.window_label)
        return host.route_invocation(std::move(invocation), main_caller, std::move(not_found));
    Caller caller{ExecutionContext::Local, page_url, label, std::move(label)};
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
    if (auto& claimed = impl_->options.instance) {
        impl_->file = std::move(*claimed);
        claimed.reset();
    } else {
        auto claim = BridgeFile::claim(impl_->options.data_dir);
        if (!claim)
            return tl::unexpected(StartError{StartError::Stage::Start, claim.error().message});
        impl_->file = std::move(*claim);
    }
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
        name_this_thread("qm-bridge");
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
