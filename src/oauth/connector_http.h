#pragma once
// The HTTP client of the connectors' sign-in flows and relays: HTTPS only,
// a connect time-out of 10 seconds, a total time-out per request given by
// the caller, redirects never followed (a 3xx answer reaches the caller as
// it is), the user agent "Quillmarrow-Desktop/0.1", a body cap that also
// refuses a larger declared Content-Length, only public addresses, and
// libcurl's debug output off (codes, verifiers, tokens and secrets travel in
// these requests).
//
// Test builds (compiled with QM_CONNECTOR_TEST_HOOKS, see
// `qm_connector_test_hooks` in CMake) read two variables that let a request
// reach a loopback server under a public-looking name:
//   QUILLMARROW_TEST_CONNECTOR_CA       a CA file in place of the system's
//   QUILLMARROW_TEST_CONNECTOR_RESOLVE  "host:port:127.0.0.1" entries, comma-separated
//   QUILLMARROW_TEST_CONNECTOR_CONNECT_TO  "host:443:127.0.0.1:port" entries, comma-separated
//                                       (fixed hosts such as Google's, served on a free port)
// The application's executable never reads them.

#include "common/result.h"
#include "oauth/form_encoding.h"
#include "platform/http/http_client.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr std::string_view CONNECTOR_USER_AGENT = "Quillmarrow-Desktop/0.1";
// The largest reply body a connector reads (8 MiB).
inline constexpr std::size_t CONNECTOR_REPLY_LIMIT = 8 * 1'048'576;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ConnectorHttpClient {
    // From sending until the body has been read.
    std::chrono::milliseconds total_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::size_t body_limit = CONNECTOR_REPLY_LIMIT;
};

// Where a test build may send requests instead; empty in the application.
struct ConnectorNetworkOverrides {
    std::optional<std::filesystem::path> ca_bundle;
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
};
ConnectorNetworkOverrides connector_network_overrides();

// The request with the client's settings (and a test build's overrides).
HttpRequest connector_request(const ConnectorHttpClient& client, std::string method, std::string url,
                              HttpHeaders headers, std::optional<std::string> body = std::nullopt);

Result<HttpResponse, HttpFailure> connector_get(const ConnectorHttpClient& client, std::string url,
                                                HttpHeaders headers);
Result<HttpResponse, HttpFailure> connector_post(const ConnectorHttpClient& client, std::string url,
                                                 HttpHeaders headers, std::string body);
// POST of the pairs as a form body (in the order given) with
// `Content-Type: application/x-www-form-urlencoded`.
Result<HttpResponse, HttpFailure> connector_post_form(const ConnectorHttpClient& client, std::string url,
                                                      HttpHeaders headers, const FormPairs& pairs);

}  // namespace qm
