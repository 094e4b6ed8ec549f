// The YouTube tool server in process: its catalogue, its argument rules, the
// requests each read tool makes, the access-token cache, the result text and
// the upload's file and destination checks. Google's endpoints are the
// loopback stand-in of google_fixture.h.
#include "google_fixture.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "google/youtube_tool_calls.h"
#include "google/youtube_tool_server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// SetUp stores the credential under this key and start() passes the same key to the server, so
// both must go on using this one constant.
constexpr const char* TOOLS_CONNECTION = "00000000-0000-4000-8000-0000000000c1";
// The request targets in the tests below spell this id out in full. Changing it here means
// changing those strings too, because the fake matches the whole target.
constexpr const char* TOOLS_CHANNEL = "UCchannel0000000001";

// Gives a test its own data directory, workspace root and stored credential, and leaves starting
// the server to the test, which picks the permission pack. The fake's request log is read from a
// mark taken just before the step under test, so earlier traffic does not count.
class YoutubeToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        google_ = &fake_google();
        fs::create_directories(temp_ / "data");
        fs::create_directories(temp_ / "root");
        // The second field stays empty here, which is why the refresh body checked further down
        // holds a client id, a refresh token and a grant type and nothing else.
        YoutubeCredential credential{"client-1", std::nullopt, "refresh-1", {}};
        // A fatal failure in SetUp keeps the test body from running, so no test starts a server
        // without its credential.
        ASSERT_TRUE(
            write_plugin_credential(keychain_in(temp_ / "data"), TOOLS_CONNECTION, serialize_credential(credential)));
        // 3600 seconds less the 30 held back leaves 3570, long enough that no test meets a refresh
        // it did not ask for.
        google_->server->set("POST", "/token", json_reply(R"({"access_token":"access-1","expires_in":3600})"));
    }

    // The root is passed in canonical form. fs::canonical throws for a path that does not exist,
    // so SetUp has to create the directory first. The context goes back to the test, which may
    // then change its token state.
    std::unique_ptr<YoutubeMcpContext> start(const std::string& pack)
    {
        return start_youtube_mcp_server({TOOLS_CONNECTION, TOOLS_CHANNEL, pack, fs::canonical(temp_ / "root")},
                                        temp_ / "data");
    }

    // Builds the params of a tool call and goes straight to the dispatcher, with no transport in
    // between. The params are a local value, so the pointer handed over is good for the length of
    // this call.
    Result<json::value, std::string> call(YoutubeMcpContext& context, const std::string& tool, json::object arguments)
    {
        json::value params = json::object{{"name", tool}, {"arguments", std::move(arguments)}};
        return call_youtube_tool(context, &params);
    }

    FakeGoogle* google_ = nullptr;
    TempDir temp_;
};

// Keeps the order of the catalogue, so the comparisons below check the order of the tools as well
// as their presence.
std::vector<std::string> tool_names(const json::array& tools)
{
    std::vector<std::string> names;
    for (const auto& tool : tools)
        names.emplace_back(tool.at("name").as_string());
    return names;
}

// The packs build on one another: analytics and revenue offer the same six reads, upload adds one
// tool and manage three more. The indexes further down rest on that order: 0 is a read, 6 the
// upload and 9 the last of the ten.
TEST_F(YoutubeToolsTest, TheCatalogueFollowsThePermissionPack)
{
    std::vector<std::string> reads = {"youtube_channel_get",    "youtube_videos_list",   "youtube_video_get",
                                      "youtube_playlists_list", "youtube_comments_list", "youtube_analytics_query"};
    EXPECT_EQ(tool_names(youtube_mcp_tools("analytics")), reads);
    EXPECT_EQ(tool_names(youtube_mcp_tools("revenue")), reads);
    auto upload = reads;
    upload.push_back("youtube_upload_video");
    EXPECT_EQ(tool_names(youtube_mcp_tools("upload")), upload);
    auto manage = upload;
    manage.insert(manage.end(), {"youtube_update_video", "youtube_reply_to_comment", "youtube_add_video_to_playlist"});
    EXPECT_EQ(tool_names(youtube_mcp_tools("manage")), manage);

    auto tools = youtube_mcp_tools("manage");
    EXPECT_EQ(tools[0].at("annotations"),
              json::parse(R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true})"));
    EXPECT_EQ(tools[9].at("annotations").at("destructiveHint"), true);
    // JSON arrays compare in order, so the schema must list filePath before title. The objects
    // compared above may hold their members in a different order.
    EXPECT_EQ(tools[6].at("inputSchema").at("required"), json::parse(R"(["filePath","title"])"));
    EXPECT_EQ(tools[6].at("inputSchema").at("properties").at("privacyStatus").at("enum"),
              json::parse(R"(["private","unlisted","public"])"));
}

