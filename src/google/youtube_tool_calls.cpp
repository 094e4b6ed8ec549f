/*
 * Checks the arguments of a YouTube tool call and turns them into requests to the Data or
 * Analytics API. call_youtube_tool checks the shape of the call, then picks the tool by its name
 * and, for tools that change the channel, by the permission pack. The read tools check their
 * arguments before a request goes out, and the first failed check ends the call with its sentence.
 * The requests built here pass through send_with_token, which obtains the access token from the
 * shared context and has the reply read as JSON.
 */
#include "google/youtube_tool_calls.h"

#include "common/json/json_text.h"
#include "google/google_hosts.h"

#include <boost/json.hpp>

#include <chrono>

namespace qm {

namespace {

namespace json = boost::json;

constexpr const char* INVALID_IDENTIFIER = "Invalid YouTube identifier.";
constexpr const char* API_REQUEST_FAILED = "The YouTube API request failed.";

tl::unexpected<std::string> tool_call_fail(std::string_view message) { return tl::unexpected(std::string(message)); }

// Compares character ranges directly, so the result does not depend on the locale and bytes
// outside ASCII are refused.
bool identifier_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Asks for the token on each request, because a long-running server can outlive one token. That
// step may itself refresh the token over the network; if it fails, its error is returned and the
// request is not sent.
Result<json::value, std::string> send_with_token(YoutubeMcpContext& context, HttpRequest request)
{
    auto token = TRY(youtube_access_token(context));
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return read_youtube_response(send_http_request(request), API_REQUEST_FAILED);
}

// The channel comes from the server's options, not from the tool's arguments, so a caller cannot
// choose another one. list_youtube_videos also uses this reply to find the uploads playlist.
Result<json::value, std::string> get_youtube_channel(YoutubeMcpContext& context)
{
    return youtube_api_get(context, google_hosts().youtube, "/youtube/v3/channels",
                           {{"part", "id,snippet,statistics,contentDetails,status"},
                            {"id", context.options.channel_id}});
}

// Needs two requests: the first reads the channel to learn the identifier of its uploads playlist,
// the second lists one page of that playlist. The arguments are checked before both, so a bad page
// size costs no API call.
Result<json::value, std::string> list_youtube_videos(YoutubeMcpContext& context, const json::object& arguments)
{
    TRY(check_youtube_tool_arguments(arguments, {"maxResults", "pageToken"}));
    auto pairs = TRY(youtube_page_parameters(arguments, 50));
    auto channel = TRY(get_youtube_channel(context));
    boost::system::error_code error;
    // The lookup gives null when a step of the path is missing, for example when "items" is empty,
    // so the null test below must come before the type and size tests.
    const auto* uploads = channel.find_pointer("/items/0/contentDetails/relatedPlaylists/uploads", error);
    if (!uploads || !uploads->is_string() || uploads->get_string().size() > 64)
        return tool_call_fail("The connected channel's upload playlist is unavailable.");
    pairs.emplace_back("part", "id,snippet,contentDetails,status");
    pairs.emplace_back("playlistId", std::string(uploads->get_string()));
    return youtube_api_get(context, google_hosts().youtube, "/youtube/v3/playlistItems", pairs);
}

// Metrics and both dates are required. Dimensions, filters and sort are left out of the query when
// absent, but an empty string counts as given and is passed on.
Result<json::value, std::string> query_youtube_analytics(YoutubeMcpContext& context, const json::object& arguments)
{
    TRY(check_youtube_tool_arguments(arguments, {"startDate", "endDate", "metrics", "dimensions", "filters", "sort"}));
    auto metrics = TRY(optional_string_argument(arguments, "metrics", 500));
    if (!metrics || metrics->empty())
        return tool_call_fail("YouTube Analytics metrics are required.");
    auto start = TRY(youtube_analytics_date(arguments, "startDate"));
    auto end = TRY(youtube_analytics_date(arguments, "endDate"));
    auto dimensions = TRY(optional_string_argument(arguments, "dimensions", 500));
    auto filters = TRY(optional_string_argument(arguments, "filters", 1000));
    auto sort = TRY(optional_string_argument(arguments, "sort", 500));
    // "channel==MINE" selects the channel of the account that authorized the token, so the
    // configured channel identifier is not sent here.
    QueryPairs pairs{{"ids", "channel==MINE"}, {"startDate", start}, {"endDate", end}, {"metrics", *metrics}};
    if (dimensions)
        pairs.emplace_back("dimensions", *dimensions);
    if (filters)
        pairs.emplace_back("filters", *filters);
    if (sort)
        pairs.emplace_back("sort", *sort);
    return youtube_api_get(context, google_hosts().youtube_analytics, "/v2/reports", pairs);
}

}  // namespace

// Checks names, not presence or types; those are left to the readers of the single arguments. An
// empty `allowed` list accepts just an empty object, which is how a tool without arguments is
// checked.
Result<void, std::string> check_youtube_tool_arguments(const json::object& arguments,
                                                       std::initializer_list<std::string_view> allowed)
{
    for (const auto& member : arguments)
        if (std::find(allowed.begin(), allowed.end(), std::string_view(member.key())) == allowed.end())
            return tool_call_fail(INVALID_YOUTUBE_ARGUMENTS);
    return {};
}

// Keeps three cases apart: an absent member gives an empty optional, a valid string gives its
// text, and anything else is an error. JSON null is present but not a string, so it is an error,
// while "" is valid. The limit counts bytes: with a limit of 10, six two-byte characters are
// refused.
Result<std::optional<std::string>, std::string> optional_string_argument(const json::object& arguments,
                                                                         std::string_view name, std::size_t limit)
{
    const auto* value = arguments.if_contains(name);
    if (!value)
        return std::optional<std::string>{};
    if (!value->is_string() || value->get_string().size() > limit ||
        value->get_string().find('\0') != json::string::npos)
        return tool_call_fail(INVALID_YOUTUBE_ARGUMENTS);
    return std::optional<std::string>(std::string(value->get_string()));
}

// A missing, empty or wrongly spelled identifier gets the identifier sentence, but one over 128
// bytes fails earlier with the general arguments sentence. "a/b" is refused because of the slash.
Result<std::string, std::string> youtube_identifier_argument(const json::object& arguments, std::string_view name)
{
    auto text = TRY(optional_string_argument(arguments, name, 128));
    // The empty case needs its own test, since all_of is true for an empty range.
    if (!text || text->empty() || !std::all_of(text->begin(), text->end(), identifier_character))
        return tool_call_fail(INVALID_IDENTIFIER);
    return *text;
}

// `limit` is the largest page the calling tool accepts: 50 for videos and playlists, 100 for
// comments. A value out of range is refused, not clamped, so with a limit of 50 a request for 51
// fails.
Result<QueryPairs, std::string> youtube_page_parameters(const json::object& arguments, std::int64_t limit)
{
    std::int64_t count = 25;
    // Boost.JSON stores a parsed integer as int64 when it fits and as uint64 when it is larger,
    // such as 9223372036854775808. Such a value is far over the limit, so it is replaced by 0,
    // which the range test below refuses without a narrowing conversion.
    if (const auto* value = arguments.if_contains("maxResults")) {
        // Integers only: 10.5 and 1e1 parse as doubles and are refused.
        if (value->is_int64())
            count = value->get_int64();
        else if (value->is_uint64())
            count = 0;
        else
            return tool_call_fail("Invalid YouTube result limit.");
        if (count < 1 || count > limit)
            return tool_call_fail("Invalid YouTube result limit.");
    }
    auto page = TRY(optional_string_argument(arguments, "pageToken", 512));
    QueryPairs pairs{{"maxResults", std::to_string(count)}};
    // Without a page token the member is left out, which asks for the first page.
    if (page)
        pairs.emplace_back("pageToken", *page);
    return pairs;
}

// Checks the shape first, then the digits, then the calendar, and returns the text unchanged.
// "2024-02-29" passes; "2023-02-29" has the right shape but is refused because that day does not
// exist.
Result<std::string, std::string> youtube_analytics_date(const json::object& arguments, std::string_view name)
{
    auto text = TRY(optional_string_argument(arguments, name, 10));
    if (!text)
        return tool_call_fail("A YouTube Analytics date is required.");
    const std::string& date = *text;
    // Reads `count` digits by position, or gives -1 at the first character that is not a digit.
    // For "2024" the value grows 2, 20, 202, 2024. It does no bounds check, so the length must
    // have been checked before it is called.
    auto digits = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (date[i] < '0' || date[i] > '9')
                return -1;
            value = value * 10 + (date[i] - '0');
        }
        return value;
    };
    // Must stay ahead of the digit reads: it guarantees the ten characters that the offsets 0 to 9
    // rely on.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return tool_call_fail("A YouTube Analytics date is invalid.");
    int year = digits(0, 4);
    int month = digits(5, 2);
    int day = digits(8, 2);
    // The negative results are tested first, so a failed read is never converted to an unsigned
    // month or day. ok() then refuses values such as month 13 or day 0.
    if (year < 0 || month < 0 || day < 0 ||
        !std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day)))
             .ok())
        return tool_call_fail("A YouTube Analytics date is invalid.");
    return date;
}

