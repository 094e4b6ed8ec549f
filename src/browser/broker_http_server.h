#pragma once
// The browser broker's HTTP/1.1 server on 127.0.0.1: it reads each request's
// header on its own I/O thread and hands the request, body unread, to
// whoever calls `receive`. The body is read only when asked for, so a
// request refused on its header costs no more than its header.
//
// Any local process may connect without a token, so a connection that does
// not send its head in time is closed, a head over 16 KiB is answered 431,
// and when every connection is taken the one that has waited longest for a
// head makes room for the next caller.

#include "common/result.h"
#include "common/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The headers of every JSON answer of the broker, its own refusals included.
const HttpHeaders& broker_json_headers();

enum class BodyReadError { failed, too_large };

struct BrokerHttpLimits {
    // From a connection's first byte, or the end of its previous answer, to
    // the end of the next request's head.
    std::chrono::milliseconds head_deadline = std::chrono::seconds(5);
    // From the first read of an announced body to its end; a body that has
    // not come in full by then fails its read, and the request is answered.
    std::chrono::milliseconds body_deadline = std::chrono::seconds(30);
    // Connections held at once; none: the share of the open-file limit that
    // every loopback server takes.
    std::optional<std::size_t> max_connections;
};

// One request whose answer is still owed. Dropping it unanswered answers an
// empty 500. Safe to use from any one thread at a time.
class PendingHttpRequest {
public:
    struct Impl;
    explicit PendingHttpRequest(std::shared_ptr<Impl> impl);
    ~PendingHttpRequest();
    PendingHttpRequest(const PendingHttpRequest&) = delete;
    PendingHttpRequest& operator=(const PendingHttpRequest&) = delete;

    std::string_view method() const;
    // The request target exactly as sent.
    std::string_view target() const;
    // The first header of that name, compared ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // Reads the whole body, first sending "100 Continue" when the client
    // asked for it; `too_large` as soon as it would exceed `limit` bytes.
    // Blocks until the body is read, fails or times out.
    Result<std::string, BodyReadError> read_body(std::size_t limit);

    void respond(int status, const HttpHeaders& headers, std::string body);
    // Streams `size` bytes of an open regular file.
    void respond_file(int status, const HttpHeaders& headers, UniqueFd file, std::uint64_t size);

private:
    std::shared_ptr<Impl> impl_;
};

class BrokerHttpServer {
public:
    // Listens on 127.0.0.1 at a port the system picks; the error text says why not.
    static Result<std::unique_ptr<BrokerHttpServer>, std::string> listen_on_loopback(BrokerHttpLimits limits = {});
    ~BrokerHttpServer();

    std::uint16_t port() const;
    // The next request, waiting at most `timeout`; none when the wait ended
    // without one (time-out or `wake`).
    std::unique_ptr<PendingHttpRequest> receive(std::chrono::milliseconds timeout);
    // Ends a pending `receive` at once.
    void wake();
    // From now on body reads fail at once and answers close their
    // connections; requests can still be answered.
    void begin_stop();
    // Stops accepting, closes every connection and joins the I/O thread.
    void shutdown();

    struct Impl;

private:
    explicit BrokerHttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm
