// The YouTube tools that change the channel, in process, against the
// loopback stand-in for Google of google_fixture.h: the upload's file checks
// (the file is opened once beneath the workspace root), its content type and
// destination, the start request, the streamed transfer and its resumption,
// and the update, reply and playlist tools.
#include "google_fixture.h"

#include "google/youtube_tool_calls.h"
#include "google/youtube_tool_server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* UPLOAD_CONNECTION = "00000000-0000-4000-8000-0000000000c2";
constexpr const char* UPLOAD_CHANNEL = "UCchannel0000000002";
// The fake answers this exact path and query, so the tool must ask for a resumable upload and name
// both parts in this order.
constexpr const char* START = "/upload/youtube/v3/videos?uploadType=resumable&part=snippet%2Cstatus";

// Starts the server in SetUp with the manage pack, since the tests need the upload as well as the
// update, reply and playlist tools. The token is fetched then, so the request counts in the tests
// hold no token request.
class YoutubeUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        google_ = &fake_google();
        fs::create_directories(temp_ / "data");
        YoutubeCredential credential{"client-2", std::string("secret 2"), "refresh-2", {}};
        ASSERT_TRUE(
            write_plugin_credential(keychain_in(temp_ / "data"), UPLOAD_CONNECTION, serialize_credential(credential)));
        google_->server->set("POST", "/token", json_reply(R"({"access_token":"access-u","expires_in":3600})"));
        // SetUp creates only the data directory itself, so this write must come before
        // fs::canonical below, which throws if root does not exist. The size of 1000 bytes returns
        // in the length and range headers, and the upper-case extension in the content type.
        write_file(temp_ / "root/clip.MOV", std::string(1000, 'v'));
        // This file exists and is not empty, so its place outside the root is the reason when it
        // is refused.
        write_file(temp_ / "outside/clip.mp4", "outside");
        context_ = start_youtube_mcp_server({UPLOAD_CONNECTION, UPLOAD_CHANNEL, "manage",
                                             fs::canonical(temp_ / "root")},
                                            temp_ / "data");
        ASSERT_TRUE(context_);
    }

    Result<json::value, std::string> call(const std::string& tool, json::object arguments)
    {
        json::value params = json::object{{"name", tool}, {"arguments", std::move(arguments)}};
        return call_youtube_tool(*context_, &params);
    }

    // Turns either outcome into text. A call that should fail but succeeds then shows its value in
    // the failed comparison, instead of reading an error that is not there.
    std::string message(const std::string& tool, json::object arguments)
    {
        auto value = call(tool, std::move(arguments));
        return value ? "succeeded: " + json::serialize(*value) : value.error();
    }

    // The answer to a start request: success, no body, and the address for the file in the
    // Location header.
    HttpReply destination(std::string location) { return HttpReply{200, "", {{"Location", std::move(location)}}}; }

    FakeGoogle* google_ = nullptr;
    TempDir temp_;
    // Declared after temp_, so it is destroyed first and the server's state is gone before its
    // directories are.
    std::unique_ptr<YoutubeMcpContext> context_;
};

