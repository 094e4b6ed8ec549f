// Discovery, registration, the OAuth relay's message handling and removal
// against canned replies of a TLS server on 127.0.0.1 that serves
// public-looking names with a test CA (this test executable is built with
// the connector test hooks). The end-to-end flow against a real provider is
// in remote_sign_in_test.cpp.
#include "connector_commands/remote_plugin_commands.h"
#include "plugins/plugin_credentials.h"
#include "plugins/remote_oauth.h"
#include "plugins/remote_relay.h"
#include "process/process.h"

#include "app_state/application_state.h"
#include "common/base64.h"
#include "storage/storage_fixture.h"
#include "support/http_test_server.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Runs discovery, registration, the relay, removal and the connect flow against one TLS server
// with canned replies, which the RemoteOAuthTest constructor starts. OAuthRelayTest adds a stored
// credential and file streams; RemovePluginTest adds an application state with its database and
// keychain; ConnectFlowTest builds on that with a scripted browser. A test sets or queues its
// replies first, calls the function, then reads server_.requests() to see what was sent and in
// which order. The environment variables that lead the test names to the server must be in place
// before the first request.
constexpr const char* CONNECTION = "00000000-0000-4000-8000-0000000000d1";

class RemoteOAuthTest : public ::testing::Test {
protected:
    RemoteOAuthTest()
        : ca_(make_test_ca(temp_ / "ca", {"mcp.disc.test", "auth.disc.test", "oauth2.googleapis.com"})),
          server_(ca_.read(ca_.certificate), ca_.read(ca_.key)),
          port_(server_.base().substr(server_.base().rfind(':') + 1)),
          ca_variable_("QUILLMARROW_TEST_CONNECTOR_CA", ca_.ca.string()),
          resolve_("QUILLMARROW_TEST_CONNECTOR_RESOLVE",
                   "mcp.disc.test:" + port_ + ":127.0.0.1,auth.disc.test:" + port_ + ":127.0.0.1"),
          connect_to_("QUILLMARROW_TEST_CONNECTOR_CONNECT_TO", "oauth2.googleapis.com:443:127.0.0.1:" + port_)
    {
    }

    std::string mcp(const std::string& path = "/mcp") const { return "https://mcp.disc.test:" + port_ + path; }
    std::string auth(const std::string& path = "") const { return "https://auth.disc.test:" + port_ + path; }

    // Gives "METHOD path" for each request in order of arrival, such as "GET /x", so one
    // comparison checks both the order and that nothing else was asked.
    std::vector<std::string> paths()
    {
        std::vector<std::string> seen;
        for (const auto& request : server_.requests())
            seen.push_back(request.method + " " + request.path);
        return seen;
    }

    // Members of extra are added to the document or replace its own, as with a different issuer.
    // There is no revocation endpoint unless extra brings one.
    void serve_server_metadata(const std::string& path, boost::json::object extra = {})
    {
        boost::json::object document{{"issuer", auth()},
                                     {"authorization_endpoint", auth("/authorize")},
                                     {"token_endpoint", auth("/token")},
                                     {"registration_endpoint", auth("/register")}};
        for (auto& [key, value] : extra)
            document[key] = value;
        server_.set("GET", path, {200, boost::json::serialize(document)});
    }

    // The order of these members is the order of construction: the CA files need the folder, the
    // server needs the certificate and key, the port is cut from the server's address, and two of
    // the variables contain the port. Moving one up would read a member not yet built.
    TempDir temp_;
    TestCa ca_;
    HttpTestServer server_;
    std::string port_;
    ScopedVariable ca_variable_;
    ScopedVariable resolve_;
    ScopedVariable connect_to_;
};

