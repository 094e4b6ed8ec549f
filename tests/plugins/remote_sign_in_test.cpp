// Signing a remote plugin in against a real OAuth provider (oidc-provider)
// and the MCP SDK's Streamable HTTP server behind it, both over TLS on
// 127.0.0.1 under public-looking names with a test CA; curl following the
// redirects plays the browser. Then the OAuth relay between the MCP SDK's
// stdio client and that server, with refresh and session expiry, and the
// removal of the connection with revocation.
#include "connector_commands/remote_plugin_commands.h"
#include "plugins/plugin_credentials.h"
#include "plugins/remote_oauth.h"
#include "plugins/remote_relay.h"

#include "app_state/application_state.h"
#include "process/process.h"
#include "storage/storage_fixture.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include <thread>
#include <unistd.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* SIGN_IN_CONNECTION = "00000000-0000-4000-8000-0000000000c1";

fs::path npm_group(const char* group)
{
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    const char* home = std::getenv("HOME");
    return (configured ? fs::path(configured) : fs::path(home ? home : "/") / ".cache" / "quillmarrow-npm") / group;
}
fs::path mcp_sdk() { return npm_group("mcp-sdk") / "node_modules" / "@modelcontextprotocol" / "sdk"; }

std::vector<boost::json::object> read_events(const fs::path& file)
{
    std::vector<boost::json::object> events;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            events.push_back(boost::json::parse(line).as_object());
    return events;
}

class RemoteSignInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(npm_group("oidc-provider") / "node_modules" / "oidc-provider" / "package.json"))
            << "oidc-provider is not installed: run scripts/setup-npm.sh";
        ASSERT_TRUE(fs::exists(mcp_sdk() / "package.json")) << "the MCP SDK is not installed: run scripts/setup-npm.sh";
        ca_ = make_test_ca(dir(), {"auth.signin.test", "mcp.signin.test"});
        provider_ = std::thread([this] {
            auto request = process_request_new(dir());
            request.environment = {{"QM_OIDC_DIR", npm_group("oidc-provider").string()},
                                   {"QM_MCP_SDK_DIR", mcp_sdk().string()}};
            request.timeout = std::chrono::minutes(10);
            provider_output_ = run_process("node", {QM_NPM_OIDC_FIXTURE, dir().string()}, request, stop_);
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(dir() / "ports.json") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(dir() / "ports.json")) << "the provider did not start";
        auto ports = boost::json::parse(read_file(dir() / "ports.json")).as_object();
        auth_port_ = std::to_string(ports.at("auth").as_int64());
        mcp_port_ = std::to_string(ports.at("mcp").as_int64());
        ca_variable_.emplace("QUILLMARROW_TEST_CONNECTOR_CA", ca_.ca.string());
        resolve_.emplace("QUILLMARROW_TEST_CONNECTOR_RESOLVE", resolve_entries());

        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened);
        state_.emplace(std::move(*opened));
    }

    void TearDown() override
    {
        stop_->store(true);
        if (provider_.joinable())
            provider_.join();
        finish_browsers();
    }

    // The sign-in ends once the callback is answered, while curl may still
    // be reading that answer and exiting: its output is there only after this.
    void finish_browsers()
    {
        for (auto& browser : browsers_)
            if (browser.joinable())
                browser.join();
    }

    fs::path dir() const { return temp_ / "provider"; }
    std::string resolve_entries() const
    {
        return "auth.signin.test:" + auth_port_ + ":127.0.0.1,mcp.signin.test:" + mcp_port_ + ":127.0.0.1";
    }
    std::string endpoint() const { return "https://mcp.signin.test:" + mcp_port_ + "/mcp"; }
    std::string issuer() const { return "https://auth.signin.test:" + auth_port_; }
    Keychain keychain() const { return keychain_in(temp_ / "data"); }

    void store_connection(const std::string& auth_mode, const std::string& url)
    {
        SqliteFile(temp_ / "data" / "quillmarrow.sqlite")
            .exec("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, "
                  "enabled, tool_policy, created_at, updated_at) VALUES ('" +
                  std::string(SIGN_IN_CONNECTION) + "', 'docs', 'Docs', 'http', '{\"authMode\":\"" + auth_mode +
                  "\",\"url\":\"" + url + "\"}', 0, 1, 'allow', 'c', 'u')");
    }

    // curl following every redirect with a cookie jar: the browser.
    OpenPage browser()
    {
        return [this](const std::string& url) {
            opened_ = url;
            browsers_.emplace_back([this, url] {
                auto request = process_request_new(dir());
                request.timeout = std::chrono::seconds(120);
                browser_output_ = run_process("curl",
                                              {"-sS", "-L", "--max-redirs", "10", "-c", (dir() / "jar").string(), "-b",
                                               (dir() / "jar").string(), "--cacert", ca_.ca.string(), "--resolve",
                                               "auth.signin.test:" + auth_port_ + ":127.0.0.1", "-o", "/dev/null", "-w",
                                               "%{url_effective}", url},
                                              request, new_cancel_flag());
            });
            return true;
        };
    }

    Result<boost::json::value, std::string> connect(ConnectRemotePluginOAuthRequest request = {SIGN_IN_CONNECTION,
                                                                                               {},
                                                                                               {}})
    {
        return connect_remote_plugin_oauth(state_->database(), keychain(), request, browser())
            .map(record::write<ConnectorsSnapshot>);
    }

    RemoteOAuthCredential stored_credential()
    {
        auto loaded = load_remote_oauth_credential(keychain(), SIGN_IN_CONNECTION);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : RemoteOAuthCredential{};
    }

    std::vector<boost::json::object> events() { return read_events(dir() / "events.jsonl"); }

    // Runs the MCP SDK's stdio client through the relay of the test build.
    std::string run_agent(bool expire)
    {
        auto request = process_request_new(dir());
        request.environment = {{"QM_MCP_SDK_DIR", mcp_sdk().string()},
                               {"QUILLMARROW_DATA_DIR", (temp_ / "data").string()}};
        request.timeout = std::chrono::seconds(120);
        auto ran = run_process("node",
                               {QM_OAUTH_RELAY_AGENT, QM_REMOTE_RELAY, SIGN_IN_CONNECTION, dir().string(),
                                expire ? "expire" : ""},
                               request, new_cancel_flag());
        EXPECT_TRUE(ran);
        return ran ? ran->stdout_text : "";
    }

    TempDir temp_;
    TestCa ca_;
    CancelFlag stop_ = new_cancel_flag();
    std::thread provider_;
    std::optional<Result<ProcessOutput, ProcessFailure>> provider_output_;
    std::vector<std::thread> browsers_;
    std::optional<Result<ProcessOutput, ProcessFailure>> browser_output_;
    std::string opened_;
    std::string auth_port_;
    std::string mcp_port_;
    std::optional<ScopedVariable> ca_variable_;
    std::optional<ScopedVariable> resolve_;
    std::optional<ApplicationState> state_;
};

