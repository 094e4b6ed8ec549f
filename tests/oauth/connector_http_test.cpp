// The connector HTTP client against a TLS server on 127.0.0.1 that serves a
// public-looking name with a test CA (this test executable is built with
// the connector test hooks).
#include "oauth/connector_http.h"
#include "oauth/token_response.h"

#include "support/http_test_server.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// Drives the connector client's GET, form POST and token calls against a local TLS server and
// checks what is sent, what is refused and which failure comes back. The fixture makes a
// certificate for HOST, starts the server with it, and sets one variable to the CA file and
// another to pin HOST and the port to 127.0.0.1. A test sets replies on server_, calls the client
// and then reads the requests the server recorded.
constexpr const char* HOST = "api.connector.test";

class ConnectorHttpTest : public ::testing::Test {
protected:
    ConnectorHttpTest()
        : ca_(make_test_ca(temp_ / "ca", {HOST})), server_(ca_.read(ca_.certificate), ca_.read(ca_.key)),
          port_(server_.base().substr(server_.base().rfind(':') + 1)),
          ca_variable_("QUILLMARROW_TEST_CONNECTOR_CA", ca_.ca.string()),
          resolve_("QUILLMARROW_TEST_CONNECTOR_RESOLVE", std::string(HOST) + ":" + port_ + ":127.0.0.1")
    {
    }

    std::string url(const std::string& path) const { return "https://" + std::string(HOST) + ":" + port_ + path; }

    // Declaration order matters: ca_ is made under temp_, server_ reads its certificate and key
    // from ca_, port_ is cut from the server's address, and resolve_ contains port_. Moving a
    // member up would make it use one not yet built.
    TempDir temp_;
    TestCa ca_;
    HttpTestServer server_;
    std::string port_;
    ScopedVariable ca_variable_;
    ScopedVariable resolve_;
};

TEST_F(ConnectorHttpTest, FormPostsCarryTheUserAgentAndRedirectsAreNotFollowed)
{
    server_.set("POST", "/token", {302, "", {{"Location", url("/elsewhere")}}});
    auto reply = connector_post_form({}, url("/token"), {{"Accept", "application/json"}},
                                     {{"grant_type", "refresh_token"}, {"refresh_token", "r t"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);  // /elsewhere was never asked for
    EXPECT_EQ(seen[0].headers["user-agent"], "Quillmarrow-Desktop/0.1");
    EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
    // Form encoding turns the blank in "r t" into a plus sign.
    EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=r+t");
}

TEST_F(ConnectorHttpTest, BodiesOverTheCapAreRefusedAlsoWhenOnlyDeclared)
{
    ConnectorHttpClient client;
    client.body_limit = 1000;
    // Declares far more than it sends, then closes: only a check of the
    // declared length gives too_large (reading would end as a broken reply).
    server_.set("GET", "/declared", {200, "{}", {{"Content-Length", "9437184"}}, false, false});
    // 1001 bytes is one over the cap and fails, while /fits sends exactly 1000 and passes: the cap
    // itself is allowed.
    server_.set("GET", "/streamed", {200, std::string(1001, 'x'), {}, false, false});
    server_.set("GET", "/fits", {200, std::string(1000, 'x')});
    EXPECT_EQ(connector_get(client, url("/declared"), {}).error(), HttpFailure::too_large);
    EXPECT_EQ(connector_get(client, url("/streamed"), {}).error(), HttpFailure::too_large);
    EXPECT_EQ(connector_get(client, url("/fits"), {})->body.size(), 1000u);
}

TEST_F(ConnectorHttpTest, OnlyHttpsAndOnlyPublicAddresses)
{
    server_.set("GET", "/x", {200, "ok"});
    EXPECT_EQ(connector_get({}, "http://" + std::string(HOST) + ":" + port_ + "/x", {}).error(),
              HttpFailure::could_not_build);
    // Without a pinned name the loopback address is refused before connecting.
    ScopedVariable unpinned("QUILLMARROW_TEST_CONNECTOR_RESOLVE", std::nullopt);
    EXPECT_EQ(connector_get({}, "https://127.0.0.1:" + port_ + "/x", {}).error(), HttpFailure::not_sent);
    // The server had a reply ready for /x, so an empty request list shows that both calls were
    // stopped before any request reached it.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ConnectorHttpTest, TokenRequestsTellTheirFailuresApart)
{
    // Replies are used up in this order, one per call, so the calls below must keep the same
    // order.
    server_.queue("POST", "/token",
                  {{200, R"({"access_token":"a1","expires_in":60,"refresh_token":"r2","scope":"s"})"},
                   {400, R"({"error":"invalid_grant"})"},
                   {200, "not json"},
                   {200, "\xff\xfe"}});
    FormPairs pairs{{"grant_type", "refresh_token"}};
    auto token = request_tokens({}, url("/token"), pairs, TokenMembers::four);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->access_token, "a1");
    EXPECT_EQ(token->scope, "s");
    EXPECT_EQ(server_.requests().back().headers["accept"], "application/json");
    EXPECT_EQ(request_tokens({}, url("/token"), pairs, TokenMembers::four).error(), TokenRequestFailure::refused);
    EXPECT_EQ(request_tokens({}, url("/token"), pairs, TokenMembers::four).error(), TokenRequestFailure::not_a_token);
    EXPECT_EQ(request_tokens({}, url("/token"), pairs, TokenMembers::four).error(), TokenRequestFailure::not_utf8);
    // No reply is set for this path, and the outcome is the same as for the 400 above.
    EXPECT_EQ(request_tokens({}, url("/nowhere-else"), pairs, TokenMembers::four).error(),
              TokenRequestFailure::refused);
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

TEST_F(ConnectorHttpTest, AFixedHostOnPort443CanBeServedOnAnotherPort)
{
    server_.set("POST", "/revoke", {200, ""});
    ScopedVariable unpinned("QUILLMARROW_TEST_CONNECTOR_RESOLVE", std::nullopt);
    // The URL names no port, which for https means 443; this variable leads that connection to the
    // test server's port. With the fixture's pin removed, nothing else here points HOST at
    // 127.0.0.1.
    ScopedVariable moved("QUILLMARROW_TEST_CONNECTOR_CONNECT_TO", std::string(HOST) + ":443:127.0.0.1:" + port_);
    auto reply = connector_post_form({}, "https://" + std::string(HOST) + "/revoke", {}, {{"token", "t"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(server_.requests().back().body, "token=t");
}

}  // namespace
}  // namespace qm::testing