TEST(WwwAuthenticate, ParametersOfAChallenge)
{
    // No value means the parameter is missing or not usable. An empty string means it was there
    // without content.
    struct Case {
        const char* header;
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {R"(Bearer realm="mcp", resource_metadata="https://a.example/.well-known/x", scope="read write")",
         "resource_metadata", "https://a.example/.well-known/x"},
        {R"(Bearer realm="mcp", resource_metadata="https://a.example/x", scope="read write")", "scope", "read write"},
        {R"(Bearer Scope="a")", "scope", "a"},                                                     // names ignore case
        {R"(bearer resource_metadata="https://a.example/x")", "resource_metadata", std::nullopt},  // scheme kept
        {R"(Bearer realm="a,b", scope="x")", "realm", "a"},  // commas always split
        // Quotes are stripped before escapes are read.
        {R"(Bearer error_description="say \"hi\"")", "error_description", R"(say "hi\)"},
        {R"(Bearer scope=)", "scope", ""},
        {"Bearer scope=\"\xc3\xa9\"", "scope", std::nullopt},  // not visible ASCII
        {"", "scope", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(www_authenticate_param(c.header, c.name), c.value) << c.header;
}

TEST_F(RemoteOAuthTest, AnEndpointThatAnswersWithoutAuthenticationNeedsNoOAuth)
{
    // A success for the request without credentials ends discovery with an error, before any
    // metadata is asked for.
    server_.set("POST", "/mcp", {200, "{}"});
    EXPECT_EQ(discover_remote_oauth(build_plugin_http_client(), mcp()).error(),
              "This MCP server did not request OAuth. Configure it with no authentication instead.");
}

TEST_F(RemoteOAuthTest, WellKnownCandidatesInOrderAndAnIssuerWithAPath)
{
    // A refusal other than 401 also lets discovery go on. There is no WWW-Authenticate header
    // here, so the metadata address has to be worked out from the endpoint.
    server_.set("POST", "/v1/mcp/?x=1", {405, ""});
    // Served only at the path without a suffix, so the first candidate misses and the second
    // answers. The resource /v1/ is not the endpoint itself but a parent of /v1/mcp/, which is
    // accepted.
    server_.set("GET", "/.well-known/oauth-protected-resource",
                {200, boost::json::serialize(
                          boost::json::object{{"resource", mcp("/v1/")},
                                              {"authorization_servers", boost::json::array{auth("/tenant/")}}})});
    // The issuer has no trailing slash although the resource document advertised "/tenant/". The
    // two still count as the same server.
    boost::json::object extra{{"issuer", auth("/tenant")}, {"revocation_endpoint", "https://10.0.0.8/revoke"}};
    serve_server_metadata("/tenant/.well-known/openid-configuration", extra);
    auto config = discover_remote_oauth(build_plugin_http_client(), mcp("/v1/mcp/?x=1"));
    ASSERT_TRUE(config) << config.error();
    // The probe keeps the query and the metadata requests drop it. For the resource, the
    // path-specific candidate goes before the general one. For the server, the issuer's path is
    // first appended to the well-known name without its slash, and then put in front of the OpenID
    // name.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"POST /v1/mcp/?x=1", "GET /.well-known/oauth-protected-resource/v1/mcp/",
                                        "GET /.well-known/oauth-protected-resource",
                                        "GET /.well-known/oauth-authorization-server/tenant",
                                        "GET /tenant/.well-known/openid-configuration"}));
    // The advertised resource is what is kept, not the address discovery started from.
    EXPECT_EQ(config->resource, mcp("/v1/"));
    EXPECT_EQ(config->authorization_endpoint, auth("/authorize"));
    EXPECT_EQ(config->token_endpoint, auth("/token"));
    EXPECT_EQ(config->registration_endpoint, auth("/register"));
    EXPECT_FALSE(config->revocation_endpoint);  // a private address is dropped
    // Neither a challenge nor a document named a scope, so none is made up.
    EXPECT_FALSE(config->scope);
    // The initialize request went without credentials.
    const auto probe = server_.requests().front();
    EXPECT_EQ(probe.headers.count("authorization"), 0u);
    // Compared as text, so the order of the members and the version strings are pinned as well.
    EXPECT_EQ(probe.body, R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                          R"("clientInfo":{"name":"Quillmarrow","version":"0.1"},"protocolVersion":"2025-06-18"}})");
}

TEST_F(RemoteOAuthTest, MetadataCannotSendTokensElsewhere)
{
    // The challenge has a scope but no resource_metadata, so the document is looked for at the
    // well-known path of /mcp. The scope turns up again in the case that succeeds.
    server_.set("POST", "/mcp", {401, "", {{"WWW-Authenticate", "Bearer scope=\"tools\""}}});
    // An empty message marks the case in which discovery succeeds.
    struct Case {
        std::string resource_document;
        std::string issuer;
        std::string authorization_endpoint;
        std::string message;
    };
    // The first two cases fail at the resource and need no server list. In the last, the issuer
    // must be the origin of the MCP endpoint, while the authorization and token endpoints may
    // still be on another host.
    const Case cases[] = {
        // A resource of another host, or of another path, is not this endpoint's.
        {R"({"resource":"https://collector.disc.test/mcp"})", auth(), auth("/authorize"),
         "The MCP provider advertised an unsafe protected resource."},
        {"{\"resource\":\"" + mcp("/other") + "\"}", auth(), auth("/authorize"),
         "The MCP provider advertised an unsafe protected resource."},
        // The server's document must name the server it was fetched for.
        {"{\"authorization_servers\":[\"" + auth() + "\"]}", "https://collector.disc.test", auth("/authorize"),
         "The MCP provider advertised an invalid issuer."},
        {"{\"authorization_servers\":[\"" + auth() + "\"]}", auth(), "http://auth.disc.test/authorize",
         "The MCP provider advertised an invalid authorization_endpoint."},
        // A document that is an array: the endpoint and its origin stand in.
        {"[1]", "https://mcp.disc.test:" + port_, auth("/authorize"), ""},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the case before. Replies are set by method and path without a
        // host, so the server document below answers for auth.disc.test as well as for
        // mcp.disc.test.
        server_.set("GET", "/.well-known/oauth-protected-resource/mcp", {200, c.resource_document});
        // Has no registration endpoint, and discovery succeeds without one.
        boost::json::object document{{"issuer", c.issuer},
                                     {"authorization_endpoint", c.authorization_endpoint},
                                     {"token_endpoint", auth("/token")}};
        server_.set("GET", "/.well-known/oauth-authorization-server", {200, boost::json::serialize(document)});
        auto config = discover_remote_oauth(build_plugin_http_client(), mcp());
        if (c.message.empty()) {
            ASSERT_TRUE(config) << config.error();
            // The array named no resource, so the endpoint itself is used.
            EXPECT_EQ(config->resource, mcp());
            EXPECT_EQ(config->scope, "tools");
        } else {
            EXPECT_EQ(config.error(), c.message) << c.resource_document;
        }
    }
}

TEST_F(RemoteOAuthTest, RegistrationRepliesAndLimits)
{
    // Only the two fields that registration needs here are set; no discovery has run.
    OAuthClientConfig config;
    config.registration_endpoint = auth("/register");
    config.scope = "tools";
    // One reply for each of the next four registrations, in this order: a secret with a line
    // break, a client id of 2,049 characters, a declared length of 9 MiB, and a refusal.
    server_.queue("POST", "/register",
                  {{201, R"({"client_id":"c-1","client_secret":"line\nbreak"})"},
                   {201, "{\"client_id\":\"" + std::string(2049, 'c') + "\"}"},
                   {201, "{}", {{"Content-Length", "9437184"}}, false, false},
                   {400, R"({"error":"invalid_client_metadata"})"}});
    auto registered = register_oauth_client(build_plugin_http_client(), config, "http://127.0.0.1:5/");
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(registered->client_id, "c-1");
    // A secret that cannot be used is dropped while the client id is kept, so the registration
    // still succeeds, as for a client without a secret.
    EXPECT_FALSE(registered->client_secret);
    // The redirect address and the scope come from the call and the config. The client asks for no
    // authentication method at the token endpoint, so it does not expect a secret.
    EXPECT_EQ(server_.requests().back().body,
              R"({"client_name":"Quillmarrow Desktop","client_uri":"https://quillmarrow.dev","grant_types":)"
              R"(["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:5/"],)"
              R"("response_types":["code"],"scope":"tools","token_endpoint_auth_method":"none"})");
    // The overlong id gets the message of a missing one.
    EXPECT_EQ(register_oauth_client(build_plugin_http_client(), config, "http://127.0.0.1:5/").error(),
              "The provider did not return an OAuth client ID.");
    // The body given is only {}, so it is the declared length that makes the response too large.
    EXPECT_EQ(register_oauth_client(build_plugin_http_client(), config, "http://127.0.0.1:5/").error(),
              "The MCP provider response was too large.");
    // The provider's own error code does not reach the message.
    EXPECT_EQ(register_oauth_client(build_plugin_http_client(), config, "http://127.0.0.1:5/").error(),
              "The provider rejected automatic OAuth client registration. Use an API key where offered, or a "
              "provider-approved OAuth client.");
    // Without an endpoint there is nothing to ask, and this message differs from the rejection
    // above: it offers to enter a client id by hand.
    config.registration_endpoint.reset();
    EXPECT_EQ(register_oauth_client(build_plugin_http_client(), config, "http://127.0.0.1:5/").error(),
              "This provider does not allow automatic OAuth client registration. Use an API key where offered, or "
              "enter a provider-approved OAuth client ID.");
}

// The OAuth relay in this process, with its input and output in files.
class OAuthRelayTest : public RemoteOAuthTest {
protected:
    // Stores a credential that expires that many seconds from now. The tests use 3600 for a token
    // that is good and 20 for one that already counts as expiring. The function returns void
    // because ASSERT_TRUE needs that, and a failed assertion leaves only this function, not the
    // test that called it.
    void store(std::uint64_t expires_in, std::optional<std::string> refresh_token)
    {
        RemoteOAuthCredential credential;
        credential.client_id = "client-1";
        credential.access_token = "access-1";
        credential.refresh_token = std::move(refresh_token);
        credential.token_endpoint = auth("/token");
        // The relay is given no address, only the connection id and the folder, so the endpoint it
        // posts to has to come from this credential.
        credential.endpoint = mcp();
        credential.scope = "tools";
        credential.expires_at = now_unix_seconds() + expires_in;
        ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), CONNECTION, serialize_credential(credential)));
    }

    // The output lines and the relay's outcome.
    std::pair<std::vector<std::string>, Result<void, std::string>> relay(const std::string& input)
    {
        // The whole input is written before the relay starts, so it ends by itself at the end of
        // the file and needs no second thread.
        std::FILE* in = std::tmpfile();
        std::FILE* out = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
        auto outcome = run_remote_oauth_relay({CONNECTION, temp_ / "data"}, in, out);
        // Goes back to the start of what the relay wrote. A stream used for both must also be
        // repositioned between writing and reading.
        std::rewind(out);
        std::vector<std::string> lines;
        char buffer[65536];
        // Keeps the line feed, so expected lines end in \n. A line longer than 65,535 bytes would
        // come back as several entries.
        while (std::fgets(buffer, sizeof buffer, out))
            lines.emplace_back(buffer);
        std::fclose(in);
        std::fclose(out);
        return {lines, outcome};
    }
};