TEST_F(RemoteSignInTest, ConnectingRegistersSignsInAndStoresAReadyCredential)
{
    store_connection("oauth", endpoint());
    auto snapshot = connect();
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& plugin = snapshot->at("plugins").as_array().at(0).as_object();
    // Stored as connected; a connection that failed its readiness would show "error".
    EXPECT_EQ(plugin.at("health"), "connected");
    EXPECT_EQ(plugin.at("configuration").at("authMode"), "quillmarrow-oauth");
    EXPECT_EQ(plugin.at("connected"), true);

    // Discovery: the initialize POST, the resource metadata the challenge
    // named, then the server's metadata at its root.
    auto seen = events();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0].at("path"), "/mcp");
    EXPECT_EQ(seen[0].at("userAgent"), "Quillmarrow-Desktop/0.1");
    EXPECT_EQ(seen[1].at("path"), "/.well-known/oauth-protected-resource/mcp");
    EXPECT_EQ(seen[2].at("path"), "/.well-known/oauth-authorization-server");
    // Registration with its members in ascending order.
    EXPECT_EQ(seen[3].at("path"), "/reg");
    EXPECT_EQ(seen[3].at("keys"), boost::json::parse(R"(["client_name","client_uri","grant_types","redirect_uris",
                                                       "response_types","scope","token_endpoint_auth_method"])"));
    EXPECT_EQ(seen[3].at("body").at("token_endpoint_auth_method"), "none");
    // The browser was sent to the provider with PKCE, the resource and the scope.
    EXPECT_TRUE(opened_.starts_with(issuer() + "/auth?client_id=")) << opened_;
    for (const char* part : {"&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                             "&response_type=code&state=", "&scope=mcp%3Atools"})
        EXPECT_NE(opened_.find(part), std::string::npos) << part;
    finish_browsers();
    ASSERT_TRUE(browser_output_ && *browser_output_);
    // The browser ended on the callback's own page.
    EXPECT_TRUE((*browser_output_)->stdout_text.starts_with("http://127.0.0.1:")) << (*browser_output_)->stdout_text;
    // The exchange, in the form's order.
    const auto& exchange = seen[4];
    EXPECT_EQ(exchange.at("path"), "/token");
    EXPECT_EQ(exchange.at("status"), 200);
    EXPECT_EQ(exchange.at("keys"), boost::json::parse(R"(["client_id","code","code_verifier","grant_type",
                                                          "redirect_uri","resource"])"));
    EXPECT_EQ(exchange.at("body").at("resource").as_string(), endpoint());

    auto credential = stored_credential();
    EXPECT_EQ(credential.endpoint, endpoint());
    EXPECT_EQ(credential.token_endpoint, issuer() + "/token");
    EXPECT_EQ(credential.revocation_endpoint, issuer() + "/token/revocation");
    EXPECT_EQ(credential.scope, "mcp:tools");
    EXPECT_TRUE(credential.refresh_token);
    EXPECT_NEAR(static_cast<double>(credential.expires_at), static_cast<double>(now_unix_seconds() + 3600), 120.0);
}

TEST_F(RemoteSignInTest, WithoutTheChallengesHintTheWellKnownCandidatesAreTriedInOrder)
{
    write_file(dir() / "settings.json", R"({"challenge":"bare"})");
    store_connection("quillmarrow-oauth", endpoint());
    // A client id given by the user: no registration. The provider does not
    // know it, so the authorization fails in the browser and the wait
    // times out; discovery is what is looked at here.
    auto client = build_plugin_http_client();
    auto config = discover_remote_oauth(client, endpoint());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->resource, endpoint());
    EXPECT_FALSE(config->scope);
    EXPECT_EQ(config->registration_endpoint, issuer() + "/reg");
    auto seen = events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].at("path"), "/.well-known/oauth-protected-resource/mcp");
    EXPECT_EQ(seen[2].at("path"), "/.well-known/oauth-authorization-server");
}

TEST_F(RemoteSignInTest, TheRelayRefreshesAnExpiringTokenAndSurvivesASessionExpiry)
{
    store_connection("oauth", endpoint());
    ASSERT_TRUE(connect());
    auto before = stored_credential();
    before.expires_at = now_unix_seconds() + 20;  // inside the 30-second margin
    ASSERT_TRUE(write_plugin_credential(keychain(), SIGN_IN_CONNECTION, serialize_credential(before)));

    auto out = run_agent(true);
    auto seen = boost::json::parse(out).as_object();
    EXPECT_TRUE(seen.at("error").is_null()) << out;
    EXPECT_EQ(seen.at("tools"), boost::json::array{"echo"});
    EXPECT_EQ(seen.at("first"), "echo:one");
    EXPECT_EQ(seen.at("second"), "echo:two");
    EXPECT_EQ(seen.at("stderr"), "");

    auto after = stored_credential();
    EXPECT_NE(after.access_token, before.access_token);
    EXPECT_NE(after.refresh_token, before.refresh_token);  // rotated, and stored
    // The relay's log names what happened, never a token.
    auto log = read_file(temp_ / "data" / "logs" / "quillmarrow.log");
    EXPECT_NE(log.find("session expired"), std::string::npos);
    for (const auto& secret : {before.access_token, *before.refresh_token, after.access_token, *after.refresh_token})
        EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_GT(after.expires_at, now_unix_seconds() + 3000);

    int refreshes = 0, not_found = 0, initializes = 0;
    for (const auto& event : events()) {
        if (event.at("path") == "/token" && event.at("body").at("grant_type") == "refresh_token") {
            ++refreshes;
            EXPECT_EQ(event.at("keys"),
                      boost::json::parse(R"(["client_id","grant_type","refresh_token","resource","scope"])"));
            EXPECT_EQ(event.at("status"), 200);
        }
        if (event.at("server") == "mcp" && event.at("path") == "/mcp" && event.at("authorized") == true) {
            EXPECT_EQ(event.at("userAgent"), "Quillmarrow-Desktop/0.1");
            EXPECT_FALSE(event.at("protocol").is_null());  // the initialize itself carries it
            if (event.at("session").is_null())
                ++initializes;
            if (event.at("status") == 404)
                ++not_found;
        }
    }
    EXPECT_EQ(refreshes, 1);
    // The expired session answered 404 once; a second session was opened.
    EXPECT_EQ(not_found, 1);
    EXPECT_EQ(initializes, 2);
}

