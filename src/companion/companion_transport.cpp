#include "companion/companion_transport.h"

#include "common/ascii.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/pipe_write.h"
#include "common/text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

namespace qm::companion {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

class CompanionConnection {
public:
    CompanionConnection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    ~CompanionConnection();
    SSL* ssl() const { return ssl_; }

private:
    SSL* ssl_;
    int fd_;
};

namespace {

constexpr std::size_t READ_CHUNK = 4'096;
// The longest the reader waits on its sockets before it looks at the stop
// flag and the deadlines again; also its pause after a failed accept.
constexpr auto IDLE_PAUSE = 20ms;
// Connections taken from the listener in one pass, so that a flood of them
// does not hold back the reads of those already open.
constexpr int ACCEPTS_AT_ONCE = 64;
// A handed-over request's reply is written by blocking writes that these
// bound (the router retries them until its own deadline).
constexpr auto RECEIVE_TIMEOUT = 100ms;
constexpr auto SEND_TIMEOUT = 250ms;
constexpr auto DISPATCHER_WAIT = 250ms;
constexpr auto BIND_RETRY_PAUSE = 25ms;
// The transport's own replies go out in one short write; a client that
// does not take them in this time is not waited for.
constexpr auto ERROR_REPLY_BUDGET = 500ms;
constexpr std::string_view GENERIC_MESSAGE = "Incomplete or unsupported HTTP request. Send JSON with Content-Length.";
constexpr std::string_view TOO_LARGE_MESSAGE = "Companion request exceeds 128 KiB.";

bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

bool is_target_byte(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x21 && byte <= 0x7E) || byte >= 0x80;
}

bool is_value_byte(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// The next line of `text` from `pos` without its CR LF or LF; none when no
// line feed ends it or a carriage return stands anywhere but before it.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos)
{
    auto end = text.find('\n', pos);
    if (end == text.npos)
        return std::nullopt;
    auto line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find('\r') != line.npos)
        return std::nullopt;
    return line;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value)
{
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return number;
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// An SSL call that failed only for now: a time-out, a would-block or an
// interruption; it is tried again.
bool is_retryable(SSL* ssl, int result)
{
    int error = SSL_get_error(ssl, result);
    int saved = errno;
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return true;
    return error == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR);
}

// What an SSL call on a non-blocking socket asks for next.
enum class TlsWait { done, read, write, retry, failed };

TlsWait tls_wait(SSL* ssl, int result)
{
    if (result == 1)
        return TlsWait::done;
    int error = SSL_get_error(ssl, result);
    int saved = errno;
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ)
        return TlsWait::read;
    if (error == SSL_ERROR_WANT_WRITE)
        return TlsWait::write;
    if (error == SSL_ERROR_SYSCALL && saved == EINTR)
        return TlsWait::retry;
    if (error == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK))
        return TlsWait::read;
    return TlsWait::failed;
}

// The bytes of one request as they arrive: the request once it is whole,
// or the status that refuses it.
class RequestBuffer {
public:
    void append(const char* bytes, std::size_t size) { buffer_.append(bytes, size); }
    bool head_read() const { return head_.has_value(); }

    // None while more bytes are needed.
    std::optional<Result<CompanionRequest, int>> take()
    {
        if (!head_) {
            if (buffer_.size() <= 3)
                return std::nullopt;
            auto end = buffer_.find("\r\n\r\n");
            if (end == buffer_.npos) {
                if (buffer_.size() >= MAX_HEAD_BYTES)
                    return unexpected(431);
                return std::nullopt;
            }
            head_size_ = end + 4;
            if (head_size_ > MAX_HEAD_BYTES)
                return unexpected(431);
            auto head = parse_request_head(std::string_view(buffer_).substr(0, head_size_));
            if (!head)
                return unexpected(head.error());
            if (auto refused = refuse_before_body(*head))
                return unexpected(*refused);
            needed_ = head_size_ + static_cast<std::size_t>(head->content_length.value_or(0));
            head_ = std::move(*head);
        }
        if (buffer_.size() < needed_)
            return std::nullopt;
        CompanionRequest request;
        request.method = std::move(head_->method);
        request.path = std::move(head_->path);
        request.headers = std::move(head_->headers);
        request.body = buffer_.substr(head_size_, needed_ - head_size_);
        return request;
    }

private:
    std::string buffer_;
    std::optional<RequestHead> head_;
    std::size_t head_size_ = 0;
    std::size_t needed_ = 0;
};