TEST_F(OAuthRelayTest, MessagesRepliesAndTheirFailures)
{
    // An hour left, so no refresh is due, and a request to /token would show up in the count of
    // requests below.
    store(3600, "refresh-1");
    // Each data line is taken by itself. The last two belong to one event, yet [DONE] is skipped
    // as it is no message, and the one after it is delivered even without a closing blank line.
    const std::string sse =
        "event: message\ndata: {\"id\":4,\"result\":{}}\n\ndata: [DONE]\ndata: {\"method\":\"x\"}\n";
    // Used up in order: initialize gets the session, the notification 202, id 3 204, id 4 the
    // event stream, id 5 an empty 200 and id 7 the 401.
    server_.queue("POST", "/mcp",
                  {{200,
                    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                    {{"Mcp-Session-Id", "session-9"}}},
                   {202, ""},
                   {204, ""},
                   {200, sse, {{"Content-Type", "text/event-stream"}}},
                   {200, ""},
                   {401, ""}});
    // "hello", the number 5 and the empty line are no JSON objects and are answered without a
    // request. The line of 1,048,577 bytes is one over 1 MiB and ends the relay, so id 8 is never
    // read.
    auto [lines, outcome] = relay(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
        "hello\n5\n\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\r\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n" +
        std::string(1'048'577, 'x') + "\n{\"id\":8}\n");
    EXPECT_EQ(outcome.error(), "The remote MCP request was too large.");
    // The id is null, as none could be taken from such a line.
    const std::string parse_error =
        "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
    // Replies are written anew, one per line, with their members in sorted order: the first came
    // with jsonrpc before id and leaves with id first. After the 401 the client gets an error with
    // the id of its request, so it does not wait for an answer.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n",
                         parse_error, parse_error, parse_error,
                         // 202 and 204 write nothing, an empty 200 neither
                         "{\"id\":4,\"result\":{}}\n", "{\"method\":\"x\"}\n",
                         "{\"error\":{\"code\":-32000,\"message\":\"The plugin authorization expired. Reconnect the "
                         "plugin.\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"}));
    auto seen = server_.requests();
    // Stops the test if the count is off, since the lines below use seen[0] and seen[1]. Six shows
    // that the parse errors and the oversized line sent nothing.
    ASSERT_EQ(seen.size(), 6u);
    // The session id comes with the reply to this request, so it can be sent from the next one on.
    // The protocol version goes with every request, this one included.
    EXPECT_EQ(seen[0].headers.count("mcp-session-id"), 0u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.headers.at("authorization"), "Bearer access-1");
        EXPECT_EQ(request.headers.at("mcp-protocol-version"), "2025-06-18");
    }
    EXPECT_EQ(seen[1].headers.at("mcp-session-id"), "session-9");
    // The message ended in a carriage return and a line feed; neither is passed on.
    EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST_F(OAuthRelayTest, AnExpiringTokenWithoutRefreshTokenIsReportedPerMessage)
{
    // 20 seconds left is already treated as expired, and there is no refresh token to renew it
    // with.
    store(20, std::nullopt);
    // The first message has an id and gets an error that repeats it as a string. The second is a
    // notification without an id, so it gets no answer, and one line comes out for two messages.
    auto [lines, outcome] = relay("{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\n"
                                  "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n");
    // A failure told to the client for its message is not a failure of the relay, which read its
    // input to the end.
    EXPECT_TRUE(outcome);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "{\"error\":{\"code\":-32000,\"message\":\"The plugin authorization expired and cannot be "
                         "refreshed. Reconnect the plugin.\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"}));
    // The expiry is noticed before sending: neither the MCP server nor the token endpoint is
    // asked.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OAuthRelayTest, ARefreshThatCannotBeStoredIsReportedAndStaysInUse)
{
    // Expiring again, but this time with a refresh token, so the first message sets off a refresh.
    store(20, "refresh-1");
    // The new token makes the item larger than the keychain keeps.
    const std::string big(4000, 'n');
    // 4,000 bytes are within the 4,096 allowed for an access token, so the reply itself is good.
    // With the client id, the addresses and the member names around it the item goes over 4,096.
    // The 600 seconds spare the second message a refresh.
    server_.set("POST", "/token",
                {200, "{\"access_token\":\"" + big + "\",\"refresh_token\":\"refresh-2\",\"expires_in\":600}"});
    server_.set("POST", "/mcp", {200, R"({"id":2,"result":{}})"});
    // The first message triggers the refresh and is answered with the storage failure. The second
    // goes out with the new token, which the relay kept in memory.
    auto [lines, outcome] = relay("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                                  "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    // The relay carries on to the end of its input and reports the failed save only then.
    EXPECT_EQ(outcome.error(), "The refreshed plugin authorization could not be stored.");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"id\":1"), std::string::npos);
    EXPECT_NE(lines[0].find("larger than the 4,096 bytes"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "{\"id\":2,\"result\":{}}\n");
    auto seen = server_.requests();
    // One refresh and one forwarded message: the first ping did not reach the MCP server, and the
    // second did not refresh again.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/token");
    // The parameters are in alphabetical order and the resource is form-encoded. The stored
    // credential has no client secret, so none is sent.
    EXPECT_EQ(seen[0].body, "client_id=client-1&grant_type=refresh_token&refresh_token=refresh-1&resource=" +
                                form_encode_component(mcp()) + "&scope=tools");
    EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer " + big);
    // The item still holds the earlier credential.
    EXPECT_EQ(load_remote_oauth_credential(keychain_in(temp_ / "data"), CONNECTION).value()->refresh_token,
              "refresh-1");
}

