/*
 * Serves HTTP on loopback with one I/O thread that owns the sockets, while other threads take
 * requests from a queue and answer them. A connection reads a head, puts a request in the inbox
 * and then stays idle until the holder of that request asks for the body or answers; both are
 * posted back to the I/O thread. After the answer it reads the next head, or drains and closes.
 * Two locks split the shared state: one guards the inbox and its wake flag, the other the table of
 * live connections. Shutdown closes the sockets on the I/O thread and then joins it.
 */
#include "browser/broker_http_server.h"

#include "common/ascii.h"
#include "common/close_on_exec_acceptor.h"
#include "common/http_unread_body.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "common/text_pieces.h"
#include "platform/resources/process_resources.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace qm {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Limits of the connections themselves (the deadlines are the server's
// `BrokerHttpLimits`); the routes set their own.
constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
// The read buffer never grows past this, so a refused request never has
// more of its body in memory than what arrived with its header.
constexpr std::size_t READ_BUFFER_BYTES = 16 * 1024;
// Bounds the sending of a whole answer, a streamed file included, and not each piece of it.
constexpr auto WRITE_TIMEOUT = 60s;
// How often a worker blocked on a body looks at the stop flag, and so about how long a stop can go
// unnoticed there.
constexpr auto STOP_POLL = 50ms;

class Connection;

}  // namespace

struct BrokerHttpServer::Impl : std::enable_shared_from_this<BrokerHttpServer::Impl> {
    // Only one thread runs this context, so its handlers never overlap and a connection's fields
    // need no lock.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    // Set by whichever thread begins the stop; read by workers waiting for a body and by the I/O
    // thread when it decides whether to keep a connection.
    std::atomic<bool> stopping{false};
    BrokerHttpLimits limits;
    std::size_t max_connections = 0;
    // I/O thread only: orders the connections' waits for a head.
    std::uint64_t next_stamp = 1;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::shared_ptr<PendingHttpRequest::Impl>> inbox;
    // Stays set until a receive returns, so a wake that falls between two receives still ends the
    // next one. Guarded by `mutex`, like the inbox.
    bool woken = false;

    // Lets the teardown run once, although both a caller and the destructor may ask for it.
    std::atomic<bool> closed{false};

    // The last holder of a connection may be a worker thread.
    std::mutex live_mutex;
    // Numbers are not reused, so a late erase by an old connection cannot remove a newer one's
    // entry.
    std::uint64_t next_connection = 1;
    // Weak, so the table does not keep connections alive; their pending handlers and undelivered
    // or unanswered requests do.
    std::map<std::uint64_t, std::weak_ptr<Connection>> live;

    void accept();
    // With the live lock held: takes out the connection that has waited
    // longest for a head, if one waits; the caller closes it.
    std::shared_ptr<Connection> take_longest_waiting();
    void deliver(std::shared_ptr<PendingHttpRequest::Impl> request);
};

// Holds the connection strongly, so that the socket outlives the wait for an answer, but the
// server weakly, so that a forgotten request does not keep the server alive.
struct PendingHttpRequest::Impl {
    std::shared_ptr<Connection> connection;
    std::weak_ptr<BrokerHttpServer::Impl> server;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool answered = false;
};

namespace {

// One client socket and its cycle of requests. Apart from construction and destruction, its
// methods belong on the I/O thread; other threads reach them by posting.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::weak_ptr<BrokerHttpServer::Impl> server, std::uint64_t id)
        : stream_(std::move(socket)), body_timer_(stream_.get_executor()), server_(std::move(server)), id_(id)
    {
    }

    // I/O thread only. While the connection waits for a request's head (idle
    // between requests included): the stamp of when that wait began.
    std::optional<std::uint64_t> waiting_since() const { return waiting_since_; }

    // May run on any thread that drops the last reference, so no thread may drop one while it
    // holds the live lock. The entry may already be gone when the connection was evicted, and the
    // erase then does nothing.
    ~Connection()
    {
        if (auto server = server_.lock()) {
            std::lock_guard lock(server->live_mutex);
            server->live.erase(id_);
        }
    }

