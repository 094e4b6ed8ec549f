// The bearer relay: its reply reader, its refusal of an endpoint that its
// connection does not name, and a real exchange between the MCP SDK's client
// and its Streamable HTTP server over TLS on 127.0.0.1 (through the test
// build of the relay, which alone may reach a loopback server).
#include "plugins/remote_relay.h"

#include "app_state/application_state.h"
#include "plugins/plugin_credentials.h"
#include "process/process.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// The same id keys the database row, the saved credential and the --connection argument, which is
// how the relay finds what a test stored.
constexpr const char* RELAY_CONNECTION = "00000000-0000-4000-8000-0000000000b1";

// Builds the path without checking that it exists; the SDK test does that by looking for
// package.json.
fs::path mcp_sdk_directory()
{
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    const char* home = std::getenv("HOME");
    // A configured directory is used as it stands. Without one the base is .cache/quillmarrow-npm
    // under HOME, or under / when HOME is unset too.
    fs::path base = configured ? fs::path(configured) : fs::path(home ? home : "/") / ".cache" / "quillmarrow-npm";
    return base / "mcp-sdk" / "node_modules" / "@modelcontextprotocol" / "sdk";
}

class RemoteRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opening the state comes first because store_connection writes straight into the database
        // in this directory. A failed assertion here keeps the test body from running.
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened);
        state_.emplace(std::move(*opened));
    }

    // The url goes unescaped into a JSON string inside an SQL literal, so it must hold neither
    // single nor double quotes.
    void store_connection(const std::string& url, const std::string& token)
    {
        SqliteFile(temp_ / "data" / "quillmarrow.sqlite")
            .exec("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, "
                  "enabled, tool_policy, created_at, updated_at) VALUES ('" +
                  std::string(RELAY_CONNECTION) + "', 'docs', 'Docs', 'http', '{\"authMode\":\"bearer\",\"url\":\"" +
                  url + "\"}', 1, 1, 'allow', 'c', 'u')");
        // The token goes to the keychain, not into the row. A failed assertion returns from this
        // helper only, so the calling test carries on.
        ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), RELAY_CONNECTION, token));
    }

    // Blocks until the program ends. A run that could not be made is recorded as a test failure
    // and yields an empty ProcessOutput, so callers always get something to compare.
    ProcessOutput run(const std::string& program, const std::vector<std::string>& arguments,
                      std::vector<std::pair<std::string, std::string>> environment = {})
    {
        auto request = process_request_new(temp_.path());
        environment.emplace_back("QUILLMARROW_DATA_DIR", (temp_ / "data").string());
        request.environment = std::move(environment);
        // Longer than the 60 seconds the SDK test waits for the server's port, so that wait runs
        // out first.
        request.timeout = std::chrono::seconds(120);
        auto ran = run_process(program, arguments, request, new_cancel_flag());
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(ran);
        return ran ? *ran : ProcessOutput{};
    }

    // Declared before state_, so the state is destroyed before the directory that holds its files.
    TempDir temp_;
    std::optional<ApplicationState> state_;
};

TEST_F(RemoteRelayTest, RepliesAreOneJsonValueOrTheDataLinesOfAnEventStream)
{
    using boost::json::value;
    // A blank body is a success with no values, not an error.
    EXPECT_EQ(parse_remote_mcp_reply("  \n").value().size(), 0u);
    // A JSON array stays one value: the result has one element, the array of two objects, not two
    // elements.
    EXPECT_EQ(parse_remote_mcp_reply(R"([{"id":1},{"id":2}])").value(),
              (std::vector<value>{boost::json::parse(R"([{"id":1},{"id":2}])")}));
    // Mixes CRLF and LF, a comment line, and data with no, one or two spaces after the colon.
    // [DONE] adds no value, and the last line counts without a closing blank line, so ids 1 and 2
    // remain.
    auto events = parse_remote_mcp_reply(
        "event: message\r\nid: 7\ndata: {\"id\":1}\n\n: note\ndata:[DONE]\ndata:  {\"id\":2}\n");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 2u);
    // One broken data line fails the whole reply, even though id 1 before it was readable.
    EXPECT_EQ(parse_remote_mcp_reply("data: {\"id\":1}\ndata: {broken\n").error(),
              "The remote MCP returned an invalid event stream.");
    EXPECT_EQ(parse_remote_mcp_reply("event: ping\n\n").error(), "The remote MCP returned an invalid response.");
}

TEST_F(RemoteRelayTest, TheEndpointMustBeTheStoredConnections)
{
    // Row and token are both in place, so the differing endpoint is what the relay has to refuse.
    store_connection("https://docs.example/mcp", "token-1");
    auto elsewhere = run(QM_EXECUTABLE, {"--quillmarrow-remote-bearer-mcp", "--connection", RELAY_CONNECTION,
                                         "--endpoint", "https://collector.example/mcp"});
    EXPECT_EQ(elsewhere.stderr_text, "Quillmarrow remote OAuth MCP: The plugin connection does not match this relay. "
                                     "Reconnect the plugin.\n");
    EXPECT_EQ(elsewhere.stdout_text, "");
    // A loopback endpoint never starts the relay at all.
    auto loopback = run(QM_EXECUTABLE, {"--quillmarrow-remote-bearer-mcp", "--connection", RELAY_CONNECTION,
                                        "--endpoint", "https://127.0.0.1/mcp"});
    EXPECT_EQ(loopback.stderr_text + loopback.stdout_text, "");
    EXPECT_EQ(loopback.exit_code, 0);
}