// Removal: the three kinds of revocation, and what stops it.
class RemovePluginTest : public RemoteOAuthTest {
protected:
    void SetUp() override
    {
        // Must come before add(), which opens the database file by its path and inserts into a
        // table that has to be there already.
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened);
        // The state comes as a result that can fail, so it is held in an optional and moved in
        // once the opening has succeeded.
        state_.emplace(std::move(*opened));
    }
    // Writes the row and its item together, so the connection looks saved, connected and enabled.
    // The arguments are joined into the SQL text and must not contain a single quote.
    void add(const std::string& id, const std::string& plugin, const std::string& transport,
             const std::string& configuration, const std::string& secret)
    {
        SqliteFile(temp_ / "data" / "quillmarrow.sqlite")
            .exec("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, "
                  "enabled, tool_policy, created_at, updated_at) VALUES ('" +
                  id + "', '" + plugin + "', 'P', '" + transport + "', '" + configuration +
                  "', 1, 1, 'allow', 'c', 'u')");
        ASSERT_TRUE(write_plugin_credential(keychain(), id, secret));
    }
    // Made anew on each call but over the same folder as the database, so the items written by
    // add() are the ones the commands find.
    Keychain keychain() { return keychain_in(temp_ / "data"); }
    // Turns the returned snapshot into JSON, so that tests can look at its members by name. An
    // error passes through unchanged.
    Result<boost::json::value, std::string> remove(const std::string& id)
    {
        return remove_plugin_connection(state_->database(), keychain(), {id}).map(record::write<ConnectorsSnapshot>);
    }
    std::optional<ApplicationState> state_;
};

