/*
 * Builds YouTube requests with one job's time limit and the shared reply limit, and turns each
 * outcome into JSON or a sentence for the user. A transport outcome is checked first, then the
 * HTTP status, then the size and syntax of the body.
 */
#include "google/youtube_http.h"

#include "google/google_hosts.h"

#include <boost/json.hpp>

namespace qm {

Result<YoutubeHttpClient, std::string> build_youtube_http_client(std::chrono::seconds total_timeout)
{
    // A zero or negative limit is refused here, so a client obtained from this function has at
    // least one second.
    if (total_timeout.count() <= 0)
        return tl::unexpected(std::string(YOUTUBE_CLIENT_FAILED));
    return YoutubeHttpClient{total_timeout};
}

HttpRequest youtube_http_request(const YoutubeHttpClient& client, std::string method, std::string url)
{
    auto request = google_request(client.total_timeout, YOUTUBE_REPLY_LIMIT, std::move(method), std::move(url));
    // Replies outside 2xx are judged by status alone, so their bodies are not needed.
    request.body_only_on_success = true;
    return request;
}

Result<boost::json::value, std::string> read_youtube_response(const HttpResponse& response)
{
    int status = response.status;
    if (status >= 200 && status <= 299) {
        if (response.body.size() > YOUTUBE_REPLY_LIMIT)
            return tl::unexpected(std::string("The YouTube API response was too large."));
        boost::system::error_code error;
        // Parsing with an error code instead of an exception keeps bad JSON an ordinary failure;
        // an empty 2xx body also ends up here as invalid.
        auto value = boost::json::parse(response.body, error);
        if (error)
            return tl::unexpected(std::string("The YouTube API returned an invalid response."));
        return value;
    }
    switch (status) {
    case 401: return tl::unexpected(std::string("The YouTube authorization expired. Reconnect the channel."));
    case 403:
        return tl::unexpected(
            std::string("YouTube denied this operation. Check the connected permissions and API quota."));
    case 404: return tl::unexpected(std::string("The requested YouTube resource was not found."));
    case 429: return tl::unexpected(std::string("The YouTube API quota or rate limit has been reached."));
    default: return tl::unexpected(std::string("The YouTube API request failed."));
    }
}

Result<boost::json::value, std::string> read_youtube_response(const Result<HttpResponse, HttpFailure>& outcome,
                                                              std::string_view not_sent)
{
    if (!outcome) {
        if (outcome.error() == HttpFailure::too_large)
            return tl::unexpected(std::string("The YouTube API response was too large."));
        return tl::unexpected(std::string(not_sent));
    }
    // A received reply, whatever its status, is left to the overload above.
    return read_youtube_response(*outcome);
}

}  // namespace qm
