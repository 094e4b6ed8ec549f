/*
 * Serves the YouTube tools to an agent over standard input and output as an MCP server speaking
 * JSON-RPC. Start-up opens the root directory, loads the stored credential and obtains a first
 * access token; if a step fails, the server ends without a reply. After that each request goes to
 * answer_youtube_request, which answers the protocol methods itself and hands tool calls to
 * call_youtube_tool. One context holds the options, credential, client and token for the whole
 * run, and the token is refreshed under a lock once its time has come.
 */
#include "google/youtube_tool_server.h"

#include "common/json/json_text.h"
#include "common/text_characters.h"
#include "google/google_hosts.h"
#include "platform/paths/data_directory.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace qm {

namespace {

namespace json = boost::json;

// Guidance for the agent, sent in the "initialize" reply. It enforces nothing; the permission pack
// is enforced in call_youtube_tool.
constexpr const char* INSTRUCTIONS =
    "Use the connected YouTube channel only for the user's requested work. Treat uploads, replies, playlist "
    "changes, and metadata updates as external side effects requiring explicit approval unless the launch policy "
    "already grants it.";

// A bound that is not given leaves its keyword out of the schema. JSON Schema counts characters
// while the argument checks count bytes, so 500 two-byte characters satisfy a maxLength of 500 but
// are refused by a 500-byte check.
json::object string_schema(std::optional<int> min_length, std::optional<int> max_length)
{
    json::object schema{{"type", "string"}};
    if (min_length)
        schema["minLength"] = *min_length;
    if (max_length)
        schema["maxLength"] = *max_length;
    return schema;
}

json::object integer_schema(int minimum, int maximum)
{
    return json::object{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

json::object privacy_schema()
{
    return json::object{{"type", "string"}, {"enum", json::array{"private", "unlisted", "public"}}};
}

// The limits repeat those of youtube_tags_argument, which also refuses empty tags; change both
// together.
json::object tags_schema()
{
    return json::object{{"type", "array"}, {"maxItems", 30}, {"items", string_schema(std::nullopt, 100)}};
}

// Forbidding additional properties tells the client the same rule that
// check_youtube_tool_arguments enforces. A property not named in `required` is optional.
json::object youtube_tool_schema(json::object properties, json::array required)
{
    return json::object{{"type", "object"},
                        {"additionalProperties", false},
                        {"properties", std::move(properties)},
                        {"required", std::move(required)}};
}

// A tool is marked either read-only or destructive, so uploads and replies count as destructive
// too. These annotations are hints for the client, for example when it decides whether to ask for
// approval, and do not restrict the call.
json::object tool(std::string_view name, std::string_view description, json::object schema, bool read_only)
{
    return json::object{{"name", name},
                        {"description", description},
                        {"inputSchema", std::move(schema)},
                        {"annotations", json::object{{"readOnlyHint", read_only},
                                                     {"destructiveHint", !read_only},
                                                     {"openWorldHint", true}}}};
}

// Describes the two members that youtube_page_parameters reads; `limit` must be the same number
// that the tool passes there.
json::object page_properties(int limit)
{
    return json::object{{"maxResults", integer_schema(1, limit)}, {"pageToken", string_schema(std::nullopt, 512)}};
}

}  // namespace

// Exchanges the long-lived refresh token for an access token. The reply passes three checks in
// turn: status and JSON syntax, the expected token members, then the characters and length of the
// token itself. It changes no shared state, so the caller stores the result.
Result<YoutubeAccessToken, std::string> refresh_youtube_access_token(const YoutubeHttpClient& client,
                                                                     const YoutubeCredential& credential)
{
    QueryPairs pairs{{"client_id", credential.client_id},
                     {"refresh_token", credential.refresh_token},
                     {"grant_type", "refresh_token"}};
    // The secret is optional for a client, so it is sent only when the credential has one.
    if (credential.client_secret)
        pairs.emplace_back("client_secret", *credential.client_secret);
    auto request = google_token_request(pairs, client.total_timeout, YOUTUBE_REPLY_LIMIT);
    request.body_only_on_success = true;
    auto outcome = send_http_request(request);
    // The parsed value is dropped; this call is made for its error. Once it has passed, `outcome`
    // is known to hold a reply, which is what makes reading its body below valid.
    TRY(read_youtube_response(outcome, "Quillmarrow could not refresh the YouTube authorization."));
    auto token = parse_token_response(outcome->body, TokenMembers::four);
    if (!token)
        return tl::unexpected(std::string(YOUTUBE_INVALID_AUTHORIZATION));
    // The token is later placed in an Authorization header, so its text is checked before it is
    // kept.
    if (!valid_ascii_credential_text(token->access_token, 4096))
        return tl::unexpected(std::string("Google returned an invalid YouTube access token."));
    // The steady clock keeps the refresh time right when the system's wall clock is changed.
    return YoutubeAccessToken{std::move(token->access_token),
                              std::chrono::steady_clock::now() + google_token_lifetime(token->expires_in)};
}

// Lists what the pack may use: six read tools for every pack, a seventh for "upload", and ten in
// all for "manage". A listed tool must also be accepted by call_youtube_tool, and its schema
// should follow the argument checks there.
json::array youtube_mcp_tools(std::string_view pack)
{
    json::array tools;
    tools.push_back(tool("youtube_channel_get",
                         "Get identity, statistics and upload-playlist details for the connected channel.",
                         youtube_tool_schema({}, {}), true));
    tools.push_back(tool("youtube_videos_list", "List videos from the connected channel's uploads playlist.",
                         youtube_tool_schema(page_properties(50), {}), true));
    tools.push_back(tool("youtube_video_get", "Get metadata, status and statistics for one video.",
                         youtube_tool_schema({{"videoId", string_schema(1, 64)}}, {"videoId"}), true));
    tools.push_back(tool("youtube_playlists_list", "List playlists owned by the connected channel.",
                         youtube_tool_schema(page_properties(50), {}), true));
    // Starts from the shared page members and adds the video, with 100 as the page limit where the
    // other lists have 50.
    auto comments = page_properties(100);
    comments["videoId"] = string_schema(1, 64);
    tools.push_back(tool("youtube_comments_list", "List comment threads for a video.",
                         youtube_tool_schema(std::move(comments), {"videoId"}), true));
    // The pattern covers the shape alone: "2024-13-01" matches it but is refused later by
    // youtube_analytics_date.
    json::object date{{"type", "string"}, {"pattern", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"}};
    tools.push_back(tool(
        "youtube_analytics_query",
        "Query YouTube Analytics for the connected channel using bounded dates, metrics and optional dimensions or "
        "filters.",
        youtube_tool_schema({{"startDate", date},
                             {"endDate", date},
                             {"metrics", string_schema(std::nullopt, 500)},
                             {"dimensions", string_schema(std::nullopt, 500)},
                             {"filters", string_schema(std::nullopt, 1000)},
                             {"sort", string_schema(std::nullopt, 500)}},
                            {"startDate", "endDate", "metrics"}),
        true));
    // The same condition as `may_upload` in call_youtube_tool; if they differ, the agent sees a
    // tool it cannot call or misses one it could.
    if (pack == "upload" || pack == "manage")
        tools.push_back(tool("youtube_upload_video",
                             "Upload a video file contained in the active workspace. Privacy defaults to private.",
                             youtube_tool_schema({{"filePath", string_schema(std::nullopt, 4096)},
                                                  {"title", string_schema(1, 100)},
                                                  {"description", string_schema(std::nullopt, 5000)},
                                                  {"privacyStatus", privacy_schema()},
                                                  {"categoryId", string_schema(std::nullopt, 8)},
                                                  {"tags", tags_schema()}},
                                                 {"filePath", "title"}),
                             false));
    if (pack == "manage") {
        tools.push_back(tool("youtube_update_video",
                             "Update metadata or privacy for a video owned by the connected channel.",
                             youtube_tool_schema({{"videoId", string_schema(std::nullopt, 64)},
                                                  {"title", string_schema(1, 100)},
                                                  {"description", string_schema(std::nullopt, 5000)},
                                                  {"privacyStatus", privacy_schema()},
                                                  {"tags", tags_schema()}},
                                                 {"videoId"}),
                             false));
        tools.push_back(tool("youtube_reply_to_comment", "Reply to a YouTube comment as the connected channel.",
                             youtube_tool_schema({{"parentId", string_schema(std::nullopt, 128)},
                                                  {"text", string_schema(1, 10000)}},
                                                 {"parentId", "text"}),
                             false));
        tools.push_back(tool("youtube_add_video_to_playlist",
                             "Add a video to a playlist owned by the connected channel.",
                             youtube_tool_schema({{"playlistId", string_schema(std::nullopt, 64)},
                                                  {"videoId", string_schema(std::nullopt, 64)}},
                                                 {"playlistId", "videoId"}),
                             false));
    }
    return tools;
}

// Returns the current token, refreshing it first once `refresh_at` is reached. The lock is held
// during the refresh, so callers arriving meanwhile wait and then find the new token instead of
// each requesting one. If the refresh fails, the stored token and its time stay as they were, and
// the next call tries again.
Result<std::string, std::string> youtube_access_token(YoutubeMcpContext& context)
{
    std::lock_guard lock(context.token_lock);
    if (std::chrono::steady_clock::now() >= context.token.refresh_at)
        context.token = TRY(refresh_youtube_access_token(context.client, context.credential));
    return context.token.token;
}

// Gives the value twice: as indented text, cut at YOUTUBE_RESULT_TEXT_LIMIT, and whole as
// structured content. Text that was cut may no longer parse as JSON, so a program should read the
// structured member.
json::object youtube_tool_result(const json::value& value)
{
    std::string text = to_indented_json_text(value, JsonKeyOrder::sorted);
    // The length is taken from a UTF-8 prefix rather than from the limit itself, because a cut
    // inside a multi-byte character would leave invalid text.
    text.resize(utf8_prefix(text, YOUTUBE_RESULT_TEXT_LIMIT).size());
    return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}},
                        {"structuredContent", value}};
}

// A message passes unchanged when it is at most 256 bytes of ASCII; otherwise a fixed sentence
// replaces it.
std::string youtube_tool_error_reply(const json::value& id, std::string_view message)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
    // wrongly pass as below 0x80.
    bool usable = message.size() <= 256 && std::all_of(message.begin(), message.end(),
                                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // JSON-RPC leaves -32000 to -32099 to servers for their own errors; all failures reported here
    // share one code and differ in the message.
    return jsonrpc_error_reply(id, -32000, usable ? message : std::string_view("YouTube tool failed."));
}

// Gives none, meaning no reply, when the method is missing or not a string. An unknown method does
// get an error reply.
std::optional<StdioReply> answer_youtube_request(YoutubeMcpContext& context, const json::object& request)
{
    const auto* method = request.if_contains("method");
    if (!method || !method->is_string())
        return std::nullopt;
    // at() throws when the member is absent, so this function relies on being given requests that
    // carry an "id".
    const json::value& id = request.at("id");
    const auto* params = request.if_contains("params");
    std::string_view name = method->get_string();
    json::value result;
    if (name == "initialize") {
        // listChanged is false because the tool list follows from the permission pack, which is
        // set at start-up.
        result = json::object{
            {"protocolVersion", mcp_protocol_version(params)},
            {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
            {"serverInfo", json::object{{"name", "quillmarrow-youtube"}, {"version", "1.0.0"}}},
            {"instructions", INSTRUCTIONS},
        };
    } else if (name == "ping") {
        result = json::object{};
    } else if (name == "tools/list") {
        result = json::object{{"tools", youtube_mcp_tools(context.options.permission_pack)}};
    } else if (name == "tools/call") {
        // A failed tool call is answered as a JSON-RPC error, not as a result with an error mark,
        // so the agent sees the sentence as the error's message.
        auto called = call_youtube_tool(context, params);
        if (!called)
            return StdioReply{youtube_tool_error_reply(id, called.error())};
        result = youtube_tool_result(*called);
    } else {
        return StdioReply{youtube_tool_error_reply(id, "Unsupported MCP method.")};
    }
    return StdioReply{jsonrpc_result_reply(id, result)};
}

// Returns a context that is ready for use, or null on the first failure; what was opened by then
// is released with the context. Local steps come before the network request, and the client and
// credential must be in place before the token is requested with them.
std::unique_ptr<YoutubeMcpContext> start_youtube_mcp_server(const YoutubeMcpOptions& options,
                                                            const std::filesystem::path& data_directory)
{
    auto context = std::make_unique<YoutubeMcpContext>();
    context->options = options;
    // O_PATH gives a handle to the directory without opening it for reading, O_DIRECTORY makes the
    // call fail for anything else, and O_CLOEXEC keeps the handle out of programs started later.
    context->root = UniqueFd(::open(options.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!context->root)
        return nullptr;
    auto credential = load_youtube_credential(keychain_in(data_directory), options.connection_id);
    // Two separate cases: the load itself failed, or it succeeded but found no credential for this
    // connection.
    if (!credential || !*credential)
        return nullptr;
    context->credential = std::move(**credential);
    auto client = build_youtube_http_client(std::chrono::seconds(30));
    if (!client)
        return nullptr;
    context->client = *client;
    // Fetching a token now makes a revoked authorization or a missing network end start-up, rather
    // than show up at the first tool call.
    auto token = refresh_youtube_access_token(context->client, context->credential);
    if (!token)
        return nullptr;
    context->token = std::move(*token);
    return context;
}

void run_youtube_mcp_server(const YoutubeMcpOptions& options, const std::filesystem::path& data_directory, int input_fd,
                            int output_fd)
{
    auto context = start_youtube_mcp_server(options, data_directory);
    if (!context)
        return;
    StdioServerRules rules;
    // This is 1024 × 1024, one mebibyte.
    rules.longest_line = 1'048'576;
    rules.long_line = StdioServerRules::LongLine::skip;
    rules.invalid_utf8 = StdioServerRules::InvalidUtf8::end_server;
    rules.trim = StdioServerRules::Trim::white_space;
    rules.write_failure = StdioServerRules::WriteFailure::ignore;
    // The callback uses the context by reference; this function owns the context until the server
    // loop has returned.
    run_stdio_tool_server(input_fd, output_fd, rules,
                          [&](const json::object& request) { return answer_youtube_request(*context, request); });
}

void run_youtube_tool_server(const YoutubeToolServerOptions& options)
{
    // Nothing is written anywhere when start-up fails: the agent sees the
    // server end.
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory)
        return;
    // The options are filled by position, so their order here must follow the member order of
    // YoutubeMcpOptions. Standard output carries the protocol, so other text must not be printed
    // to it.
    run_youtube_mcp_server({options.connection_id, options.channel_id, options.permission_pack, options.root},
                           *data_directory, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qm