// The comparison is case-sensitive, so "Public" is refused. Absence is passed on as none, leaving
// the caller to decide what it means.
Result<std::optional<std::string>, std::string> youtube_privacy_argument(const json::object& arguments)
{
    auto privacy = TRY(optional_string_argument(arguments, "privacyStatus", 16));
    if (privacy && *privacy != "public" && *privacy != "private" && *privacy != "unlisted")
        return tool_call_fail("The YouTube privacy status is invalid.");
    return privacy;
}

// An empty array gives a present but empty list, which differs from an absent member, so a caller
// can tell "no tags" from "tags not mentioned". One bad tag refuses the whole list.
Result<std::optional<std::vector<std::string>>, std::string> youtube_tags_argument(const json::object& arguments)
{
    const auto* value = arguments.if_contains("tags");
    if (!value)
        return std::optional<std::vector<std::string>>{};
    if (!value->is_array() || value->get_array().size() > 30)
        return tool_call_fail("Invalid YouTube tags.");
    std::vector<std::string> tags;
    for (const auto& item : value->get_array()) {
        if (!item.is_string() || item.get_string().empty() || item.get_string().size() > 100 ||
            item.get_string().find('\0') != json::string::npos)
            return tool_call_fail("Invalid YouTube tag.");
        tags.emplace_back(item.get_string());
    }
    return std::optional<std::vector<std::string>>(std::move(tags));
}