// One accepted connection while its request is read, or while the
// transport's own refusal goes out.
struct Incoming {
    ConnectionHandle connection;
    int fd = -1;
    // Acceptance order: the lowest stamp has waited longest.
    std::uint64_t stamp = 0;
    steady_clock::time_point deadline;
    RequestBuffer request;
    short events = POLLIN;
    std::string reply;
    std::size_t reply_sent = 0;
    bool finished = false;

    bool waiting_for_head() const { return reply.empty() && !request.head_read(); }
};

// Reads the requests of every open connection at once on one thread, so that
// clients that connect and send nothing (or trickle) hold only their own
// connections: the budget runs from the connection's acceptance through the
// TLS handshake to the request's last byte, and when every place is taken
// the connection that has waited longest for its head makes room.
class CompanionReader {
public:
    CompanionReader(int listener, SSL_CTX* tls, const RequestChannel::Producer& requests,
                    const std::shared_ptr<std::atomic<bool>>& stop, std::size_t max_connections,
                    const RequestScreen& screen)
        : listener_(listener), tls_(tls), requests_(requests), stop_(stop), max_connections_(max_connections),
          screen_(screen)
    {
    }

    void run()
    {
        block_sigpipe_on_this_thread();
        std::vector<pollfd> ready;
        while (!stop_->load()) {
            auto now = steady_clock::now();
            for (auto& connection : open_)
                expire(*connection, now);
            drop_finished();
            bool listening = now >= accepts_resume_ && (open_.size() < max_connections_ || has_waiting());
            ready.clear();
            // poll() passes over a negative descriptor.
            ready.push_back(pollfd{listening ? listener_ : -1, POLLIN, 0});
            for (const auto& connection : open_)
                ready.push_back(pollfd{connection->fd, connection->events, 0});
            int count = ::poll(ready.data(), ready.size(), static_cast<int>(IDLE_PAUSE.count()));
            if (count < 0 && errno != EINTR) {
                log::error("companion server", std::string("waiting for connections failed: ") + std::strerror(errno));
                return;
            }
            if (count <= 0)
                continue;
            // Accepting may make room and so change the list: the connections
            // are served first, by the indices that poll() saw.
            for (std::size_t i = 1; i < ready.size(); ++i)
                if (ready[i].revents != 0)
                    advance(*open_[i - 1]);
            drop_finished();
            if ((ready[0].revents & POLLIN) != 0 && !accept_some())
                return;
        }
        // Requests still being read are answered 408 in one try; nothing is
        // waited for.
        for (auto& connection : open_)
            if (connection->reply.empty() && !connection->finished && refuse(*connection, 408))
                advance(*connection);
    }

private:
    bool has_waiting() const
    {
        return std::any_of(open_.begin(), open_.end(), [](const auto& c) { return c->waiting_for_head(); });
    }

    void drop_finished()
    {
        std::erase_if(open_, [](const auto& connection) { return connection->finished; });
    }

    void expire(Incoming& connection, steady_clock::time_point now)
    {
        if (connection.finished)
            return;
        if (!connection.reply.empty()) {
            if (now >= connection.deadline)
                connection.finished = true;
        } else if (now >= connection.deadline && refuse(connection, 408)) {
            advance(connection);
        }
    }

    // Starts the transport's error reply; false (the connection is then
    // finished) when nothing can be said before the handshake has ended.
    bool refuse(Incoming& connection, int status)
    {
        if (!SSL_is_init_finished(connection.connection->ssl())) {
            connection.finished = true;
            return false;
        }
        answer(connection, transport_error_reply(status));
        return true;
    }

