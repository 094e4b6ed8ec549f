#pragma once
// The YouTube connector's side of HTTP: the client settings of one job, the
// check that turns a reply of YouTube's interfaces or of Google's token
// endpoint into JSON or a user-facing sentence, and the token reply.

#include "common/result.h"
#include "google/google_http.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr const char* YOUTUBE_CLIENT_FAILED = "Quillmarrow could not initialize the YouTube connection.";
inline constexpr const char* YOUTUBE_INVALID_AUTHORIZATION = "Google returned an invalid YouTube authorization.";

// The largest reply body kept.
inline constexpr std::size_t YOUTUBE_REPLY_LIMIT = 4 * 1024 * 1024;

// One job's client: https only to Google's hosts, a 10-second connect
// limit, the given total limit per request, redirects never followed, the
// connector's user agent.
struct YoutubeHttpClient {
    std::chrono::seconds total_timeout{30};
};

Result<YoutubeHttpClient, std::string> build_youtube_http_client(std::chrono::seconds total_timeout);

// A request with the client's settings; the caller fills method, URL,
// headers and body.
HttpRequest youtube_http_request(const YoutubeHttpClient& client, std::string method, std::string url);

// The reply's JSON value (2xx), or the sentence for its status or body.
Result<boost::json::value, std::string> read_youtube_response(const HttpResponse& response);
// The same for a transport outcome: a body over the limit is "too large";
// a transport failure gives `not_sent`.
Result<boost::json::value, std::string> read_youtube_response(const Result<HttpResponse, HttpFailure>& outcome,
                                                              std::string_view not_sent);

}  // namespace qm
