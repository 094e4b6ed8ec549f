#pragma once
// The browser broker's HTTP/1.1 server on 127.0.0.1: it reads each request's
// header on its own I/O thread and hands the request, body unread, to
// whoever calls `receive`. The body is read only when asked for, so a
// request refused on its header costs no more than its header.

#include "common/result.h"
#include "common/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class BodyReadError { failed, too_large };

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
    static Result<std::unique_ptr<BrokerHttpServer>, std::string> listen_on_loopback();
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