// Each read tool's request must carry exactly this path and query: the fake
// answers only that target.
TEST_F(YoutubeToolsTest, ReadToolsAskForTheirPathAndQuery)
{
    auto context = start("analytics");
    ASSERT_TRUE(context);
    auto& server = *google_->server;
    // This reply serves two tools. The uploads playlist UUlist appears in no argument, so the
    // video list can learn it from this reply alone before it asks for the playlistItems target
    // below.
    server.set(
        "GET", "/youtube/v3/channels?part=id%2Csnippet%2Cstatistics%2CcontentDetails%2Cstatus&id=UCchannel0000000001",
        json_reply(
            R"({"items":[{"id":"UCchannel0000000001","contentDetails":{"relatedPlaylists":{"uploads":"UUlist"}}}]})"));
    server.set("GET", "/youtube/v3/videos?part=id%2Csnippet%2CcontentDetails%2Cstatistics%2Cstatus&id=abc_DEF-1",
               json_reply(R"({"items":[{"id":"abc_DEF-1"}]})"));
    // The empty pageToken given by the caller is still sent as an empty parameter, not dropped.
    // The playlists request below, made without that argument, has no pageToken at all.
    server.set(
        "GET",
        "/youtube/v3/playlistItems?maxResults=7&pageToken=&part=id%2Csnippet%2CcontentDetails%2Cstatus&playlistId=UUlist",
        json_reply(R"({"kind":"playlistItems"})"));
    // The tool is called without arguments, so maxResults=25 here is the default limit.
    server.set(
        "GET",
        "/youtube/v3/playlists?maxResults=25&part=id%2Csnippet%2CcontentDetails%2Cstatus&channelId=UCchannel0000000001",
        json_reply(R"({"kind":"playlists"})"));
    // A space in a value becomes a plus sign, so "p 2" travels as p+2, while commas become %2C.
    // The limit of 100 is accepted here; the argument test shows 101 refused.
    server.set("GET", "/youtube/v3/commentThreads?maxResults=100&pageToken=p+2&part=id%2Csnippet%2Creplies&videoId=v1",
               json_reply(R"({"kind":"threads"})"));
    // 2024-02-29 is a real leap day and must pass the date check. The empty dimensions argument is
    // sent as an empty parameter.
    server.set("GET",
               "/v2/reports?ids=channel%3D%3DMINE&startDate=2024-02-29&endDate=2024-03-01&metrics=views&dimensions=",
               json_reply(R"({"kind":"report"})"));

    // The two replies that list items have no kind member, so "items" in the kind field tells the
    // loop to look for that member instead of comparing a kind.
    struct Case {
        std::string tool;
        json::object arguments;
        std::string kind;  // the reply's member that shows which route answered
    };
    std::vector<Case> cases = {
        {"youtube_channel_get", {}, "items"},
        {"youtube_video_get", {{"videoId", "abc_DEF-1"}}, "items"},
        {"youtube_videos_list", {{"maxResults", 7}, {"pageToken", ""}}, "playlistItems"},
        {"youtube_playlists_list", {}, "playlists"},
        {"youtube_comments_list", {{"videoId", "v1"}, {"maxResults", 100}, {"pageToken", "p 2"}}, "threads"},
        {"youtube_analytics_query",
         {{"startDate", "2024-02-29"}, {"endDate", "2024-03-01"}, {"metrics", "views"}, {"dimensions", ""}},
         "report"},
    };
    for (const auto& item : cases) {
        // The mark is taken again for each case, so requests_since returns what this one call
        // sent.
        auto from = server.requests().size();
        auto value = call(*context, item.tool, item.arguments);
        ASSERT_TRUE(value) << item.tool << ": " << value.error();
        if (item.kind == "items")
            EXPECT_TRUE(value->as_object().contains("items")) << item.tool;
        else
            EXPECT_EQ(value->at("kind"), item.kind.c_str()) << item.tool;
        // A tool may send more than one request, as the video list does, so the headers are read
        // from the last one, which is the request that produced the value.
        auto seen = google_->requests_since(from);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().headers["authorization"], "Bearer access-1");
        EXPECT_EQ(seen.back().headers["user-agent"], "Quillmarrow-Desktop/0.1");
    }
}

