#pragma once
// Requests to Google's hosts, shared by the Gmail and YouTube connectors,
// on the connector HTTP client (https only, public addresses, 10-second
// connect limit, no redirects, the connector's user agent).

#include "oauth/connector_http.h"
#include "oauth/token_response.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using QueryPairs = FormPairs;

// A request with a total time limit and a body cap; the caller adds
// headers and body.
HttpRequest google_request(std::chrono::seconds total_timeout, std::size_t body_limit, std::string method,
                           std::string url);

// `base` + `path`, then "?" and the pairs form-encoded in order (no "?"
// without pairs).
std::string url_with_query(std::string_view base, std::string_view path, const QueryPairs& pairs);

// A form POST of `pairs`, in order, to Google's token endpoint.
HttpRequest google_token_request(const QueryPairs& pairs, std::chrono::seconds total_timeout, std::size_t body_limit);

// The seconds an access token is used: `expires_in` held to 60..86,400,
// less 30; 3,570 without it.
std::chrono::seconds google_token_lifetime(std::optional<std::uint64_t> expires_in);

}  // namespace qm
