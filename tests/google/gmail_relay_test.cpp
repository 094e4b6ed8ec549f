// The Gmail relay as a process: the test build of the executable in its
// Gmail side mode, relaying to the loopback stand-in for Google's token
// endpoint and hosted Gmail tool server (google_fixture.h), adding and
// answering its own `gmail_connection_info` tool.
#include "google_fixture.h"
#include "side_mode_runner.h"

#include "google/gmail_relay.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace json = boost::json;

constexpr const char* CONNECTION = "00000000-0000-4000-8000-0000000000f1";
constexpr const char* READ_SCOPE = "https://www.googleapis.com/auth/gmail.readonly";

class GmailRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pointer does not own the server, which may already hold earlier requests; tests
        // therefore remember a starting index. The token reply is set anew here because a test may
        // replace it with a failure.
        google_ = &fake_google();
        std::filesystem::create_directories(temp_ / "data");
        google_->server->set("POST", "/token", json_reply(R"({"access_token":"gmail-access","expires_in":3600})"));
    }

    // Saves the credential under the connection ID that `relay` passes, in the data folder of the
    // same `temp_`. It must be called before `relay`, since the process reads its credential from
    // there.
    void store(std::string email, std::vector<std::string> scopes)
    {
        GmailCredential credential{"gmail-client", std::string("gmail-secret"), "gmail-refresh", std::move(scopes),
                                   std::move(email)};
        ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), CONNECTION, serialize_credential(credential)));
    }

    // Gives the process its whole input at once and returns what it wrote, so replies are examined
    // after the run and not during it.
    ProcessOutput relay(const std::string& permission, const std::string& input)
    {
        return run_side_mode(temp_, {"--quillmarrow-gmail-mcp", "--permission", permission, "--connection", CONNECTION},
                             input);
    }

    FakeGoogle* google_ = nullptr;
    TempDir temp_;
};

std::vector<json::value> lines_of(const std::string& text)
{
    std::vector<json::value> values;
    std::size_t start = 0;
    // Text after the last newline is left out: "1\n2" gives only 1. A line that is not JSON makes
    // `parse` throw, which fails the test.
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        values.push_back(json::parse(text.substr(start, end - start)));
    return values;
}