std::string youtube_data_url(std::string_view path, const QueryPairs& pairs)
{
    return url_with_query(google_hosts().youtube, path, pairs);
}

// Takes the host as a parameter because the Analytics reports live on a different base address
// from the Data API.
Result<json::value, std::string> youtube_api_get(YoutubeMcpContext& context, std::string_view base,
                                                 std::string_view path, const QueryPairs& pairs)
{
    return send_with_token(context, youtube_http_request(context.client, "GET", url_with_query(base, path, pairs)));
}

// Always asks for the "snippet" part, so `body` must be a resource whose content sits under that
// part.
Result<json::value, std::string> youtube_api_post_json(YoutubeMcpContext& context, std::string_view path,
                                                       const json::value& body)
{
    auto request = youtube_http_request(context.client, "POST", youtube_data_url(path, {{"part", "snippet"}}));
    request.headers.emplace_back("Content-Type", "application/json");
    // Sorted keys make the text the same for equal bodies, whatever order their members were added
    // in.
    request.body = to_json_text(body, JsonKeyOrder::sorted);
    return send_with_token(context, std::move(request));
}

// Names both the snippet and the status part, and YouTube replaces the parts an update names. The
// caller must therefore send the existing values it wants to keep, not just the changed ones.
Result<json::value, std::string> put_youtube_video(YoutubeMcpContext& context, const json::value& body)
{
    auto request = youtube_http_request(context.client, "PUT",
                                        youtube_data_url("/youtube/v3/videos", {{"part", "snippet,status"}}));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = to_json_text(body, JsonKeyOrder::sorted);
    return send_with_token(context, std::move(request));
}

