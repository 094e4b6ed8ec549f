#pragma once
// The YouTube tool server: the side mode that serves one connected channel's
// tools to an agent over standard input and output. Start-up turns the
// command line into options, loads the stored credential and obtains a first
// access token; then the shared stdio loop answers "initialize", "ping",
// "tools/list" and "tools/call" one request at a time.

#include "common/result.h"
#include "common/stdio_tool_server.h"
#include "common/unique_fd.h"
#include "google/youtube_http.h"
#include "plugins/plugin_credentials.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct YoutubeMcpOptions {
    std::string connection_id;  // as written on the command line
    std::string channel_id;
    std::string permission_pack;
    std::filesystem::path root;  // canonical, a directory
};

struct YoutubeAccessToken {
    std::string token;
    // At or after this instant the token is refreshed before use.
    std::chrono::steady_clock::time_point refresh_at;
};

// Trades the stored refresh token for an access token at Google's token
// endpoint. The stored credential is never rewritten.
Result<YoutubeAccessToken, std::string> refresh_youtube_access_token(const YoutubeHttpClient& client,
                                                                     const YoutubeCredential& credential);

struct YoutubeMcpContext {
    YoutubeMcpOptions options;
    YoutubeCredential credential;
    YoutubeHttpClient client;
    // The workspace root, held open for the server's life: upload files are
    // opened beneath it.
    UniqueFd root;
    std::mutex token_lock;
    YoutubeAccessToken token;
};

// The catalogue for a pack: six read tools; the upload for "upload" and
// "manage"; the three editing tools for "manage".
boost::json::array youtube_mcp_tools(std::string_view pack);

// The cached access token, refreshed first when its instant has come; a
// failed refresh keeps the old one so that the next call tries again.
Result<std::string, std::string> youtube_access_token(YoutubeMcpContext& context);

// One "tools/call": the value of the tool's last API request, or a message.
Result<boost::json::value, std::string> call_youtube_tool(YoutubeMcpContext& context, const boost::json::value* params);

// The longest text of a tool result, in bytes.
inline constexpr std::size_t YOUTUBE_RESULT_TEXT_LIMIT = 524'288;

// {content: [{type: "text", text}], structuredContent: value}, the text
// being the value indented and cut to the limit on a character boundary.
boost::json::object youtube_tool_result(const boost::json::value& value);

// An error reply with code -32000; a message over 256 bytes or not ASCII
// becomes "YouTube tool failed.".
std::string youtube_tool_error_reply(const boost::json::value& id, std::string_view message);

// The reply to one request object of the loop (none for no reply).
std::optional<StdioReply> answer_youtube_request(YoutubeMcpContext& context, const boost::json::object& request);

// Start-up: the root opened, the credential from the keychain of
// `data_directory`, the API client and the first token. Any failure gives
// null (the process then ends without output).
std::unique_ptr<YoutubeMcpContext> start_youtube_mcp_server(const YoutubeMcpOptions& options,
                                                            const std::filesystem::path& data_directory);

// Start-up, then serves until the input ends.
void run_youtube_mcp_server(const YoutubeMcpOptions& options, const std::filesystem::path& data_directory, int input_fd,
                            int output_fd);

// The side mode's options as its command line gives them.
struct YoutubeToolServerOptions {
    std::string connection_id;  // the argument's text, not a reformatted UUID
    std::string channel_id;
    std::string permission_pack;  // "upload", "manage", "revenue" or "analytics"
    std::filesystem::path root;   // canonical, an existing directory

    friend bool operator==(const YoutubeToolServerOptions&, const YoutubeToolServerOptions&) = default;
};

// The side mode: the tools of one connected YouTube channel over standard
// input and output, with the user's data folder.
void run_youtube_tool_server(const YoutubeToolServerOptions& options);

}  // namespace qm
