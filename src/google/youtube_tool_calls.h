#pragma once
// What the YouTube tools share: the argument rules and the API requests made
// with the server's access token.

#include "common/result.h"
#include "google/youtube_http.h"
#include "google/youtube_tool_server.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr const char* INVALID_YOUTUBE_ARGUMENTS = "Invalid YouTube tool arguments.";

// Every member name of `arguments` is one of `allowed`.
Result<void, std::string> check_youtube_tool_arguments(const boost::json::object& arguments,
                                                       std::initializer_list<std::string_view> allowed);
// Absent: none; otherwise a string of at most `limit` bytes without NUL.
Result<std::optional<std::string>, std::string> optional_string_argument(const boost::json::object& arguments,
                                                                         std::string_view name, std::size_t limit);
// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
Result<std::string, std::string> youtube_identifier_argument(const boost::json::object& arguments,
                                                             std::string_view name);
// `maxResults` (default 25, 1..limit) and `pageToken` as query pairs.
Result<QueryPairs, std::string> youtube_page_parameters(const boost::json::object& arguments, std::int64_t limit);
// A real calendar date written YYYY-MM-DD.
Result<std::string, std::string> youtube_analytics_date(const boost::json::object& arguments, std::string_view name);
// The privacy status rule: absent, or "public", "private" or "unlisted".
Result<std::optional<std::string>, std::string> youtube_privacy_argument(const boost::json::object& arguments);
// Absent: none; else an array of at most 30 tags of 1 to 100 bytes.
Result<std::optional<std::vector<std::string>>, std::string> youtube_tags_argument(
    const boost::json::object& arguments);

// The Data API's endpoint of `path` (for example "/youtube/v3/videos").
std::string youtube_data_url(std::string_view path, const QueryPairs& pairs = {});

Result<boost::json::value, std::string> youtube_api_get(YoutubeMcpContext& context, std::string_view base,
                                                        std::string_view path, const QueryPairs& pairs);
Result<boost::json::value, std::string> youtube_api_post_json(YoutubeMcpContext& context, std::string_view path,
                                                              const boost::json::value& body);
Result<boost::json::value, std::string> put_youtube_video(YoutubeMcpContext& context, const boost::json::value& body);

// The tools that change the channel.
Result<boost::json::value, std::string> upload_youtube_video(YoutubeMcpContext& context,
                                                             const boost::json::object& arguments);
Result<boost::json::value, std::string> update_youtube_video(YoutubeMcpContext& context,
                                                             const boost::json::object& arguments);
Result<boost::json::value, std::string> reply_to_youtube_comment(YoutubeMcpContext& context,
                                                                 const boost::json::object& arguments);
Result<boost::json::value, std::string> add_youtube_video_to_playlist(YoutubeMcpContext& context,
                                                                      const boost::json::object& arguments);

// The content type of an upload by the file name's extension.
std::string youtube_upload_content_type(std::string_view file_name);

// The upload address from the reply that started a resumable upload: an
// https URL on Google's API domain (or below it).
Result<std::string, std::string> youtube_upload_destination(const HttpResponse& response);

}  // namespace qm