TEST_F(GmailRelayTest, RelaysToGoogleAndAnswersItsOwnTool)
{
    // The additional scope shows that a grant may be wider than the "read" permission needs.
    store("me@example.com", {READ_SCOPE, "https://www.googleapis.com/auth/extra"});
    auto& server = *google_->server;
    // The replies are used in order by the messages that reach Google: initialize, its
    // notification, the list with ID 2, the list with ID 5 and the call with ID 9. Calls to the
    // relay's own tool and the unparsable line take none, so moving an input line means moving its
    // reply too.
    server.queue(
        "POST", "/mcp/v1",
        {HttpReply{200,
                   R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                   {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "session-1"}}},
         HttpReply{202, "", {}},
         json_reply(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"search_threads"}]}})"),
         HttpReply{
             200,
             "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"tools\":[]}}\n\n"
             "data: {\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{\"tools\":[{\"name\":\"gmail_connection_info\"}]}}\n\n",
             {{"Content-Type", "text/event-stream"}}},
         HttpReply{403, "", {}}});
    auto from = server.requests().size();
    // The call with ID 3 ends in CR LF, so that line ending has to be accepted as well.
    std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"gmail_connection_info\"}}\r\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"gmail_connection_info\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"search_threads\"}}\n"
        "not json\n";
    auto output = relay("read", input);
    EXPECT_EQ(output.stderr_text, "");
    auto replies = lines_of(output.stdout_text);
    // Eight input lines also give eight replies, but not one for one: the notification gives none
    // and the event stream answering ID 5 gives two.
    ASSERT_EQ(replies.size(), 8u) << output.stdout_text;
    EXPECT_EQ(replies[0].at("id"), 1);
    auto tools = replies[1].at("result").at("tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    // The relay adds its tool after the ones Google listed.
    EXPECT_EQ(tools[1], gmail_connection_info_tool());
    // The same information appears twice, once as JSON text inside a string and once as an object.
    json::value info = json::parse(
        R"({"content":[{"type":"text","text":"{\"emailAddress\":\"me@example.com\",\"permissionPack\":\"read\"}"}],)"
        R"("structuredContent":{"emailAddress":"me@example.com","permissionPack":"read"},"isError":false})");
    EXPECT_EQ(replies[2], json::value(json::object{{"jsonrpc", "2.0"}, {"id", 3}, {"result", info}}));
    // A call to the relay's own tool without an ID is still answered, with a null ID.
    EXPECT_EQ(replies[3].at("id"), nullptr);
    EXPECT_EQ(replies[3].at("result"), info);
    // Every message of an event stream gets the tool, unless it has one.
    EXPECT_EQ(replies[4].at("result").at("tools").as_array().size(), 1u);
    // This message already listed a tool of that name, so a second one is not added.
    EXPECT_EQ(replies[5].at("result").at("tools").as_array().size(), 1u);
    // Google's 403 had an empty body, so the relay makes the error itself and uses the ID of the
    // request it failed, 9.
    EXPECT_EQ(
        replies[6],
        json::parse(
            R"({"error":{"code":-32000,"message":"Gmail denied this request. Check the enabled APIs, OAuth scopes, and Workspace Developer Preview access."},"id":9,"jsonrpc":"2.0"})"));
    EXPECT_EQ(replies[7],
              json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"));

    auto seen = google_->requests_since(from);
    ASSERT_EQ(seen.size(), 6u);  // one refresh, five relayed messages
    EXPECT_EQ(seen[0].path, "/token");
    EXPECT_EQ(seen[0].body,
              "client_id=gmail-client&refresh_token=gmail-refresh&grant_type=refresh_token&client_secret=gmail-secret");
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer gmail-access");
    // The session ID is first known from the reply to initialize, so the initialize request cannot
    // carry it. The next message has both that ID and the agreed protocol version.
    EXPECT_EQ(seen[1].headers.count("mcp-session-id"), 0u);
    EXPECT_EQ(seen[2].headers["mcp-session-id"], "session-1");
    EXPECT_EQ(seen[2].headers["mcp-protocol-version"], "2025-06-18");
    EXPECT_EQ(seen[5].headers["accept"], "application/json, text/event-stream");
}

TEST_F(GmailRelayTest, StartUpFailuresEndTheRelayWithOneLine)
{
    // The stored grant only allows reading, so asking for "drafts" ends the relay before the ping
    // gets an answer.
    store("", {READ_SCOPE});
    auto output = relay("drafts", "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(output.stdout_text, "");
    EXPECT_EQ(output.stderr_text, "Quillmarrow Gmail MCP: The Gmail permission grant changed. Reconnect Gmail.\n");

    // The same stored grant is enough for "read", so this time the refused token refresh is what
    // ends the process.
    google_->server->set("POST", "/token", json_reply("{}", 400));
    output = relay("read", "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(output.stdout_text, "");
    EXPECT_EQ(output.stderr_text, "Quillmarrow Gmail MCP: The Gmail authorization expired. Reconnect Gmail.\n");

    // Arguments the process entry refuses end it without a word.
    output = run_side_mode(temp_, {"--quillmarrow-gmail-mcp", "--connection", CONNECTION}, "");
    // `--permission` is missing here. Joining both outputs checks in one step that neither has any
    // text.
    EXPECT_EQ(output.stdout_text + output.stderr_text, "");
}

TEST_F(GmailRelayTest, AnEmptyAddressIsShownAsTheConnectedAccount)
{
    store("", {READ_SCOPE});
    auto output = relay(
        "read",
        "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/call\",\"params\":{\"name\":\"gmail_connection_info\"}}\n");
    auto replies = lines_of(output.stdout_text);
    ASSERT_EQ(replies.size(), 1u) << output.stderr_text;
    // The credential was stored with an empty address, and the tool shows this fixed text in its
    // place.
    EXPECT_EQ(replies[0].at("result").at("structuredContent").at("emailAddress"), "Connected Gmail account");
}

}  // namespace
}  // namespace qm::testing
