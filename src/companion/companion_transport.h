#pragma once
// The companion's HTTPS transport: one reader thread accepts on the
// listener and, for every open connection at once, completes TLS and reads
// exactly one HTTP/1.1 request (answering malformed and oversized ones
// itself), answers at once what needs no dispatcher (above all a request
// without a paired phone's token, so that a flood of them never takes the
// places of a paired phone's calls), then hands the rest to a queue of four;
// one dispatcher thread routes them one at a time. One request per
// connection: no keep-alive, no pipelining.
//
// Any device on the network may connect without a token, so a connection
// whose handshake and request have not arrived within 5 s of its acceptance
// is refused (408) or closed, and when every place is taken the connection
// that has waited longest for its head makes room for the next caller.

#include "common/channel.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "companion/paired_devices.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace qm::companion {

inline constexpr std::chrono::seconds REQUEST_BUDGET{5};
inline constexpr std::size_t MAX_HEAD_BYTES = 16'384;
inline constexpr std::size_t MAX_HEADER_LINES = 64;
inline constexpr std::size_t MAX_BODY_BYTES = 131'072;
inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 4;

// The TLS connection of one accepted socket; releasing it sends the close
// notification and closes the socket.
class CompanionConnection;
struct CompanionConnectionCloser {
    void operator()(CompanionConnection* connection) const;
};
using ConnectionHandle = std::unique_ptr<CompanionConnection, CompanionConnectionCloser>;

// Writes all of `bytes` before `deadline`: writes that time out or are
// interrupted are tried again until then. False when the deadline passed,
// `stop` was set or the connection failed.
bool write_to_connection(CompanionConnection& connection, std::string_view bytes,
                         std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);

struct CompanionRequest {
    std::string method;
    std::string path;  // starts with "/", valid UTF-8, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    ConnectionHandle connection;
    std::shared_ptr<const std::atomic<bool>> stop_flag;
};

// A parsed request head, or the status that refuses it.
struct RequestHead {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;
};
Result<RequestHead, int> parse_request_head(std::string_view head);

// The status that refuses a request before its body is read (411, 413), or
// none.
std::optional<int> refuse_before_body(const RequestHead& head);

// The transport's own error reply for `status`.
std::string transport_error_reply(int status);

using RequestChannel = Channel<CompanionRequest>;

// The whole reply to a request that is answered without the dispatcher, or
// none to queue it. Called on the reader thread with the request's head and
// body (its connection not yet attached); it must not block for long.
using RequestScreen = std::function<std::optional<std::string>(const CompanionRequest&)>;

// One start's listener and reader thread. The reader is the producer of the
// request channel: once it has ended, the dispatcher finds the channel
// disconnected. Letting go of the last holder stops the reader and waits for
// it; requests still queued are then released without a reply.
class CompanionListener {
public:
    ~CompanionListener();
    CompanionListener(const CompanionListener&) = delete;
    CompanionListener& operator=(const CompanionListener&) = delete;

    std::uint16_t port() const { return port_; }
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
    RequestChannel::Consumer& requests() { return requests_; }

    // Starts the reader thread on a bound, listening socket; it holds at most
    // `max_connections` connections at once and answers what `screen`
    // answers itself.
    static Result<std::shared_ptr<CompanionListener>, std::string> start(UniqueFd socket, std::uint16_t port,
                                                                         std::shared_ptr<ssl_ctx_st> tls,
                                                                         std::size_t max_connections,
                                                                         RequestScreen screen);

private:
    CompanionListener() = default;

    UniqueFd socket_;
    std::uint16_t port_ = 0;
    std::shared_ptr<ssl_ctx_st> tls_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    RequestChannel::Consumer requests_;
    std::vector<std::thread> threads_;
};

// Binds a listening TCP socket to the host and port (address in use is
// retried every 25 ms until `deadline`), non-blocking; the socket and the
// bound port, or the failure's text.
Result<std::pair<UniqueFd, std::uint16_t>, std::string> bind_companion_socket(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// The dispatcher's loop: takes requests one at a time and hands each to
// `route` until `server_stop` is set or the queue closes.
void run_companion_worker(const std::shared_ptr<CompanionListener>& listener,
                          const std::shared_ptr<std::atomic<bool>>& server_stop,
                          const std::function<void(CompanionRequest)>& route);

}  // namespace qm::companion