// Works in two stages: the checks up to the tool name apply to every call, then the first matching
// branch handles the tool. Each branch checks its own arguments, or leaves that to the function it
// calls.
Result<json::value, std::string> call_youtube_tool(YoutubeMcpContext& context, const json::value* params)
{
    if (!params || !params->is_object())
        return tool_call_fail("Invalid YouTube tool call.");
    const auto& call = params->get_object();
    // "_meta" is accepted because MCP lets clients attach it to a request, but it is not read
    // here. Other unknown members are refused.
    for (const auto& member : call)
        if (member.key() != "name" && member.key() != "arguments" && member.key() != "_meta")
            return tool_call_fail("Invalid YouTube tool call.");
    const auto* name_value = call.if_contains("name");
    if (!name_value || !name_value->is_string() || name_value->get_string().size() > 64)
        return tool_call_fail("Invalid YouTube tool name.");
    std::string_view name = name_value->get_string();
    // Static, so the reference bound to it below stays valid and no empty object is built for each
    // call.
    static const json::object no_arguments;
    const auto* given = call.if_contains("arguments");
    // Absent arguments and arguments that are not an object are both treated as empty. A tool with
    // required arguments then fails in its own checks.
    const json::object& arguments = given && given->is_object() ? given->get_object() : no_arguments;
    const std::string& pack = context.options.permission_pack;
    // "manage" includes what "upload" allows. Other packs get neither flag and keep the read
    // tools, which are not tied to a pack. These flags must agree with the tools that
    // youtube_mcp_tools lists.
    bool may_upload = pack == "upload" || pack == "manage";
    bool may_manage = pack == "manage";

    if (name == "youtube_channel_get") {
        TRY(check_youtube_tool_arguments(arguments, {}));
        return get_youtube_channel(context);
    }
    if (name == "youtube_video_get") {
        TRY(check_youtube_tool_arguments(arguments, {"videoId"}));
        auto video = TRY(youtube_identifier_argument(arguments, "videoId"));
        return youtube_api_get(context, google_hosts().youtube, "/youtube/v3/videos",
                               {{"part", "id,snippet,contentDetails,statistics,status"}, {"id", video}});
    }
    if (name == "youtube_videos_list")
        return list_youtube_videos(context, arguments);
    if (name == "youtube_playlists_list") {
        TRY(check_youtube_tool_arguments(arguments, {"maxResults", "pageToken"}));
        auto pairs = TRY(youtube_page_parameters(arguments, 50));
        pairs.emplace_back("part", "id,snippet,contentDetails,status");
        pairs.emplace_back("channelId", context.options.channel_id);
        return youtube_api_get(context, google_hosts().youtube, "/youtube/v3/playlists", pairs);
    }
    if (name == "youtube_comments_list") {
        TRY(check_youtube_tool_arguments(arguments, {"videoId", "maxResults", "pageToken"}));
        auto pairs = TRY(youtube_page_parameters(arguments, 100));
        auto video = TRY(youtube_identifier_argument(arguments, "videoId"));
        pairs.emplace_back("part", "id,snippet,replies");
        pairs.emplace_back("videoId", video);
        return youtube_api_get(context, google_hosts().youtube, "/youtube/v3/commentThreads", pairs);
    }
    if (name == "youtube_analytics_query")
        return query_youtube_analytics(context, arguments);
    // The permission is part of the condition, so a known tool without permission falls through to
    // the last line and gets the same answer as an unknown name.
    if (name == "youtube_upload_video" && may_upload)
        return upload_youtube_video(context, arguments);
    if (name == "youtube_update_video" && may_manage)
        return update_youtube_video(context, arguments);
    if (name == "youtube_reply_to_comment" && may_manage)
        return reply_to_youtube_comment(context, arguments);
    if (name == "youtube_add_video_to_playlist" && may_manage)
        return add_youtube_video_to_playlist(context, arguments);
    return tool_call_fail("This YouTube tool is not available with the connected permission pack.");
}

}  // namespace qm
