#pragma once
// The command bridge's HTTP connections: reading a request (its header
// first, so that the server can refuse it before a byte of its body is
// read, then the body) and writing the answers, under the deadlines of
// bridge_rules.h. Which answer a request gets is the server's business
// (bridge_routing.cpp): a connection knows only HTTP and the owner below.
// Private to the bridge's files; Beast and Asio stay out of bridge_server.h.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell::bridge {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class HttpSession;

// What a connection asks of the server that accepted it; called on the loop
// thread.
class HttpSessionOwner {
public:
    // The server is closing: answers end their connection, and no further
    // request is read.
    virtual bool is_exiting() const = 0;
    // The stamp of a wait for a header that begins now; later waits get
    // larger stamps.
    virtual std::uint64_t take_stamp() = 0;
    // The connection `id` closed.
    virtual void session_closed(std::uint64_t id) = 0;
    // A request's header arrived; its body, when `body_pending`, is not read
    // until the owner calls `read_body` (or answers instead).
    virtual void header_arrived(const std::shared_ptr<HttpSession>& session, const Request& header,
                                bool body_pending) = 0;
    // A whole request, to be answered through the session.
    virtual void handle(const std::shared_ptr<HttpSession>& session, Request request) = 0;

protected:
    ~HttpSessionOwner() = default;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, std::weak_ptr<HttpSessionOwner> owner, std::uint64_t id);

    std::uint64_t id() const { return id_; }
    // While the connection waits for a request's header (idle between
    // requests included): the stamp of when that wait began.
    std::optional<std::uint64_t> waiting_since() const { return waiting_since_; }

    // Waits for the next request. Never parses inline: a request that
    // already arrived is taken up by the loop, not inside the answer that
    // came before it.
    void read(std::uint64_t stamp);
    // Reads the announced body (after "100 Continue" when the client waits
    // for it), then hands the whole request to the owner.
    void read_body();

    // A bridge answer: a JSON text that is never cached.
    void respond_json(boost::beast::http::status status, std::string json, bool close_after = false);
    // A bridge answer whose JSON text is shared with other callers: the
    // text is written from where it is, not copied.
    void respond_shared_json(boost::beast::http::status status, std::shared_ptr<const std::string> json);
    void respond(Response response);

    void close();
    // The connection leaves the HTTP sessions (it becomes an event session).
    boost::beast::tcp_stream take_stream();

private:
    using Clock = std::chrono::steady_clock;

    // An answer's body kept for a write that waits: its owner and where the
    // body is in it.
    struct Kept {
        std::shared_ptr<const void> owner;
        std::string_view body;
    };

    void expire_after(Clock::duration limit);
    void set_deadline(std::optional<Clock::time_point> when);
    void settle_keep_alive();
    void write_status_line(unsigned status, std::string_view reason);
    void write_json_head(boost::beast::http::status status, std::size_t length);
    void append_number(std::size_t number);
    template <class Keep>
    void send(std::string_view body, Keep&& keep);
    void sent_all();
    void wait_readable();
    void advance();
    void on_header(boost::beast::error_code ec);
    void read_rest();
    void on_body(boost::beast::error_code ec);
    void linger();

    // One read takes at most this much of what the socket holds.
    static constexpr std::size_t READ_BYTES = 64 * 1024;
    static constexpr int READS_AT_ONCE = 16;

    boost::asio::ip::tcp::socket socket_;
    std::string head_;
    boost::asio::steady_timer timer_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> armed_until_;
    std::weak_ptr<HttpSessionOwner> owner_;
    std::uint64_t id_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool reading_body_ = false;
    std::optional<std::uint64_t> waiting_since_;
    bool lingering_ = false;
    std::array<char, 16 * 1024> scratch_{};
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool closed_ = false;
};

}  // namespace qm::shell::bridge