TEST_F(YoutubeToolsTest, CallsAndArgumentsAreChecked)
{
    auto context = start("analytics");
    ASSERT_TRUE(context);
    // Starting the server already fetches a token, so the mark is taken after it. Otherwise that
    // request would show up in the check that refused calls send nothing.
    auto from = google_->server->requests().size();
    std::string long_id(100, 'a');
    struct Case {
        std::string tool;
        json::object arguments;
        std::string message;
    };
    // The messages show which rule fires. A videoId of 129 letters breaks the length rule and gets
    // the general sentence, while "a.b" is short enough and fails on its characters. 2023-02-29
    // has the right form but is no date; 2024-01-011 is already too long. The upload lacks its
    // title yet gets the pack's sentence, so the pack is checked before the arguments.
    std::vector<Case> cases = {
        {"youtube_channel_get", {{"x", ""}}, "Invalid YouTube tool arguments."},
        {"youtube_videos_list", {{"maxResults", 0}}, "Invalid YouTube result limit."},
        {"youtube_videos_list", {{"maxResults", 51}}, "Invalid YouTube result limit."},
        {"youtube_videos_list", {{"maxResults", -1}}, "Invalid YouTube result limit."},
        {"youtube_videos_list", {{"maxResults", 10.5}}, "Invalid YouTube result limit."},
        {"youtube_playlists_list", {{"pageToken", std::string(513, 'p')}}, "Invalid YouTube tool arguments."},
        {"youtube_video_get", {{"videoId", "a.b"}}, "Invalid YouTube identifier."},
        {"youtube_video_get", {{"videoId", ""}}, "Invalid YouTube identifier."},
        {"youtube_video_get", {{"videoId", std::string(129, 'a')}}, "Invalid YouTube tool arguments."},
        {"youtube_video_get", {{"videoId", 5}}, "Invalid YouTube tool arguments."},
        {"youtube_comments_list", {{"videoId", "v"}, {"maxResults", 101}}, "Invalid YouTube result limit."},
        {"youtube_analytics_query",
         {{"startDate", "2024-01-01"}, {"endDate", "2024-01-02"}, {"metrics", ""}},
         "YouTube Analytics metrics are required."},
        {"youtube_analytics_query",
         {{"startDate", "2023-02-29"}, {"endDate", "2024-01-02"}, {"metrics", "views"}},
         "A YouTube Analytics date is invalid."},
        {"youtube_analytics_query",
         {{"startDate", "2024-01-011"}, {"endDate", "2024-01-02"}, {"metrics", "views"}},
         "Invalid YouTube tool arguments."},
        {"youtube_analytics_query",
         {{"endDate", "2024-01-02"}, {"metrics", "views"}},
         "A YouTube Analytics date is required."},
        {"youtube_upload_video",
         {{"filePath", "x"}},
         "This YouTube tool is not available with the connected permission pack."},
        {"youtube_nothing", {}, "This YouTube tool is not available with the connected permission pack."},
        {std::string(65, 'y'), {}, "Invalid YouTube tool name."},
    };
    for (const auto& item : cases) {
        auto value = call(*context, item.tool, item.arguments);
        ASSERT_FALSE(value) << item.tool << " " << json::serialize(item.arguments);
        EXPECT_EQ(value.error(), item.message) << item.tool << " " << json::serialize(item.arguments);
    }
    EXPECT_TRUE(google_->requests_since(from).empty()) << "refused calls reach nobody";

    // The tool and its pack are valid here, so the extra member beside the name is the reason for
    // the refusal. A null pointer stands for a request without params and gets the same sentence.
    json::value extra = json::object{{"name", "youtube_channel_get"}, {"other", 1}};
    EXPECT_EQ(call_youtube_tool(*context, &extra).error(), "Invalid YouTube tool call.");
    EXPECT_EQ(call_youtube_tool(*context, nullptr).error(), "Invalid YouTube tool call.");
    // A 100-letter id passes the identifier rule (the request then fails at
    // the fake, which knows no such video).
    EXPECT_EQ(call(*context, "youtube_video_get", {{"videoId", long_id}}).error(),
              "The requested YouTube resource was not found.");
}