TEST_F(RemoteSignInTest, ParallelRelaysRefreshOnceAndKeepTheGrant)
{
    store_connection("oauth", endpoint());
    ASSERT_TRUE(connect());
    auto before = stored_credential();
    before.expires_at = now_unix_seconds() + 5;
    ASSERT_TRUE(write_plugin_credential(keychain(), SIGN_IN_CONNECTION, serialize_credential(before)));

    // Both relays load the stale credential and wait for the refresh lock
    // that the test holds; then both go at once.
    auto held = lock_plugin_credential(keychain(), SIGN_IN_CONNECTION);
    ASSERT_TRUE(held);
    fs::path lock_file;
    for (const auto& entry : fs::directory_iterator(temp_ / "data" / "secrets"))
        if (entry.path().extension() == ".lock")
            lock_file = entry.path();
    std::string first, second;
    std::thread one([&] { first = run_agent(false); });
    std::thread other([&] { second = run_agent(false); });
    // The relays holding the lock file open. A child of this test between its
    // fork and its exec holds the test's own descriptor for a moment: only
    // processes that run another program count.
    const auto own_program = fs::read_symlink("/proc/self/exe");
    auto waiting = [&] {
        int holders = 0;
        for (const auto& process : fs::directory_iterator("/proc")) {
            std::error_code error;
            if (fs::read_symlink(process.path() / "exe", error) == own_program || error)
                continue;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
                std::error_code link_error;
                if (fs::read_symlink(fd.path(), link_error) == lock_file) {
                    ++holders;
                    break;
                }
            }
        }
        return holders;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiting(), 2);
    {
        auto released = std::move(*held);
    }
    one.join();
    other.join();
    for (const auto& out : {first, second}) {
        auto seen = boost::json::parse(out).as_object();
        EXPECT_TRUE(seen.at("error").is_null()) << out;
        EXPECT_EQ(seen.at("first"), "echo:one") << out;
    }
    int refreshes = 0;
    for (const auto& event : events())
        if (event.at("path") == "/token" && event.at("body").at("grant_type") == "refresh_token")
            ++refreshes;
    // The second relay found the first one's token in the item; a second use
    // of the rotated refresh token would have revoked the whole grant.
    EXPECT_EQ(refreshes, 1) << read_file(dir() / "events.jsonl");
    EXPECT_TRUE(stored_credential().refresh_token);
}

TEST_F(RemoteSignInTest, RemovalRevokesTheRefreshTokenAndDeletesEverything)
{
    store_connection("oauth", endpoint());
    ASSERT_TRUE(connect());
    auto credential = stored_credential();
    auto removed = remove_plugin_connection(state_->database(), keychain(), {SIGN_IN_CONNECTION})
                       .map(record::write<ConnectorsSnapshot>);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->at("plugins").as_array().empty());
    EXPECT_FALSE(read_plugin_credential(keychain(), SIGN_IN_CONNECTION).value());
    auto seen = events();
    const auto& revocation = seen.back();
    EXPECT_EQ(revocation.at("path"), "/token/revocation");
    EXPECT_EQ(revocation.at("keys"), boost::json::array{"token"});
    EXPECT_EQ(revocation.at("body").at("token").as_string(), *credential.refresh_token);
}

}  // namespace
}  // namespace qm::testing
