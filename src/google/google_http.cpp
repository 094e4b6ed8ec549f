/*
 * Builds requests for Google's hosts without sending them: the token request adds its form headers
 * and body to the general one, and callers send the result themselves.
 */
#include "google/google_http.h"

#include "google/google_hosts.h"

#include <algorithm>

namespace qm {

HttpRequest google_request(std::chrono::seconds total_timeout, std::size_t body_limit, std::string method,
                           std::string url)
{
    ConnectorHttpClient client;
    client.total_timeout = total_timeout;
    client.body_limit = body_limit;
    return connector_request(client, std::move(method), std::move(url), {});
}

std::string url_with_query(std::string_view base, std::string_view path, const QueryPairs& pairs)
{
    std::string url(base);
    url += path;
    if (!pairs.empty())
        url += "?" + form_encode(pairs);
    return url;
}

HttpRequest google_token_request(const QueryPairs& pairs, std::chrono::seconds total_timeout, std::size_t body_limit)
{
    auto request = google_request(total_timeout, body_limit, "POST", google_hosts().oauth + "/token");
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "application/json");
    request.body = form_encode(pairs);
    return request;
}

std::chrono::seconds google_token_lifetime(std::optional<std::uint64_t> expires_in)
{
    if (!expires_in)
        return std::chrono::seconds(3570);
    // Clamping comes before the cast, so a huge value cannot overflow, and the 30 seconds come off
    // last: 3600 gives 3570, 10 is raised to 60 and gives 30, and 100,000 is cut to 86,400 and
    // gives 86,370.
    return std::chrono::seconds(static_cast<long long>(std::clamp<std::uint64_t>(*expires_in, 60, 86'400)) - 30);
}

}  // namespace qm