// The steps depend on each other: the token is made to expire, the first refresh fails, and the
// second call must refresh again instead of going on with the old token.
TEST_F(YoutubeToolsTest, AnExpiredTokenIsRefreshedAndAFailedRefreshIsTriedAgain)
{
    auto context = start("analytics");
    ASSERT_TRUE(context);
    auto& server = *google_->server;
    server.set("GET",
               "/youtube/v3/channels?part=id%2Csnippet%2Cstatistics%2CcontentDetails%2Cstatus&id=UCchannel0000000001",
               json_reply(R"({"items":[]})"));
    // Setting the time to now makes the token due at once, since a later reading of the steady
    // clock cannot be smaller. The test need not wait.
    context->token.refresh_at = std::chrono::steady_clock::now();
    // The queued replies are used in order: the first refresh gets the 503, the next one the new
    // token.
    server.queue("POST", "/token",
                 {json_reply("{}", 503), json_reply(R"({"access_token":"access-2","expires_in":10})")});
    auto first = call(*context, "youtube_channel_get", {});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "The YouTube API request failed.");
    // A failed refresh leaves the old token in place, still past its time, which is what makes the
    // next call try again.
    EXPECT_EQ(context->token.token, "access-1");
    auto from = server.requests().size();
    ASSERT_TRUE(call(*context, "youtube_channel_get", {}));
    auto seen = google_->requests_since(from);
    // One request refreshes the token and one reads the channel. The second must already carry the
    // token that the first brought.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "client_id=client-1&refresh_token=refresh-1&grant_type=refresh_token");
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer access-2");
    // expires_in 10 is held to 60 seconds, less 30.
    auto left = context->token.refresh_at - std::chrono::steady_clock::now();
    // Ten seconds less 30 would be negative, so a value above 10 shows that the floor of 60 was
    // applied. The gap up to 30 leaves room for a slow run, because the clock is read after the
    // refresh.
    EXPECT_GT(left, std::chrono::seconds(10));
    EXPECT_LE(left, std::chrono::seconds(30));
    // The lifetime is held between 60 and 86400 seconds and then cut by 30: 3599 gives 3569, 0
    // gives 60 - 30 = 30, and 100000 gives 86400 - 30 = 86370. A missing value counts as 3600.
    EXPECT_EQ(google_token_lifetime(3599), std::chrono::seconds(3569));
    EXPECT_EQ(google_token_lifetime(0), std::chrono::seconds(30));
    EXPECT_EQ(google_token_lifetime(100'000), std::chrono::seconds(86'370));
    EXPECT_EQ(google_token_lifetime(std::nullopt), std::chrono::seconds(3570));
}