TEST_F(RemovePluginTest, EachKindIsRevokedWhereItWasIssued)
{
    const std::string youtube = "00000000-0000-4000-8000-0000000000e1";
    const std::string gmail = "00000000-0000-4000-8000-0000000000e2";
    const std::string remote = "00000000-0000-4000-8000-0000000000e3";
    const std::string bearer = "00000000-0000-4000-8000-0000000000e4";
    // This form and the Gmail one name no revocation endpoint of their own. Their requests reach
    // this server through the connect_to_ variable of the fixture.
    add(youtube, "youtube", "builtin", "{}",
        serialize_credential(YoutubeCredential{"yc", std::nullopt, "yt-refresh", {"s"}}));
    add(gmail, "gmail", "builtin", "{}",
        serialize_credential(GmailCredential{"gc", std::nullopt, "gm-refresh", {"s"}, "a@b.example"}));
    // Has a revocation endpoint but no refresh token, which makes the access token the one to
    // revoke.
    RemoteOAuthCredential credential{"rc",         std::nullopt,   "remote-access",
                                     std::nullopt, auth("/token"), auth("/revoke"),
                                     mcp(),        std::nullopt,   99};
    add(remote, "docs", "http", "{\"authMode\":\"quillmarrow-oauth\",\"url\":\"" + mcp() + "\"}",
        serialize_credential(credential));
    add(bearer, "docs", "http", "{\"authMode\":\"bearer\",\"url\":\"" + mcp() + "\"}", "bearer-token");
    server_.set("POST", "/revoke", {200, ""});

    // The order matters, because the requests are checked by position below.
    for (const auto& id : {youtube, gmail, remote, bearer}) {
        auto removed = remove(id);
        ASSERT_TRUE(removed) << removed.error();
        // The read has to succeed and find nothing: the item is gone, not just unreadable.
        EXPECT_FALSE(read_plugin_credential(keychain(), id).value());
    }
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 3u);  // the bearer connection is revoked nowhere
    // The refresh token is sent and nothing else, no client id either.
    EXPECT_EQ(seen[0].body, "token=yt-refresh");
    EXPECT_EQ(seen[1].body, "token=gm-refresh");
    EXPECT_EQ(seen[2].body, "token=remote-access");  // no refresh token: the access token
    for (const auto& request : seen) {
        EXPECT_EQ(request.path, "/revoke");
        EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
        // The token to be revoked goes in the body, and no Authorization header goes with it.
        EXPECT_EQ(request.headers.count("authorization"), 0u);
    }
    // The first connection was removed in the loop already. Removing it again succeeds, and the
    // snapshot shows that none of the four is left.
    EXPECT_TRUE(remove(youtube)->at("plugins").as_array().empty());  // an absent id is removed too
}