    // The connection is written `reply` without blocking, within the same
    // short budget as the transport's own refusals.
    static void answer(Incoming& connection, std::string reply)
    {
        connection.reply = std::move(reply);
        connection.reply_sent = 0;
        connection.deadline = steady_clock::now() + ERROR_REPLY_BUDGET;
    }

    // Takes what the connection has for us, or writes what is owed to it,
    // until its socket would block.
    void advance(Incoming& connection)
    {
        SSL* ssl = connection.connection->ssl();
        char chunk[READ_CHUNK];
        while (!connection.finished) {
            int result = 0;
            std::size_t moved = 0;
            if (!connection.reply.empty())
                result = SSL_write_ex(ssl, connection.reply.data() + connection.reply_sent,
                                      connection.reply.size() - connection.reply_sent, &moved);
            else
                result = SSL_read_ex(ssl, chunk, sizeof chunk, &moved);
            switch (tls_wait(ssl, result)) {
            case TlsWait::done: break;
            case TlsWait::read: connection.events = POLLIN; return;
            case TlsWait::write: connection.events = POLLOUT; return;
            case TlsWait::retry: continue;
            case TlsWait::failed:
                // End of stream, a TLS failure or a read error: a request
                // cut short is refused; a refusal that cannot go out is
                // given up.
                if (connection.reply.empty() && refuse(connection, 400))
                    continue;
                connection.finished = true;
                return;
            }
            if (!connection.reply.empty()) {
                connection.reply_sent += moved;
                if (connection.reply_sent == connection.reply.size())
                    connection.finished = true;
                continue;
            }
            connection.request.append(chunk, moved);
            auto taken = connection.request.take();
            if (!taken)
                continue;
            if (!*taken) {
                if (!refuse(connection, taken->error()))
                    return;
                continue;
            }
            if (auto reply = screen_ ? screen_(**taken) : std::nullopt) {
                answer(connection, std::move(*reply));
                continue;
            }
            hand_over(connection, std::move(**taken));
            return;
        }
    }

    void hand_over(Incoming& connection, CompanionRequest request)
    {
        connection.finished = true;
        // The dispatcher writes the reply with blocking writes.
        int flags = ::fcntl(connection.fd, F_GETFL);
        if (flags >= 0)
            (void)::fcntl(connection.fd, F_SETFL, flags & ~O_NONBLOCK);
        set_timeout(connection.fd, SO_RCVTIMEO, RECEIVE_TIMEOUT);
        set_timeout(connection.fd, SO_SNDTIMEO, SEND_TIMEOUT);
        request.connection = std::move(connection.connection);
        request.stop_flag = stop_;
        // A full queue, or a dispatcher that is gone: the connection is closed
        // without a reply.
        (void)requests_.try_send(std::move(request));
    }

    // Closes the connection that has waited longest for its head; false
    // when every connection is past its head.
    bool make_room()
    {
        Incoming* longest = nullptr;
        for (auto& connection : open_)
            if (connection->waiting_for_head() && (!longest || connection->stamp < longest->stamp))
                longest = connection.get();
        if (!longest)
            return false;
        longest->finished = true;
        drop_finished();
        return true;
    }