// Calls the reply reader directly, without a server. Most of the error replies have an empty body,
// so their sentences come from the status alone.
TEST(YoutubeReplies, StatusesAndBodiesBecomeValuesOrSentences)
{
    auto response = [](int status, std::string body) {
        HttpResponse reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    };
    // A success needs a body that parses as JSON, and an array at the top level will do. The 204
    // below is a success status too, but its empty body is not JSON.
    EXPECT_EQ(read_youtube_response(response(200, "[1]")).value(), json::parse("[1]"));
    EXPECT_EQ(read_youtube_response(response(204, "")).error(), "The YouTube API returned an invalid response.");
    EXPECT_EQ(read_youtube_response(response(302, "")).error(), "The YouTube API request failed.");
    EXPECT_EQ(read_youtube_response(response(400, "{}")).error(), "The YouTube API request failed.");
    EXPECT_EQ(read_youtube_response(response(401, "")).error(),
              "The YouTube authorization expired. Reconnect the channel.");
    EXPECT_EQ(read_youtube_response(response(403, "")).error(),
              "YouTube denied this operation. Check the connected permissions and API quota.");
    EXPECT_EQ(read_youtube_response(response(404, "")).error(), "The requested YouTube resource was not found.");
    EXPECT_EQ(read_youtube_response(response(429, "")).error(),
              "The YouTube API quota or rate limit has been reached.");
}

// The 4 MiB cap over the wire: exactly 4 MiB is read, one byte more is
// refused, with or without a declared length.
TEST_F(YoutubeToolsTest, RepliesAreCappedAtFourMebibytes)
{
    auto context = start("analytics");
    ASSERT_TRUE(context);
    // Two quotes and 4194302 letters make exactly 4194304 bytes, and the whole is one JSON string,
    // so the reply at the cap can also be parsed.
    std::string exact = "\"" + std::string(4 * 1024 * 1024 - 2, 'x') + "\"";
    std::string path =
        "/youtube/v3/channels?part=id%2Csnippet%2Cstatistics%2CcontentDetails%2Cstatus&id=UCchannel0000000001";
    auto& server = *google_->server;
    server.set("GET", path, json_reply(exact));
    EXPECT_TRUE(call(*context, "youtube_channel_get", {}));
    for (bool announce : {true, false}) {
        // The extra byte is a space, which JSON allows after a value. The size is therefore the
        // one thing that can cause the refusal.
        auto reply = json_reply(exact + " ");
        // Without a declared length the reader cannot refuse up front and has to notice the excess
        // while the body arrives.
        reply.announce_length = announce;
        server.set("GET", path, reply);
        auto value = call(*context, "youtube_channel_get", {});
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), "The YouTube API response was too large.");
    }
}

TEST(YoutubeToolResult, TheTextIsCutOnACharacterBoundaryAndTheValueKeptWhole)
{
    // "é" is two bytes; the indented text of a string is the quoted string.
    std::string text;
    // 300000 letters of two bytes and two quotes make 600002 bytes. This has to stay above
    // YOUTUBE_RESULT_TEXT_LIMIT, or nothing is cut.
    for (int i = 0; i < 300'000; ++i)
        text += "é";
    json::value value = json::value(text);
    auto result = youtube_tool_result(value);
    const auto& shown = result.at("content").at(0).at("text").as_string();
    EXPECT_LE(shown.size(), YOUTUBE_RESULT_TEXT_LIMIT);
    // The opening quote is one byte, so letters end at odd offsets. With a limit of 10, the quote
    // and four letters fill 9 bytes and the fifth would end at 11; the cut may therefore fall one
    // byte short, but no more.
    EXPECT_GE(shown.size(), YOUTUBE_RESULT_TEXT_LIMIT - 1);
    EXPECT_TRUE(is_valid_utf8(std::string_view(shown.data(), shown.size())));
    EXPECT_EQ(result.at("structuredContent"), value);
    EXPECT_FALSE(result.contains("isError"));

    // The reply is compared as text, so the order of its members counts. The id comes back with
    // the type it had: a string here, null and a number below.
    EXPECT_EQ(youtube_tool_error_reply(json::value("a"), "Short."),
              R"({"error":{"code":-32000,"message":"Short."},"id":"a","jsonrpc":"2.0"})");
    // A message of 257 letters is replaced as a whole by the general sentence, not shortened. The
    // one below is short but holds a letter outside ASCII, and is replaced as well.
    EXPECT_EQ(youtube_tool_error_reply(nullptr, std::string(257, 'x')),
              R"({"error":{"code":-32000,"message":"YouTube tool failed."},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(youtube_tool_error_reply(1, "Ünicode"),
              R"({"error":{"code":-32000,"message":"YouTube tool failed."},"id":1,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace qm::testing