    // Closing also cancels the pending operations; their handlers run with an error and release
    // their references. Errors are ignored because the peer may have gone already, and a second
    // close does no harm.
    void close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    // The deadline covers the whole head, however it trickles in.
    void read_header()
    {
        auto server = server_.lock();
        if (!server)
            return close();
        // A parser handles a single message, so each request gets a new one. The buffer is kept,
        // since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(MAX_HEADER_BYTES);
        // With the parser's default limit, a large Content-Length would fail the read of the head
        // and leave no request to answer. The real limit is set in read_body.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // A counter instead of a clock: the smaller stamp has waited longer, and no two are equal.
        waiting_since_ = server->next_stamp++;
        stream_.expires_after(server->limits.head_deadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    // Cleared before anything else, so a connection busy with a
                                    // request is no longer a candidate for eviction.
                                    self->waiting_since_.reset();
                                    // The parser is not done here, so write() will not keep the
                                    // connection and drains it after the answer.
                                    if (ec == http::error::header_limit)
                                        return self->respond(431, broker_json_headers(),
                                                             R"({"error":"request header fields too large"})");
                                    // A time-out, a hang-up or a malformed head ends the
                                    // connection without an answer.
                                    if (ec)
                                        return self->close();
                                    self->header_arrived();
                                });
    }

    // On the I/O thread: reads the body for a worker that waits on `done`.
    void read_body(std::size_t limit, std::shared_ptr<std::promise<Result<std::string, BodyReadError>>> done)
    {
        // Nothing is left to read, as when the request announced no body, so the promise is met
        // without touching the socket.
        if (parser_->is_done())
            return done->set_value(std::move(parser_->get().body()));
        // Refused before "100 Continue" is sent, so the client need not send the body at all. With
        // a limit of 1000, a length of 1001 is refused and 1000 goes on. A chunked body has no
        // length and is stopped by the parser's limit while it is read.
        if (auto length = parser_->content_length(); length && *length > limit)
            return done->set_value(tl::unexpected(BodyReadError::too_large));
        parser_->body_limit(limit);
        auto expect = parser_->get().find(http::field::expect);
        if (expect != parser_->get().end() &&
            expects_continue(std::string_view(expect->value().data(), expect->value().size()))) {
            // The deadline of the head is still set on the stream and could cut this write short,
            // so a new one replaces it.
            stream_.expires_after(WRITE_TIMEOUT);
            net::async_write(stream_, net::buffer(HTTP_CONTINUE.data(), HTTP_CONTINUE.size()),
                             [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                                 if (ec)
                                     return done->set_value(tl::unexpected(BodyReadError::failed));
                                 self->read_rest(done);
                             });
            return;
        }
        read_rest(done);
    }

    void respond(int status, const HttpHeaders& headers, std::string body)
    {
        // The response is shared because it must live until the asynchronous write ends. Setting a
        // header replaces an earlier one, so of two pairs with the same name the last one wins.
        auto response = std::make_shared<http::response<http::string_body>>(http::int_to_status(status), version_);
        for (const auto& [name, value] : headers)
            response->set(name, value);
        response->body() = std::move(body);
        write(std::move(response));
    }

    void respond_file(int status, const HttpHeaders& headers, UniqueFd file, std::uint64_t size)
    {
        auto response = std::make_shared<http::response<http::file_body>>(http::int_to_status(status), version_);
        for (const auto& [name, value] : headers)
            response->set(name, value);
        beast::file_posix opened;
        // Ownership of the descriptor passes to the file object, which closes it.
        opened.native_handle(file.release());
        beast::error_code ec;
        response->body().reset(std::move(opened), ec);
        // The caller's size must match the file as it is now. If the file grew or shrank in
        // between, nothing has been sent yet, so an empty 500 can still take the answer's place.
        if (ec || response->body().size() != size)
            return respond(500, {}, {});
        write(std::move(response));
    }