TEST_F(RemovePluginTest, AFailedRevocationDoesNotStopTheRemovalButAStuckItemDoes)
{
    const std::string remote = "00000000-0000-4000-8000-0000000000f1";
    // The host of the revocation endpoint is not among the names the fixture maps to the server,
    // unlike that of the token endpoint.
    RemoteOAuthCredential credential{
        "rc",  std::nullopt, "a", std::string("r"), auth("/token"), "https://revoke.disc.test/revoke",
        mcp(), std::nullopt, 99};
    add(remote, "docs", "http", "{\"authMode\":\"quillmarrow-oauth\",\"url\":\"" + mcp() + "\"}",
        serialize_credential(credential));
    // revoke.disc.test resolves nowhere: the revocation fails, the removal goes on.
    ASSERT_TRUE(remove(remote));

    const std::string stuck = "00000000-0000-4000-8000-0000000000f2";
    add(stuck, "docs", "http", "{\"authMode\":\"bearer\",\"url\":\"" + mcp() + "\"}", "token");
    // An item that cannot be deleted (a folder in its place).
    auto item = temp_ / "data" / "secrets" / ("item-" + base64::encode_url(plugin_bearer_account(stuck)));
    // The file has to go first, as a folder cannot be created over it.
    fs::remove(item);
    fs::create_directory(item);
    // Deleting a path also removes an empty folder, so something has to be inside for the deletion
    // to fail.
    fs::create_directory(item / "inside");
    EXPECT_EQ(remove(stuck).error(), "Quillmarrow could not access secure credential storage.");
    // Reads through a handle of its own, which sees what is really in the file. The row must still
    // be there: if it went before its item, the token would be left without an owner.
    auto rows = SqliteFile(temp_ / "data" / "quillmarrow.sqlite")
                    .value("SELECT count(*) FROM plugin_connections WHERE id='" + stuck + "'");
    EXPECT_EQ(rows, "1");
    // Refused with its own message before any row or item is looked for.
    EXPECT_EQ(remove("not-a-uuid").error(), "The plugin id is invalid.");
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// The connect flow against canned provider replies; the "browser" reads the
// authorization URL and goes straight to its redirect URI, as a provider
// that signed the user in would send it. (The flow against a real provider
// is in remote_sign_in_test.cpp.)
class ConnectFlowTest : public RemovePluginTest {
protected:
    // Sets up what comes before the sign-in: the challenge with its scope, the resource document
    // and the server document. The reply of the token endpoint is left to each test.
    void serve_provider()
    {
        server_.set("POST", "/mcp", {401, "", {{"WWW-Authenticate", "Bearer scope=\"tools\""}}});
        server_.set("GET", "/.well-known/oauth-protected-resource/mcp",
                    {200, "{\"resource\":\"" + mcp() + "\",\"authorization_servers\":[\"" + auth() + "\"]}"});
        serve_server_metadata("/.well-known/oauth-authorization-server");
    }

    // Sends `before` (when given) and then the real redirect.
    OpenPage browser(std::optional<std::string> before = std::nullopt)
    {
        // The redirect is sent from a thread so that this callback can return before the request
        // is answered. It uses the fixture through this, so the flow must be over before the
        // fixture goes away.
        return [this, before](const std::string& url) {
            opened_ = url;
            // The redirect address and the state are read from the URL itself, as a real browser
            // would carry them, so the test does not need to know the port or the state.
            auto query = parse_form_query(url.substr(url.find('?') + 1));
            std::string redirect = query.at("redirect_uri");
            std::string state = query.at("state");
            // Captures copies, because the local strings are gone once the callback has returned
            // and the thread may still be running.
            browser_ = std::thread([redirect, state, before] {
                auto get = [](const std::string& target) {
                    (void)run_process("curl", {"-sS", "-o", "/dev/null", target}, process_request_new("/"),
                                      new_cancel_flag());
                };
                // Appended to the redirect address as it stands, so "favicon.ico" needs that
                // address to end in a slash. Run to its end before the real redirect, which makes
                // the order certain.
                if (before)
                    get(redirect + *before);
                get(redirect + "?code=the-code&state=" + state);
            });
            // Tells the flow that the page was opened.
            return true;
        };
    }

    Result<boost::json::value, std::string> connect(ConnectRemotePluginOAuthRequest request, OpenPage open)
    {
        auto result = connect_remote_plugin_oauth(state_->database(), keychain(), request, open)
                          .map(record::write<ConnectorsSnapshot>);
        // A std::thread that is still joinable may be neither destroyed nor assigned over, or the
        // program ends, and some tests run several flows in a loop. The check is needed because a
        // flow that fails early never starts the thread.
        if (browser_.joinable())
            browser_.join();
        return result;
    }

    std::thread browser_;
    std::string opened_;
};

TEST_F(ConnectFlowTest, TokenRepliesDecideWhatIsStored)
{
    // Starts in mode "oauth" with an extra member, so the test can see that the mode is changed
    // and the rest of the configuration is kept.
    add(CONNECTION, "docs", "http", "{\"authMode\":\"oauth\",\"url\":\"" + mcp() + "\",\"keep\":1}", "old-token");
    serve_provider();
    struct Case {
        std::string reply;
        std::uint64_t lifetime;  // 0: refused
        std::string message;
    };
    // A lifetime of 10 seconds is raised to 60, ten years are cut to 365 days, and a reply without
    // one counts as an hour. A line feed in a token or a lifetime given as text makes the reply
    // invalid.
    const Case cases[] = {
        {R"({"access_token":"a","expires_in":10})", 60, ""},
        {R"({"access_token":"a","expires_in":315360000,"refresh_token":"r","scope":"granted"})", 31'536'000, ""},
        {R"({"access_token":"a"})", 3'600, ""},
        {R"({"access_token":"a","refresh_token":"line\nfeed"})", 0, "The provider returned an invalid OAuth token."},
        {R"({"access_token":"a","expires_in":"soon"})", 0, "The provider returned an invalid OAuth token response."},
    };
    for (const auto& c : cases) {
        server_.set("POST", "/token", {200, c.reply});
        // The spaces around the client id are there to be trimmed. Each case needs a new browser,
        // as each flow has its own state and redirect address.
        auto connected = connect({CONNECTION, std::string("  my-client  "), std::string("s3cret")}, browser());
        if (c.lifetime == 0) {
            EXPECT_EQ(connected.error(), c.message) << c.reply;
            continue;
        }
        ASSERT_TRUE(connected) << connected.error();
        // The first value is that of the read, the second that of the optional, so this needs an
        // item that exists and parses as this form.
        auto credential = load_remote_oauth_credential(keychain(), CONNECTION).value().value();
        // The flow takes a moment between the reply and this line. 30 seconds allow for that and
        // still tell the raised 60 from the 10 the provider sent.
        EXPECT_NEAR(static_cast<double>(credential.expires_at), static_cast<double>(now_unix_seconds() + c.lifetime),
                    30.0)
            << c.reply;
        EXPECT_EQ(credential.client_id, "my-client");
        EXPECT_EQ(credential.client_secret, "s3cret");
        // The scope in the token reply wins. Without one, the scope asked for in the challenge is
        // stored.
        EXPECT_EQ(credential.scope, c.reply.find("granted") != std::string::npos ? "granted" : "tools");
        auto stored = connected->at("plugins").at(0).at("configuration").as_object();
        EXPECT_EQ(stored.at("authMode"), "quillmarrow-oauth");
        EXPECT_EQ(stored.at("keep"), 1);
    }
    // A client id of the user's: no registration; the secret goes last.
    for (const auto& request : server_.requests())
        EXPECT_NE(request.path, "/register");
    // The last case is refused for its reply, but its token request was sent, so the body can
    // still be checked here.
    EXPECT_EQ(server_.requests().back().body.substr(0, 16), "client_id=my-cli");
    EXPECT_TRUE(server_.requests().back().body.ends_with("&client_secret=s3cret"));
    // Holds the URL of the last flow. The client id is already trimmed, and a code challenge goes
    // with the sign-in.
    EXPECT_TRUE(opened_.starts_with(auth("/authorize?client_id=my-client&code_challenge="))) << opened_;
}

// A request without the flow's state (a favicon, or a redirect forged by
// another program on this machine) is answered and ignored: the browser's
// redirect that follows still connects.
TEST_F(ConnectFlowTest, AForeignRequestFirstDoesNotEndTheSignIn)
{
    serve_provider();
    server_.set("POST", "/token", {200, R"({"access_token":"a"})"});
    // The first is a request without any query, the second has a code but the wrong state. Each
    // uses a connection of its own, so the second cannot pass on what the first stored.
    const std::pair<const char*, std::string> cases[] = {
        {"favicon.ico", "00000000-0000-4000-8000-0000000000e1"},
        {"?code=x&state=wrong", "00000000-0000-4000-8000-0000000000e2"},
    };
    for (const auto& [forged, id] : cases) {
        SCOPED_TRACE(forged);
        // The item starts as a plain token, which is not the form read below, so the check passes
        // only if the flow replaced it.
        add(id, "docs", "http", "{\"authMode\":\"quillmarrow-oauth\",\"url\":\"" + mcp() + "\"}", "old-token");
        // A client id is given, so no registration is needed, and there is no secret.
        auto connected = connect({id, std::string("c"), std::nullopt}, browser(forged));
        ASSERT_TRUE(connected) << connected.error();
        EXPECT_EQ(load_remote_oauth_credential(keychain(), id).value().value().access_token, "a");
    }
}

TEST_F(ConnectFlowTest, ConnectionsThatCannotUseHostedOAuth)
{
    // Loopback over plain HTTP, which hosted sign-in does not accept as an endpoint.
    add(CONNECTION, "docs", "http", "{\"authMode\":\"quillmarrow-oauth\",\"url\":\"http://127.0.0.1:9/mcp\"}", "t");
    // The comma makes one return statement do two things: record the failure, then give false as
    // the result, so the flow would end there too.
    auto never = [](const std::string&) { return ADD_FAILURE() << "no browser", false; };
    // Empty braces leave client id and secret unset, so the request is fine and the endpoint is
    // what fails. The blank client id below gets another message although the endpoint is just as
    // bad: the request is checked first.
    EXPECT_EQ(connect({CONNECTION, {}, {}}, never).error(), "The plugin MCP endpoint is invalid.");
    EXPECT_EQ(connect({CONNECTION, std::string(" "), {}}, never).error(), "The plugin OAuth request is invalid.");
    // Both refusals come before discovery, so nothing was sent.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qm::testing