    // False when accepting failed for good.
    bool accept_some()
    {
        for (int n = 0; n < ACCEPTS_AT_ONCE; ++n) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK)
                    return true;
                // A client that gave up before it was accepted, or a moment
                // without free descriptors, must not end the server.
                if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EMFILE || error == ENFILE ||
                    error == ENOBUFS || error == ENOMEM || error == EPERM) {
                    accepts_resume_ = steady_clock::now() + IDLE_PAUSE;
                    return true;
                }
                log::error("companion server", std::string("accepting failed: ") + std::strerror(error));
                return false;
            }
            // Room is made only for someone who knocked, so that no waiting
            // connection is closed for nothing.
            if (open_.size() >= max_connections_ && !make_room()) {
                // Every connection is past its head: the caller is turned away.
                ::close(fd);
                return true;
            }
            start(fd);
        }
        return true;
    }

    void start(int fd)
    {
        SSL* ssl = SSL_new(tls_);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            ERR_clear_error();
            if (ssl)
                SSL_free(ssl);
            ::close(fd);
            return;
        }
        SSL_set_accept_state(ssl);
        auto connection = std::make_unique<Incoming>();
        connection->connection = ConnectionHandle(new CompanionConnection(ssl, fd));
        connection->fd = fd;
        connection->stamp = next_stamp_++;
        connection->deadline = steady_clock::now() + REQUEST_BUDGET;
        open_.push_back(std::move(connection));
    }

    int listener_;
    SSL_CTX* tls_;
    const RequestChannel::Producer& requests_;
    const std::shared_ptr<std::atomic<bool>>& stop_;
    std::size_t max_connections_;
    const RequestScreen& screen_;
    std::vector<std::unique_ptr<Incoming>> open_;
    std::uint64_t next_stamp_ = 1;
    steady_clock::time_point accepts_resume_;
};

}  // namespace

CompanionConnection::~CompanionConnection()
{
    if (SSL_is_init_finished(ssl_))
        (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    // What the client sent beyond the request is dropped before closing, so
    // that the close does not reset the connection under the reply.
    char discard[READ_CHUNK];
    for (int i = 0; i < 64 && ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd_, SHUT_RDWR);
    SSL_free(ssl_);
    ::close(fd_);
}

void CompanionConnectionCloser::operator()(CompanionConnection* connection) const { delete connection; }

bool write_to_connection(CompanionConnection& connection, std::string_view bytes, steady_clock::time_point deadline,
                         const std::atomic<bool>& stop)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (stop.load() || steady_clock::now() >= deadline)
            return false;
        std::size_t written = 0;
        int result = SSL_write_ex(connection.ssl(), bytes.data() + offset, bytes.size() - offset, &written);
        if (result == 1) {
            offset += written;
            continue;
        }
        if (!is_retryable(connection.ssl(), result))
            return false;
    }
    return true;
}

Result<RequestHead, int> parse_request_head(std::string_view head)
{
    std::size_t pos = 0;
    std::optional<std::string_view> line;
    do {
        line = next_line(head, pos);
        if (!line)
            return unexpected(400);
    } while (line->empty());

    RequestHead parsed;
    auto first_space = line->find(' ');
    if (first_space == line->npos)
        return unexpected(400);
    auto method = line->substr(0, first_space);
    auto rest = line->substr(first_space + 1);
    auto second_space = rest.find(' ');
    if (second_space == rest.npos)
        return unexpected(400);
    auto target = rest.substr(0, second_space);
    auto version = rest.substr(second_space + 1);
    if (!is_token(method) || target.empty() || !std::all_of(target.begin(), target.end(), is_target_byte) ||
        (version != "HTTP/1.0" && version != "HTTP/1.1"))
        return unexpected(400);
    if (!is_valid_utf8(target) || target.front() != '/')
        return unexpected(400);
    parsed.method = std::string(method);
    parsed.path = std::string(target);

    for (;;) {
        line = next_line(head, pos);
        if (!line)
            return unexpected(400);
        if (line->empty())
            break;
        if (parsed.headers.size() == MAX_HEADER_LINES)
            return unexpected(400);
        auto colon = line->find(':');
        if (colon == line->npos)
            return unexpected(400);
        auto name = line->substr(0, colon);
        auto value = line->substr(colon + 1);
        if (!is_token(name) || !std::all_of(value.begin(), value.end(), is_value_byte))
            return unexpected(400);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (equal_ignoring_ascii_case(name, "transfer-encoding") || equal_ignoring_ascii_case(name, "expect"))
            return unexpected(400);
        if (equal_ignoring_ascii_case(name, "content-length")) {
            if (parsed.content_length)
                return unexpected(400);
            parsed.content_length = parse_content_length(value);
            if (!parsed.content_length)
                return unexpected(400);
        }
        parsed.headers.emplace_back(std::string(name), std::string(value));
    }
    if (pos != head.size())
        return unexpected(400);
    return parsed;
}