private:
    void header_arrived()
    {
        auto server = server_.lock();
        if (!server)
            return close();
        version_ = parser_->get().version();
        keep_alive_ = parser_->get().keep_alive();
        auto request = std::make_shared<PendingHttpRequest::Impl>();
        request->connection = shared_from_this();
        request->server = server_;
        // The head is copied into strings because the worker reads it on its own thread, while the
        // parser stays with the I/O thread. Repeated headers are kept in the order they came.
        const auto& header = parser_->get();
        request->method = std::string(header.method_string());
        request->target = std::string(header.target());
        for (const auto& field : header)
            request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // No read is started after this; the request keeps the connection alive until it is
        // answered or dropped.
        server->deliver(std::move(request));
    }

    // A body that is late fails its read but keeps the connection, so that
    // the request is still answered; only the answer's end closes it.
    void read_rest(std::shared_ptr<std::promise<Result<std::string, BodyReadError>>> done)
    {
        auto server = server_.lock();
        if (!server)
            return done->set_value(tl::unexpected(BodyReadError::failed));
        // A deadline on the stream would close the socket when it passes, and no answer could
        // follow. The separate timer only cancels the pending read.
        stream_.expires_never();
        body_timer_.expires_after(server->limits.body_deadline);
        body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            beast::error_code ignored;
            // The cancelled read completes with an error, which its handler reports as `failed`.
            self->stream_.socket().cancel(ignored);
        });
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                             self->body_timer_.cancel();
                             if (ec == http::error::body_limit)
                                 return done->set_value(tl::unexpected(BodyReadError::too_large));
                             if (ec)
                                 return done->set_value(tl::unexpected(BodyReadError::failed));
                             done->set_value(std::move(self->parser_->get().body()));
                         });
    }

    template <class Message>
    void write(std::shared_ptr<Message> response)
    {
        auto server = server_.lock();
        // Unread body bytes would be taken for the next request's head, so such a connection
        // cannot be reused, whatever the client asked for.
        bool body_unread = !parser_->is_done();
        bool keep = keep_alive_ && !body_unread && server && !server->stopping;
        response->keep_alive(keep);
        // Sets the length header from the body, so the client can tell where the answer ends on a
        // connection that stays open.
        response->prepare_payload();
        stream_.expires_after(WRITE_TIMEOUT);
        // The handler holds the response, which the write refers to until it completes.
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response, keep, body_unread](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return self->close();
                              if (keep)
                                  return self->read_header();
                              if (body_unread)
                                  return self->linger();
                              self->close();
                          });
    }

    // Closing a socket with unread input can make TCP send a reset, and the client may then lose
    // the answer. So only the sending side is shut first, and input is read and thrown away for a
    // limited time before the close.
    void linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(HTTP_LINGER_TIME);
        drain_unread_body(stream_, shared_from_this(), scratch_, [self = shared_from_this()] { self->close(); });
    }

    beast::tcp_stream stream_;
    net::steady_timer body_timer_;
    std::optional<std::uint64_t> waiting_since_;
    beast::flat_buffer buffer_{READ_BUFFER_BYTES};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::weak_ptr<BrokerHttpServer::Impl> server_;
    std::uint64_t id_;
    // HTTP/1.1 in the library's notation, used for an answer sent before any head was parsed, such
    // as a 431 to a first request.
    unsigned version_ = 11;
    bool keep_alive_ = false;
    std::array<char, 4096> scratch_{};
};

// Runs `work` on the I/O thread of the request's server, if it still runs.
template <class Work>
void on_io_thread(const PendingHttpRequest::Impl& request, Work work)
{
    auto server = request.server.lock();
    if (!server)
        return;
    // The posted work holds its own reference to the connection, because the request may be
    // destroyed before the work runs.
    net::post(server->io, [connection = request.connection, work = std::move(work)]() mutable { work(*connection); });
}

}  // namespace

const HttpHeaders& broker_json_headers()
{
    static const HttpHeaders HEADERS = {{"Content-Type", "application/json; charset=utf-8"},
                                        {"Cache-Control", "no-store"},
                                        {"X-Content-Type-Options", "nosniff"}};
    return HEADERS;
}

