// The YouTube tool server as a process: the test build of the executable in
// its side mode, driven by raw lines and by the official MCP SDK client, with
// Google's endpoints played by the loopback stand-in of google_fixture.h;
// and a 1 GiB upload streamed to a stand-in for Google's upload endpoint.
#include "google_fixture.h"
#include "side_mode_runner.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Both the stored credential and the --connection argument use this id, which is how the launched
// process and store_credential come to mean the same entry.
constexpr const char* SIDE_MODE_CONNECTION = "00000000-0000-4000-8000-0000000000e1";
// Goes to the process as --channel. The SDK client test spells the same id out in its stubbed
// request path, so the two change together.
constexpr const char* CHANNEL = "UCchannel0000000004";

class YoutubeSideModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first call starts the server and sets the environment variables that lead child
        // processes to it, so it has to come before any process is launched.
        google_ = &fake_google();
        fs::create_directories(temp_ / "data");
        fs::create_directories(temp_ / "root");
        // Set again for each test because the refused-refresh case below replaces this reply with
        // a 400.
        google_->server->set("POST", "/token", json_reply(R"({"access_token":"access-s","expires_in":3600})"));
    }

    void store_credential(const char* connection = SIDE_MODE_CONNECTION)
    {
        YoutubeCredential credential{"client-s", std::nullopt, "refresh-s", {}};
        // The keychain sits in the same data folder that the launched process receives as
        // QUILLMARROW_DATA_DIR; with another folder the server would start without a credential.
        ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), connection, serialize_credential(credential)));
    }

    std::vector<std::string> arguments(const std::string& pack)
    {
        return {"--quillmarrow-youtube-mcp",
                "--connection",
                SIDE_MODE_CONNECTION,
                "--channel",
                CHANNEL,
                "--permission",
                pack,
                "--root",
                (temp_ / "root").string()};
    }

    // Not owned: points to the static object in fake_google(), which outlives each test.
    FakeGoogle* google_ = nullptr;
    TempDir temp_;
};

TEST_F(YoutubeSideModeTest, LinesAreAnsweredByTheYoutubeServersRules)
{
    store_credential();
    // Ten lines go in and five replies are expected. The lines without an id, without a method or
    // without valid JSON get none. The bytes ff fe are not UTF-8, and the valid ping with id 5
    // after them is not answered either.
    std::string input =
        std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n") +
        "  {\"id\":\"two\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"anything\"}}  \n" +
        "{\"method\":\"tools/list\"}\n" + "not json\n" + "{\"id\":3}\n" + "{\"id\":null,\"method\":\"ping\"}\n" +
        "{\"id\":{\"k\":1},\"method\":\"notifications/initialized\"}\n" +
        "{\"id\":4,\"method\":\"ping\",\"params\":5}\n" + "\xff\xfe\n" + "{\"id\":5,\"method\":\"ping\"}\n";
    auto output = run_side_mode(temp_, arguments("analytics"), input);
    EXPECT_TRUE(output.exited);
    EXPECT_EQ(output.stderr_text, "");
    std::vector<json::value> replies;
    std::size_t start = 0;
    // The step moves start past the newline before the next search uses it. Text after the last
    // newline is not parsed, so a reply counts only once its line is complete.
    for (auto end = output.stdout_text.find('\n'); end != std::string::npos;
         start = end + 1, end = output.stdout_text.find('\n', start))
        replies.push_back(json::parse(output.stdout_text.substr(start, end - start)));
    // Fatal, since the checks below index up to replies[4].
    ASSERT_EQ(replies.size(), 5u) << output.stdout_text;
    // The first request names no protocol version and gets this default; the second one's
    // "anything" is echoed back.
    EXPECT_EQ(replies[0].at("result").at("protocolVersion"), "2024-11-05");
    EXPECT_EQ(replies[0].at("result").at("serverInfo"),
              json::parse(R"({"name":"quillmarrow-youtube","version":"1.0.0"})"));
    // Compared as raw text because equality of parsed objects ignores key order, and the order of
    // the written keys matters here.
    EXPECT_TRUE(output.stdout_text.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities")"));
    EXPECT_EQ(replies[1].at("id"), "two");
    EXPECT_EQ(replies[1].at("result").at("protocolVersion"), "anything");
    // An id that is present but null still counts as a request, unlike the tools/list line, which
    // has no id at all.
    EXPECT_EQ(replies[2], json::parse(R"({"id":null,"jsonrpc":"2.0","result":{}})"));
    // With an id, even a notification's name is answered, here with an error that returns the
    // object id unchanged.
    EXPECT_EQ(replies[3],
              json::parse(
                  R"({"error":{"code":-32000,"message":"Unsupported MCP method."},"id":{"k":1},"jsonrpc":"2.0"})"));
    EXPECT_EQ(replies[4].at("id"), 4);
}