TEST(YoutubeUploadContentType, FollowsTheExtension)
{
    // The extension is matched without regard to case. A name without one and an extension the
    // tool does not know, such as mkv, both fall back to video/mp4.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"clip.mov", "video/quicktime"}, {"CLIP.MP4", "video/mp4"}, {"clip", "video/mp4"},
        {"clip.MPEG", "video/mpeg"},     {"a.mpg", "video/mpeg"},   {"a.avi", "video/x-msvideo"},
        {"a.wmv", "video/x-ms-wmv"},     {"a.WebM", "video/webm"},  {"a.mkv", "video/mp4"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(youtube_upload_content_type(name), type) << name;
}

TEST_F(YoutubeUploadTest, FilesOutsideTheWorkspaceOrUnusableAreRefusedBeforeAnythingIsSent)
{
    // The link's own path lies inside the root and its target outside, so a check of the path's
    // text alone would let it through.
    fs::create_symlink(temp_ / "outside/clip.mp4", temp_ / "root/link.mp4");
    write_file(temp_ / "root/empty.mp4", "");
    auto from = google_->server->requests().size();
    // This sentence covers more than a place outside the root: an empty path and an empty file get
    // it too. A missing file has a sentence of its own.
    std::string contained = "The YouTube upload file must be contained in the active workspace.";
    struct Case {
        json::object arguments;
        std::string message;
    };
    // Each case carries one fault, so the message names the rule that fired. Without filePath the
    // file is "required", while an empty one is "not contained"; a missing and an empty title read
    // the same. The overlong path, title and category meet the general length rule: "123456789" is
    // all digits and still refused that way, while "1a" fails as a category. The privacy status is
    // matched with its case.
    std::vector<Case> cases = {
        {{{"title", "T"}}, "A YouTube upload file is required."},
        {{{"filePath", (temp_ / "outside/clip.mp4").string()}, {"title", "T"}}, contained},
        {{{"filePath", "../outside/clip.mp4"}, {"title", "T"}}, contained},
        {{{"filePath", "link.mp4"}, {"title", "T"}}, contained},
        {{{"filePath", ""}, {"title", "T"}}, contained},
        {{{"filePath", "empty.mp4"}, {"title", "T"}}, contained},
        {{{"filePath", "missing.mp4"}, {"title", "T"}}, "The YouTube upload file does not exist."},
        {{{"filePath", "clip\n.mp4"}, {"title", "T"}}, "The YouTube upload path is invalid."},
        {{{"filePath", std::string(4097, 'a')}, {"title", "T"}}, "Invalid YouTube tool arguments."},
        {{{"filePath", "clip.MOV"}}, "A YouTube video title is required."},
        {{{"filePath", "clip.MOV"}, {"title", ""}}, "A YouTube video title is required."},
        {{{"filePath", "clip.MOV"}, {"title", std::string(101, 't')}}, "Invalid YouTube tool arguments."},
        {{{"filePath", "clip.MOV"}, {"title", "T"}, {"privacyStatus", "Private"}},
         "The YouTube privacy status is invalid."},
        {{{"filePath", "clip.MOV"}, {"title", "T"}, {"categoryId", "1a"}}, "The YouTube category is invalid."},
        {{{"filePath", "clip.MOV"}, {"title", "T"}, {"categoryId", "123456789"}}, "Invalid YouTube tool arguments."},
        {{{"filePath", "clip.MOV"}, {"title", "T"}, {"tags", json::array(31, "t")}}, "Invalid YouTube tags."},
        {{{"filePath", "clip.MOV"}, {"title", "T"}, {"tags", json::array{"ok", ""}}}, "Invalid YouTube tag."},
    };
    for (const auto& item : cases)
        EXPECT_EQ(message("youtube_upload_video", item.arguments), item.message) << json::serialize(item.arguments);
    // Not even the start request goes out: the file and the arguments are checked before the first
    // contact.
    EXPECT_TRUE(google_->requests_since(from).empty());
}

TEST_F(YoutubeUploadTest, TheUploadAddressMustBeHttpsOnGooglesApiDomain)
{
    // The host must be matched by whole labels. evilgoogleapis.com ends in the right letters
    // without a dot before them, and googleapis.com.evil.example merely begins with them. An
    // address without a host is refused, while an explicit port 443 and a query are accepted.
    std::vector<std::pair<HttpReply, bool>> cases = {
        {HttpReply{200, "", {}}, false},
        {destination("/upload/session"), false},
        {destination("http://www.googleapis.com/upload/session"), false},
        {destination("https://localhost/upload/session"), false},
        {destination("https://evilgoogleapis.com/upload/session"), false},
        {destination("https://googleapis.com.evil.example/upload/session"), false},
        {destination("https://127.0.0.1/upload/session"), false},
        {destination("https://upload.googleapis.com/upload/session"), true},
        {destination("https://www.googleapis.com:443/upload/session?upload_id=x"), true},
    };
    for (const auto& [reply, usable] : cases) {
        HttpResponse response;
        response.status = 200;
        // The response is built by hand, so the header is entered under its lower-case name. The
        // part over the wire further down sends it as "Location".
        for (const auto& [name, value] : reply.headers)
            response.headers.emplace_back("location", value);
        auto checked = youtube_upload_destination(response);
        EXPECT_EQ(bool(checked), usable) << (reply.headers.empty() ? "none" : reply.headers[0].second);
        // An error exists only in a refused result, so it is read under this condition.
        if (!checked) {
            EXPECT_EQ(checked.error(), "YouTube returned an invalid upload destination.");
        }
    }
    // Over the wire: a destination on another host gets no file.
    google_->server->set("POST", START, destination("https://localhost:9/upload/elsewhere"));
    auto from = google_->server->requests().size();
    EXPECT_EQ(message("youtube_upload_video", {{"filePath", "clip.MOV"}, {"title", "T"}}),
              "YouTube returned an invalid upload destination.");
    // The single request is the start; a second one would mean that the file was sent to the other
    // host.
    EXPECT_EQ(google_->requests_since(from).size(), 1u);
    // A refused start gets the upload's own sentence, not the one about permissions and quota that
    // the read tools give for a 403.
    google_->server->set("POST", START, HttpReply{403, "", {}});
    EXPECT_EQ(message("youtube_upload_video", {{"filePath", "clip.MOV"}, {"title", "T"}}),
              "YouTube rejected the upload request.");
}

TEST_F(YoutubeUploadTest, AnInterruptedTransferGoesOnWhereYoutubeStopped)
{
    auto& server = *google_->server;
    // The address has to name a googleapis.com host to pass the destination check, although the
    // fake answers the requests sent to it.
    server.set("POST", START, destination("https://www.googleapis.com/upload/session-1"));
    // Three answers for three PUTs to one address: the first breaks the transfer off, the second
    // reports that bytes 0 to 399 have arrived, and the third completes the upload and returns the
    // video.
    server.queue("PUT", "/upload/session-1",
                 {HttpReply{200, "", {}, true}, HttpReply{308, "", {{"Range", "bytes=0-399"}}},
                  json_reply(R"({"id":"new-video"})")});
    auto from = server.requests().size();
    // An absolute path is accepted when it lies beneath the root. It is made canonical as the root
    // was in SetUp, so the two agree even if the temporary directory is reached through a link.
    auto value = call("youtube_upload_video", {{"filePath", fs::canonical(temp_ / "root/clip.MOV").string()},
                                               {"title", "Clip"},
                                               {"tags", json::array{"a"}}});
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->at("id"), "new-video");
    auto seen = google_->requests_since(from);
    // The four are the start, the whole file, the question how much arrived, and the rest of the
    // file.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].headers["x-upload-content-length"], "1000");
    EXPECT_EQ(seen[0].headers["x-upload-content-type"], "video/quicktime");
    // Only a title and tags were given, so category 22, the empty description and the private
    // status are the tool's defaults.
    EXPECT_EQ(
        json::parse(seen[0].body),
        json::parse(
            R"({"snippet":{"categoryId":"22","description":"","tags":["a"],"title":"Clip"},"status":{"privacyStatus":"private"}})"));
    EXPECT_EQ(seen[1].body, std::string(1000, 'v'));
    EXPECT_EQ(seen[1].headers["content-type"], "video/quicktime");
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer access-u");
    // The star in place of a range asks how much has arrived. It goes with an empty body, as no
    // part of the file is sent along.
    EXPECT_EQ(seen[2].headers["content-range"], "bytes */1000");
    EXPECT_EQ(seen[2].body, "");
    // Range ends are inclusive: 0-399 means 400 bytes arrived, so the rest starts at 400 and ends
    // at 999, which is 999 - 400 + 1 = 600 bytes.
    EXPECT_EQ(seen[3].headers["content-range"], "bytes 400-999/1000");
    EXPECT_EQ(seen[3].body, std::string(600, 'v'));
}