// Accepts one socket and then calls itself again from the handler, so one accept is pending at a
// time. The chain ends when the acceptor is closed.
void BrokerHttpServer::Impl::accept()
{
    async_accept_close_on_exec(acceptor, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !self->acceptor.is_open())
            return;
        if (!ec) {
            std::unique_lock lock(self->live_mutex);
            std::shared_ptr<Connection> made_room;
            // The limit is tested twice: first to make room, then to see whether that worked. With
            // a limit of 2 and one of two connections waiting for a head, that one is taken out,
            // the count drops to 1 and the newcomer is stored. If both are busy, the count stays 2
            // and the newcomer is closed.
            if (self->live.size() >= self->max_connections)
                made_room = self->take_longest_waiting();
            if (self->live.size() >= self->max_connections) {
                // Every connection is busy with a request.
                lock.unlock();
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                // Answers go out at once, not held back for more bytes.
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                auto id = self->next_connection++;
                auto connection = std::make_shared<Connection>(std::move(socket), self, id);
                self->live[id] = connection;
                // Released before `made_room` can be dropped, since a connection's destructor
                // takes this same lock.
                lock.unlock();
                if (made_room)
                    made_room->close();
                connection->read_header();
            }
        }
        self->accept();
    });
}

// Compares the stamps of the connections that wait for a head and skips the busy ones. With stamps
// 5 and 3 waiting, the one with 3 began earlier and is returned; with none waiting, the result is
// null.
std::shared_ptr<Connection> BrokerHttpServer::Impl::take_longest_waiting()
{
    std::shared_ptr<Connection> longest;
    auto longest_entry = live.end();
    for (auto entry = live.begin(); entry != live.end(); ++entry) {
        auto connection = entry->second.lock();
        if (!connection || !connection->waiting_since())
            continue;
        if (!longest || *connection->waiting_since() < *longest->waiting_since()) {
            longest = std::move(connection);
            longest_entry = entry;
        }
    }
    // The entry goes now and not with the object, which lives on until its cancelled read has run,
    // so that the caller's count is right at once.
    if (longest)
        live.erase(longest_entry);
    return longest;
}

void BrokerHttpServer::Impl::deliver(std::shared_ptr<PendingHttpRequest::Impl> request)
{
    {
        std::lock_guard lock(mutex);
        inbox.push_back(std::move(request));
    }
    arrived.notify_one();
}

PendingHttpRequest::PendingHttpRequest(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PendingHttpRequest::~PendingHttpRequest()
{
    if (impl_ && !impl_->answered)
        respond(500, {}, {});
}

std::string_view PendingHttpRequest::method() const { return impl_->method; }
std::string_view PendingHttpRequest::target() const { return impl_->target; }

// The view points into the request's own copy of the headers and is valid only while the request
// lives.
std::optional<std::string_view> PendingHttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : impl_->headers)
        if (equal_ignoring_ascii_case(key, name))
            return std::string_view(value);
    return std::nullopt;
}

// Posts the read to the I/O thread and waits for its promise. It must not be called on that
// thread, which would then wait for itself.
Result<std::string, BodyReadError> PendingHttpRequest::read_body(std::size_t limit)
{
    auto server = impl_->server.lock();
    if (!server)
        return tl::unexpected(BodyReadError::failed);
    // Shared, so the I/O thread can still fulfil the promise after this worker has given up
    // because of a stop.
    auto done = std::make_shared<std::promise<Result<std::string, BodyReadError>>>();
    auto future = done->get_future();
    net::post(server->io, [connection = impl_->connection, limit, done] { connection->read_body(limit, done); });
    // The server's stop ends the wait: a body still trickling in never holds
    // a worker past the broker's end.
    while (future.wait_for(STOP_POLL) != std::future_status::ready)
        if (server->stopping)
            return tl::unexpected(BodyReadError::failed);
    return future.get();
}

void PendingHttpRequest::respond(int status, const HttpHeaders& headers, std::string body)
{
    // Marks the answer as handed over, not as sent; from here on the destructor adds no 500.
    impl_->answered = true;
    on_io_thread(*impl_, [status, headers, body = std::move(body)](Connection& connection) mutable {
        connection.respond(status, headers, std::move(body));
    });
}

