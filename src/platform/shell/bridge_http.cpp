// The command bridge's HTTP connections: reading requests from the socket
// and writing the answers (see bridge_http.h). Kept apart from the routing
// so that the byte-level work of a connection, which the fuzz target and
// the limits concern, reads on its own.

#include "platform/shell/bridge_http.h"

#include "common/http_unread_body.h"
#include "common/log.h"
#include "platform/shell/bridge_rules.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

namespace qm::shell::bridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<std::string_view> field(const Request& request, http::field name)
{
    auto it = request.find(name);
    if (it == request.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::weak_ptr<HttpSessionOwner> owner, std::uint64_t id)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), owner_(std::move(owner)), id_(id)
{
    // Reads and writes are tried at once and only wait when the socket has
    // nothing to give or no room.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(tcp::no_delay(true), ignored);
}

void HttpSession::read(std::uint64_t stamp)
{
    parser_.emplace();
    parser_->header_limit(MAX_HEADER_BYTES);
    parser_->body_limit(MAX_REQUEST_BODY);
    reading_body_ = false;
    waiting_since_ = stamp;
    expire_after(HEADER_TIMEOUT);
    if (buffer_.size() > 0)
        return net::post(socket_.get_executor(), [self = shared_from_this()] { self->advance(); });
    wait_readable();
}

void HttpSession::read_body()
{
    if (parser_->is_done())
        return on_body({});
    if (expects_continue(field(parser_->get(), http::field::expect))) {
        expire_after(WRITE_TIMEOUT);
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

void HttpSession::respond_json(http::status status, std::string json, bool close_after)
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

void HttpSession::respond_shared_json(http::status status, std::shared_ptr<const std::string> json)
{
    settle_keep_alive();
    std::string_view body(*json);
    write_json_head(status, body.size());
    send(body, [&json, body] { return Kept{std::move(json), body}; });
}

void HttpSession::respond(Response response)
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

void HttpSession::close()
{
    if (closed_)
        return;
    closed_ = true;
    waiting_since_.reset();
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (auto owner = owner_.lock())
        owner->session_closed(id_);
}

beast::tcp_stream HttpSession::take_stream()
{
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    socket_.non_blocking(false, ignored);
    return beast::tcp_stream(std::move(socket_));
}

// Deadlines cost no timer call per request: the timer stays armed for the
// earliest deadline set since it last fired, and when it fires before the
// deadline now in force it is armed again for the rest.
void HttpSession::expire_after(Clock::duration limit) { set_deadline(Clock::now() + limit); }

void HttpSession::set_deadline(std::optional<Clock::time_point> when)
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
        if (Clock::now() >= *self->deadline_) {
            // A kept-alive connection that was never asked again, and one that
            // lingered after its last answer, end quietly.
            bool idle = self->waiting_since_ && !self->reading_body_ && self->buffer_.size() == 0 &&
                        !(self->parser_ && self->parser_->got_some());
            if (!idle && !self->lingering_)
                log::warn("bridge", "closed a connection whose request or answer did not move in time");
            return self->close();
        }
        self->set_deadline(self->deadline_);
    });
}

void HttpSession::settle_keep_alive()
{
    auto owner = owner_.lock();
    keep_alive_ = keep_alive_ && owner && !owner->is_exiting();
}

// An answer's head is written into `head_`, whose room stays with the
// session from one answer to the next.
void HttpSession::write_status_line(unsigned status, std::string_view reason)
{
    head_.clear();
    head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    append_number(status);
    head_ += ' ';
    head_ += reason;
    head_ += "\r\n";
}

void HttpSession::write_json_head(http::status status, std::size_t length)
{
    // The usual answers of a kept-alive HTTP/1.1 call start the same.
    static constexpr std::string_view RESOLVED =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n";
    static constexpr std::string_view REJECTED =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n";
    if (version_ == 11 && keep_alive_ && (status == http::status::ok || status == http::status::bad_request)) {
        head_.assign(status == http::status::ok ? RESOLVED : REJECTED);
    } else {
        write_status_line(static_cast<unsigned>(status), http::obsolete_reason(status));
        head_ += "Content-Type: application/json\r\nCache-Control: no-store\r\n";
        if (version_ == 10 && keep_alive_)
            head_ += "Connection: keep-alive\r\n";
        else if (version_ != 10 && !keep_alive_)
            head_ += "Connection: close\r\n";
    }
    head_ += "Content-Length: ";
    append_number(length);
    head_ += "\r\n\r\n";
}

void HttpSession::append_number(std::size_t number)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    head_.append(digits, end);
}

// Writes the head in `head_` and `body`, as much as the socket takes at
// once, the rest asynchronously, holding what `keep()` returns (asked for
// only then); then the next request or the end of the connection.
template <class Keep>
void HttpSession::send(std::string_view body, Keep&& keep)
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
    expire_after(WRITE_TIMEOUT);
    net::async_write(socket_, rest,
                     [self = shared_from_this(), owned, keep = std::move(kept.owner)](beast::error_code ec,
                                                                                      std::size_t) {
                         if (ec)
                             return self->close();
                         self->sent_all();
                     });
}

void HttpSession::sent_all()
{
    if (!keep_alive_)
        return linger();
    auto owner = owner_.lock();
    if (!owner || owner->is_exiting())
        return close();
    read(owner->take_stamp());
}

// Waits for the socket to have something and takes it in the same step: a
// read waiting on the reactor needs no new registration, where a bare wait
// for readability costs a system call on every request.
void HttpSession::wait_readable()
{
    socket_.async_read_some(buffer_.prepare(READ_BYTES),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (ec || self->closed_)
                                    return self->close();
                                self->buffer_.commit(bytes);
                                self->advance();
                            });
}

// Parses what has arrived and reads what the socket holds, until the header
// (or the body) is complete; waits only when nothing is there. A body that
// keeps coming yields to the other connections every READS_AT_ONCE reads.
void HttpSession::advance()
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

void HttpSession::on_header(beast::error_code ec)
{
    waiting_since_.reset();
    auto owner = owner_.lock();
    if (!owner || owner->is_exiting() || closed_)
        return close();
    if (ec == http::error::header_limit)
        return respond_json(http::status::request_header_fields_too_large, json_text("request header fields too large"),
                            true);
    if (ec == http::error::body_limit)
        return respond_json(http::status::payload_too_large, json_text("request body too large"), true);
    if (ec)
        return close();
    const auto& header = parser_->get();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    owner->header_arrived(shared_from_this(), header, !parser_->is_done());
}

void HttpSession::read_rest()
{
    reading_body_ = true;
    expire_after(BODY_TIMEOUT);
    advance();
}

void HttpSession::on_body(beast::error_code ec)
{
    auto owner = owner_.lock();
    if (!owner || owner->is_exiting() || closed_)
        return close();
    if (ec == http::error::body_limit)
        return respond_json(http::status::payload_too_large, json_text("request body too large"), true);
    if (ec)
        return close();
    set_deadline(std::nullopt);
    owner->handle(shared_from_this(), parser_->release());
}

// Sends nothing more, reads and drops what the client still sends for a
// moment, then closes.
void HttpSession::linger()
{
    lingering_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expire_after(HTTP_LINGER_TIME);
    drain_unread_body(socket_, shared_from_this(), scratch_, [self = shared_from_this()] { self->close(); });
}

}  // namespace qm::shell::bridge