std::optional<int> refuse_before_body(const RequestHead& head)
{
    if (!head.content_length)
        return head.method == "POST" ? std::optional<int>(411) : std::nullopt;
    if (*head.content_length > MAX_BODY_BYTES)
        return 413;
    return std::nullopt;
}

std::string transport_error_reply(int status)
{
    std::string body = R"({"error":")" + std::string(status == 413 ? TOO_LARGE_MESSAGE : GENERIC_MESSAGE) + "\"}";
    return "HTTP/1.1 " + std::to_string(status) +
           " Error\r\n"
           "Connection: close\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

CompanionListener::~CompanionListener()
{
    stop_->store(true);
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
    // Requests still waiting are released: their connections close unanswered.
    (void)requests_.close();
}

Result<std::shared_ptr<CompanionListener>, std::string> CompanionListener::start(UniqueFd socket, std::uint16_t port,
                                                                                 std::shared_ptr<ssl_ctx_st> tls,
                                                                                 std::size_t max_connections,
                                                                                 RequestScreen screen)
{
    std::shared_ptr<CompanionListener> listener(new CompanionListener());
    listener->socket_ = std::move(socket);
    listener->port_ = port;
    listener->tls_ = std::move(tls);
    auto [producer, consumer] = RequestChannel::open(REQUEST_QUEUE_CAPACITY);
    listener->requests_ = std::move(consumer);
    try {
        // The thread holds the producer until it ends.
        listener->threads_.emplace_back([fd = listener->socket_.get(), tls = listener->tls_, requests = producer,
                                         stop = listener->stop_, max_connections, screen = std::move(screen)] {
            name_this_thread("qm-comp-http");
            CompanionReader(fd, tls.get(), requests, stop, std::max<std::size_t>(max_connections, 1), screen).run();
        });
    } catch (const std::system_error& error) {
        return unexpected(std::string(error.code().message()));
    }
    return listener;
}

Result<std::pair<UniqueFd, std::uint16_t>, std::string> bind_companion_socket(const std::string& host,
                                                                              std::uint16_t port,
                                                                              steady_clock::time_point deadline)
{
    for (;;) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string service = std::to_string(port);
        int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (resolved != 0 || !found) {
            if (found)
                ::freeaddrinfo(found);
            return unexpected(std::string("could not resolve to any addresses"));
        }
        int last_error = 0;
        UniqueFd bound;
        for (addrinfo* entry = found; entry && !bound; entry = entry->ai_next) {
            UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
            if (!fd) {
                last_error = errno;
                continue;
            }
            int one = 1;
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
                last_error = errno;
                continue;
            }
            bound = std::move(fd);
        }
        ::freeaddrinfo(found);
        if (!bound) {
            if (last_error == EADDRINUSE && steady_clock::now() < deadline) {
                std::this_thread::sleep_for(BIND_RETRY_PAUSE);
                continue;
            }
            return unexpected(std::string(std::strerror(last_error)));
        }
        int flags = ::fcntl(bound.get(), F_GETFL);
        if (flags < 0 || ::fcntl(bound.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return unexpected(std::string(std::strerror(errno)));
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return unexpected(std::string(std::strerror(errno)));
        std::uint16_t bound_port = local.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return std::pair<UniqueFd, std::uint16_t>(std::move(bound), bound_port);
    }
}

void run_companion_worker(const std::shared_ptr<CompanionListener>& listener,
                          const std::shared_ptr<std::atomic<bool>>& server_stop,
                          const std::function<void(CompanionRequest)>& route)
{
    block_sigpipe_on_this_thread();
    while (!server_stop->load()) {
        std::optional<CompanionRequest> request;
        auto status = listener->requests().receive_for(request, DISPATCHER_WAIT);
        if (status == ReceiveStatus::disconnected)
            return;
        if (status == ReceiveStatus::empty)
            continue;
        if (server_stop->load())
            return;
        route(std::move(*request));
    }
}

}  // namespace qm::companion