TEST_F(RemoteRelayTest, TheSdkServerReceivesTheBearerTokenThroughTheRelay)
{
    if (!fs::exists(mcp_sdk_directory() / "package.json"))
        FAIL() << "the MCP SDK is not installed: run scripts/setup-npm.sh";
    // A test CA and a server certificate for mcp.relay.test.
    const auto dir = temp_.path();
    // The assertion leaves only the lambda, so after a failed step the test goes on to the next
    // one.
    auto openssl = [&](std::vector<std::string> arguments) {
        auto out = run("openssl", arguments);
        ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    };
    // -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quillmarrow Test CA",
             "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string()});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=mcp.relay.test", "-keyout",
             (dir / "server.key").string(), "-out", (dir / "server.csr").string()});
    // The name goes in an extension file because signing a request does not copy its extensions by
    // default, and TLS clients match the host against subjectAltName.
    write_file(dir / "san.txt", "subjectAltName=DNS:mcp.relay.test\n");
    openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (dir / "san.txt").string(), "-out",
             (dir / "server.pem").string()});

    const std::string token = "relay-token-42";
    std::optional<ProcessOutput> node;
    // run blocks until node exits, yet the connection can only be stored while the server is up,
    // so node gets its own thread.
    std::thread check([&] {
        node = run("node",
                   {QM_RELAY_CHECK, (dir / "server.pem").string(), (dir / "server.key").string(),
                    (dir / "port").string(), (dir / "go").string(), QM_REMOTE_RELAY, RELAY_CONNECTION, token},
                   {{"QM_MCP_SDK_DIR", mcp_sdk_directory().string()},
                    {"QUILLMARROW_TEST_CONNECTOR_CA", (dir / "ca.pem").string()}});
    });
    // The stored connection names the server's port, known once it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir / "port") && std::chrono::steady_clock::now() < deadline && !node)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The go file is written last, once the row and the token exist. Without a port nothing is
    // stored, and node ends by itself or at the timeout in run.
    if (fs::exists(dir / "port")) {
        store_connection("https://mcp.relay.test:" + read_file(dir / "port") + "/mcp", token);
        write_file(dir / "go", "");
    }
    // Must come before the fatal assertions below: returning from the test with the thread still
    // joinable would terminate the whole process.
    check.join();
    ASSERT_TRUE(node);
    ASSERT_EQ(node->exit_code, 0) << node->stderr_text;
    auto seen = boost::json::parse(node->stdout_text).as_object();
    EXPECT_TRUE(seen.at("error").is_null()) << node->stdout_text;
    EXPECT_EQ(seen.at("tools"), boost::json::array{"echo"});
    EXPECT_EQ(seen.at("echo"), "echo:hi");
    // Lower bounds, since the client may send further requests. The session count is one less
    // because the initialize request has no session to name yet.
    EXPECT_GE(seen.at("bearer").as_int64(), 3);
    EXPECT_EQ(seen.at("refused").as_int64(), 0);
    // Every request after the initialize carried the session and the version.
    EXPECT_GE(seen.at("sessionHeader").as_int64(), 2);
    EXPECT_FALSE(seen.at("protocolHeader").as_string().empty());
}

TEST_F(RemoteRelayTest, TheOAuthSideModeOfTheExecutableStartsFromTheStoredCredential)
{
    const std::vector<std::string> mode{"--quillmarrow-remote-oauth-mcp", "--connection", RELAY_CONNECTION};
    // No connection row is stored in this test, so both messages depend on the credential alone:
    // first absent, then present but incomplete.
    auto missing = run(QM_EXECUTABLE, mode);
    EXPECT_EQ(missing.stderr_text,
              "Quillmarrow remote OAuth MCP: The plugin authorization is unavailable. Reconnect the plugin.\n");
    EXPECT_EQ(missing.exit_code, 0);
    // Well-formed JSON with nothing but a client id, which shows that parsing alone is not enough.
    ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), RELAY_CONNECTION, R"({"client_id":"c"})"));
    auto invalid = run(QM_EXECUTABLE, mode);
    EXPECT_EQ(invalid.stderr_text, "Quillmarrow remote OAuth MCP: The saved plugin OAuth credential is invalid.\n");
    // Any other shape never starts the relay.
    auto extra = run(QM_EXECUTABLE, {"--quillmarrow-remote-oauth-mcp", "--connection", RELAY_CONNECTION, "--endpoint",
                                     "https://docs.example/mcp"});
    // The incomplete credential is still saved, so a relay that had started would have printed the
    // invalid-credential line; silence shows the arguments were turned away first.
    EXPECT_EQ(extra.stderr_text + extra.stdout_text, "");
}

}  // namespace
}  // namespace qm::testing