TEST_F(YoutubeSideModeTest, WithoutACredentialTheServerEndsSilently)
{
    // No credential has been stored yet, so even a valid ping stays unanswered while the exit code
    // is still 0.
    auto output = run_side_mode(temp_, arguments("manage"), "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_TRUE(output.exited);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.stdout_text, "");
    EXPECT_EQ(output.stderr_text, "");
    // A refused first refresh ends it the same way.
    store_credential();
    google_->server->set("POST", "/token", json_reply("{}", 400));
    output = run_side_mode(temp_, arguments("manage"), "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(output.stdout_text, "");
    EXPECT_EQ(output.stderr_text, "");
}

TEST_F(YoutubeSideModeTest, TheMcpSdkClientListsThePacksToolsAndCallsOne)
{
    store_credential();
    // The query is part of the registered path, with the commas of the part list encoded as %2C.
    google_->server->set(
        "GET", "/youtube/v3/channels?part=id%2Csnippet%2Cstatistics%2CcontentDetails%2Cstatus&id=UCchannel0000000004",
        json_reply(R"({"items":[{"id":"UCchannel0000000004","snippet":{"title":"Mine"}}]})"));
    // The number is how many tools the pack lists, so adding a tool to a pack changes it here. The
    // same tool is called under all three packs.
    for (auto [pack, count] : {std::pair{"revenue", 6u}, std::pair{"upload", 7u}, std::pair{"manage", 10u}}) {
        auto request = process_request_new(temp_.path());
        // run_side_mode is bypassed here, so the data folder holding the credential has to be
        // passed explicitly.
        request.environment = {{"QM_MCP_SDK_DIR", mcp_sdk_directory().string()},
                               {"QUILLMARROW_DATA_DIR", (temp_ / "data").string()}};
        request.timeout = std::chrono::seconds(120);
        auto ran = run_process("node",
                               {std::string(QM_GOOGLE_FIXTURES) + "/mcp_youtube_client.mjs", QM_GOOGLE_SIDE_MODES, pack,
                                (temp_ / "root").string(), "youtube_channel_get", "{}"},
                               request, new_cancel_flag());
        ASSERT_TRUE(ran);
        auto printed = json::parse(ran->stdout_text);
        ASSERT_FALSE(printed.as_object().contains("error")) << ran->stdout_text << ran->stderr_text;
        EXPECT_EQ(printed.at("tools").as_array().size(), count) << pack;
        EXPECT_EQ(printed.at("server").at("name"), "quillmarrow-youtube");
        EXPECT_EQ(printed.at("result").at("structuredContent").at("items").at(0).at("snippet").at("title"), "Mine");
        EXPECT_EQ(printed.at("result").at("content").at(0).at("type"), "text");
    }
}

// A sparse file of 1 GiB (with a few written bytes so that order matters)
// goes to the upload stand-in in one streamed transfer that is cut once and
// resumed where the stand-in stopped. The side mode's peak memory is the
// benchmark's business (bench/youtube_upload_bench.cpp).
TEST_F(YoutubeSideModeTest, AGibibyteFileStreamsAndResumesAfterAnInterruption)
{
    constexpr std::uint64_t SIZE = 1ull << 30;
    YoutubeCredential credential{"client-b", std::nullopt, "refresh-b", {}};
    // This id is not among the arguments given to the script below, unlike the data folder it is
    // stored in.
    ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), "00000000-0000-4000-8000-0000000000d1",
                                        serialize_credential(credential)));
    {
        auto path = temp_ / "root" / "big.mp4";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the empty file to full length without writing its data, so the gaps read as
        // zeros.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(SIZE)), 0);
        // Marks far apart make the hash depend on position: a piece lost, repeated or moved would
        // show. The last one starts at 1073741819 and ends one byte before the end of the file.
        for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{300'000'000}, std::uint64_t{700'000'001}, SIZE - 5})
            ASSERT_EQ(::pwrite(fd, "mark", 4, static_cast<off_t>(at)), 4);
        ::close(fd);
    }
    auto request = process_request_new(temp_.path());
    request.timeout = std::chrono::seconds(280);
    auto ran = run_process("node",
                           {std::string(QM_GOOGLE_FIXTURES) + "/youtube_upload_drive.mjs", QM_GOOGLE_SIDE_MODES,
                            (temp_ / "data").string(), (temp_ / "root").string(), "big.mp4",
                            google_->ca.certificate.string(), google_->ca.key.string(), google_->ca_file, "400000000"},
                           request, new_cancel_flag());
    ASSERT_TRUE(ran);
    auto printed = json::parse(ran->stdout_text);
    EXPECT_EQ(printed.at("reply").at("result").at("structuredContent").at("id"), "big-video") << ran->stdout_text;
    const auto& fake = printed.at("fake");
    // Size and hash are checked separately: the right number of bytes could still arrive in the
    // wrong order.
    EXPECT_EQ(fake.at("received").to_number<std::uint64_t>(), SIZE);
    EXPECT_EQ(fake.at("sha256"), fake.at("expectedSha256"));
    const auto& puts = fake.at("puts").as_array();
    // Three requests are expected: the whole file, a query for how much arrived, and the
    // remainder.
    ASSERT_EQ(puts.size(), 3u) << ran->stdout_text;
    EXPECT_EQ(puts[0].at("length"), std::to_string(SIZE).c_str());
    EXPECT_EQ(puts[1].at("range"), ("bytes */" + std::to_string(SIZE)).c_str());
    EXPECT_TRUE(puts[2].at("range").as_string().starts_with("bytes ")) << ran->stdout_text;
    // Range ends are inclusive, so the last byte of 1073741824 is 1073741823. Both are written out
    // and must follow SIZE. The start is left unchecked.
    EXPECT_TRUE(puts[2].at("range").as_string().ends_with("-1073741823/1073741824")) << ran->stdout_text;
}

}  // namespace
}  // namespace qm::testing