TEST_F(YoutubeUploadTest, UpdatesKeepWhatWasReadAndOnlyTouchTheChannelsVideos)
{
    auto& server = *google_->server;
    // The update reads the video from this target first. The test sets a new reply for it three
    // times, to give another channel's video, an owned one and none.
    std::string read = "/youtube/v3/videos?part=id%2Csnippet%2Cstatus&id=vid1";
    server.set(
        "GET", read,
        json_reply(
            R"({"items":[{"id":"vid1","snippet":{"channelId":"UCother000000000001","title":"x"},"status":{}}]})"));
    auto from = server.requests().size();
    EXPECT_EQ(message("youtube_update_video", {{"videoId", "vid1"}, {"title", "y"}}),
              "The video is not owned by the connected channel.");
    // The one request is the read. The owner is compared before the change is sent, so the refused
    // update makes no PUT.
    EXPECT_EQ(google_->requests_since(from).size(), 1u);

    // The category, the tags and embeddable are not arguments of the call below. They are here to
    // show that the update carries them over.
    server.set(
        "GET", read,
        json_reply(
            R"({"items":[{"id":"vid1","snippet":{"channelId":"UCchannel0000000002","title":"x","categoryId":"10","tags":["t"]},"status":{"privacyStatus":"public","embeddable":true}}]})"));
    // The PUT replaces the parts named in its query as a whole, so a field left out of the body
    // would be lost on the channel.
    server.set("PUT", "/youtube/v3/videos?part=snippet%2Cstatus", json_reply(R"({"id":"vid1"})"));
    from = server.requests().size();
    ASSERT_TRUE(call("youtube_update_video", {{"videoId", "vid1"}, {"privacyStatus", "unlisted"}}));
    auto seen = google_->requests_since(from);
    ASSERT_EQ(seen.size(), 2u);
    // The body is what was read with one change, privacyStatus from public to unlisted. The title
    // stays "x" because none was given.
    EXPECT_EQ(
        json::parse(seen[1].body),
        json::parse(
            R"({"id":"vid1","snippet":{"channelId":"UCchannel0000000002","title":"x","categoryId":"10","tags":["t"]},"status":{"privacyStatus":"unlisted","embeddable":true}})"));
    // A video that does not exist comes back as an empty list with a success status, so the tool
    // has to turn that into an error itself.
    server.set("GET", read, json_reply(R"({"items":[]})"));
    EXPECT_EQ(message("youtube_update_video", {{"videoId", "vid1"}}), "The YouTube video was not found.");

    EXPECT_EQ(message("youtube_reply_to_comment", {{"parentId", "c1"}}), "A YouTube reply is required.");
    EXPECT_EQ(message("youtube_reply_to_comment", {{"parentId", "c1"}, {"text", std::string(10001, 'r')}}),
              "Invalid YouTube tool arguments.");
    server.set("POST", "/youtube/v3/comments?part=snippet", json_reply(R"({"id":"reply"})"));
    server.set("POST", "/youtube/v3/playlistItems?part=snippet", json_reply(R"({"id":"item"})"));
    from = server.requests().size();
    ASSERT_TRUE(call("youtube_reply_to_comment", {{"parentId", "c1"}, {"text", "Thanks"}}));
    ASSERT_TRUE(call("youtube_add_video_to_playlist", {{"playlistId", "PL1"}, {"videoId", "vid1"}}));
    seen = google_->requests_since(from);
    // One request per tool: neither reads the comment, the playlist or the video before it writes.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"snippet":{"parentId":"c1","textOriginal":"Thanks"}})"));
    // The flat videoId argument is wrapped in a resourceId with its kind, which is the form the
    // playlist request takes.
    EXPECT_EQ(json::parse(seen[1].body),
              json::parse(
                  R"({"snippet":{"playlistId":"PL1","resourceId":{"kind":"youtube#video","videoId":"vid1"}}})"));
}

}  // namespace
}  // namespace qm::testing
