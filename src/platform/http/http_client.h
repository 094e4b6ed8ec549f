#pragma once
// One blocking HTTP request at a time over libcurl: no redirects followed,
// no proxy for loopback addresses, a total time limit and a cap on the body
// that is kept.

#include "common/result.h"

#include <chrono>
#include <cstddef>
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
    // Refuse anything but https (a request that carries a secret to a fixed
    // host); otherwise http and https.
    bool https_only = false;
    // Trusted certificate authorities in place of the system's (tests).
    std::optional<std::filesystem::path> ca_bundle;
    // A longer body ends the read with HttpFailure::too_large.
    std::size_t body_limit = 2 * 1024 * 1024;
    // Read and drop the body (only the status matters).
    bool discard_body = false;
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

}  // namespace qm