void PendingHttpRequest::respond_file(int status, const HttpHeaders& headers, UniqueFd file, std::uint64_t size)
{
    impl_->answered = true;
    // Through the shared pointer the lambda can move the descriptor out although its own captures
    // are const.
    auto shared = std::make_shared<UniqueFd>(std::move(file));
    on_io_thread(*impl_, [status, headers, shared, size](Connection& connection) {
        connection.respond_file(status, headers, std::move(*shared), size);
    });
}

BrokerHttpServer::BrokerHttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shutdown joins the I/O thread; destroying a thread object that is still joinable would end the
// process.
BrokerHttpServer::~BrokerHttpServer() { shutdown(); }

Result<std::unique_ptr<BrokerHttpServer>, std::string> BrokerHttpServer::listen_on_loopback(BrokerHttpLimits limits)
{
    auto impl = std::make_shared<Impl>();
    impl->limits = limits;
    impl->max_connections = limits.max_connections.value_or(connection_limit(open_file_limit()));
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    ec = listen_close_on_exec(impl->acceptor, endpoint);
    if (ec)
        return tl::unexpected(ec.message());
    // Port 0 let the system choose, so the actual port has to be read back from the socket.
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec || !local.address().is_v4())
        return tl::unexpected(std::string("the listening address is not an IP address"));
    impl->port = local.port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    impl->accept();
    try {
        // The thread borrows the object without owning it; shutdown joins the thread before the
        // server lets go of it.
        impl->thread = std::thread([impl = impl.get()] {
            name_this_thread("qm-broker-io");
            impl->io.run();
        });
    } catch (const std::system_error& error) {
        return tl::unexpected(std::string(error.what()));
    }
    return std::unique_ptr<BrokerHttpServer>(new BrokerHttpServer(std::move(impl)));
}

std::uint16_t BrokerHttpServer::port() const { return impl_->port; }

std::unique_ptr<PendingHttpRequest> BrokerHttpServer::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(impl_->mutex);
    // The condition is tested under the lock, before sleeping as well, so a request or wake that
    // came earlier returns at once.
    impl_->arrived.wait_for(lock, timeout, [this] { return !impl_->inbox.empty() || impl_->woken; });
    impl_->woken = false;
    // The wait ran out or was woken with nothing queued. Otherwise the oldest request is handed
    // out, even if a wake came too.
    if (impl_->inbox.empty())
        return nullptr;
    auto request = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return std::make_unique<PendingHttpRequest>(std::move(request));
}

void BrokerHttpServer::wake()
{
    {
        // Set under the lock, so a receiver that has just tested the condition and is about to
        // sleep cannot miss it.
        std::lock_guard lock(impl_->mutex);
        impl_->woken = true;
    }
    impl_->arrived.notify_all();
}

void BrokerHttpServer::begin_stop()
{
    // The flag goes first, so a worker roused by the wake already finds the stop in force.
    impl_->stopping = true;
    wake();
}

// Must not be called on the I/O thread, which it joins.
void BrokerHttpServer::shutdown()
{
    begin_stop();
    // A second call returns here at once, without waiting for a first one that is still joining.
    if (impl_->closed.exchange(true))
        return;
    // Sockets may not be used from two threads at once, so they are closed on the thread that uses
    // them.
    net::post(impl_->io, [impl = impl_] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(impl->live_mutex);
            for (auto& [id, weak] : impl->live)
                if (auto connection = weak.lock())
                    open.push_back(std::move(connection));
        }
        // Closed after the live lock is released, because dropping a last reference takes that
        // lock. Once the acceptor and connections are closed, the context runs out of work, run()
        // returns and the join can finish.
        for (auto& connection : open)
            connection->close();
    });
    if (impl_->thread.joinable())
        impl_->thread.join();
    // Requests that never reached a receiver are dropped unanswered; their
    // connections are already closed.
    std::lock_guard lock(impl_->mutex);
    // These are the inner records and not PendingHttpRequest objects, so clearing them posts no
    // 500.
    impl_->inbox.clear();
}

}  // namespace qm
