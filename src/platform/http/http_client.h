#pragma once
// One blocking HTTP request at a time over libcurl: no redirects followed,
// no proxy for loopback addresses, a total and a connect time limit, a cap on
// the body that is kept (also on a larger declared Content-Length, refused
// before reading), and libcurl's debug output always off, so that no header
// or body (tokens, codes) can reach a log.

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Total time for connecting, sending and reading.
    std::chrono::milliseconds timeout{5000};
    // Time for the connection alone (TCP and TLS); none: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::string user_agent = "Quillmarrow";
    // Refuse anything but https (a request that carries a secret to a fixed
    // host); otherwise http and https.
    bool https_only = false;
    // Trusted certificate authorities in place of the system's (tests).
    std::optional<std::filesystem::path> ca_bundle;
    // A longer body ends the read with HttpFailure::too_large.
    std::size_t body_limit = 2 * 1024 * 1024;
    // Read and drop the body (only the status matters).
    bool discard_body = false;
    // Connect only when the host resolved to a public address (no loopback,
    // private, link-local or unspecified one): a request to a host that an
    // outside party named. An address pinned by `resolve` is allowed.
    bool public_addresses_only = false;
    // "host:port:address" entries that replace name resolution (tests that
    // serve a public name on 127.0.0.1).
    std::vector<std::string> resolve;
    // Keep the body only of a 2xx answer; another answer's body is dropped
    // unread against the limit. A 2xx answer that declares a longer body
    // than the limit ends at its headers with HttpFailure::too_large.
    bool body_only_on_success = false;
    // A body streamed from an open file in place of `body`: `length` bytes
    // from `offset`, read a buffer at a time, never held whole in memory.
    struct FileBody {
        int fd = -1;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::optional<FileBody> file_body;
    // "host:port:address:port" entries that send a connection for host:port
    // to another address and port (tests that serve a fixed public host on
    // 127.0.0.1 at a port of the system's choice). Their addresses are
    // pinned too.
    std::vector<std::string> connect_to;
};

struct HttpResponse {
    int status = 0;
    // Header names lower-cased, values without surrounding blanks, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailure {
    // The request could not be set up (bad address, refused scheme).
    could_not_build,
    // Nothing usable came back: connection, TLS, time-out, a broken reply.
    not_sent,
    // The body was longer than the request's limit.
    too_large,
};

Result<HttpResponse, HttpFailure> send_http_request(const HttpRequest& request);

// True for an IPv4 or IPv6 address text that is none of: unspecified,
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local, or
// an IPv4-mapped form of those.
bool is_public_ip_address(const char* text);

}  // namespace qm
