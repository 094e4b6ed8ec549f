// Connecting Gmail and YouTube in process: a scripted browser follows the
// authorization page to the loopback redirect, and the loopback stand-in for
// Google (google_fixture.h) plays the token endpoint, the Gmail profile and
// the YouTube channel listing, which cannot be reached from here.
#include "google_fixture.h"

#include "app_state/application_state.h"
#include "google/google_connect.h"
#include "oauth/form_encoding.h"
#include "platform/http/http_client.h"
#include "plugins/plugin_store.h"
#include "storage/storage_fixture.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* ID = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* CHANNELS = "/youtube/v3/channels?part=id%2Csnippet&mine=true&maxResults=50";
const std::string READONLY = "https://www.googleapis.com/auth/gmail.readonly";
const std::string COMPOSE = "https://www.googleapis.com/auth/gmail.compose";

// The pairs of a URL's query, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    // Without a question mark `find` returns `npos`, and adding 1 wraps to 0, so the whole text is
    // then read as the query.
    auto query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        // For the last pair `find` gives `npos`, which `min` turns into the length. With "a=1&b=2"
        // the pieces end at 3 and 7, and `start` becomes 8, which is past the length 7 and ends
        // the loop.
        auto end = std::min(query.find('&', start), query.size());
        auto piece = query.substr(start, end - start);
        // Each piece is decoded by itself so that the pairs keep the order they have in the URL,
        // which the tests compare.
        auto decoded = parse_form_query(piece);
        if (!decoded.empty())
            pairs.emplace_back(*decoded.begin());
        start = end + 1;
    }
    return pairs;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::vector<std::string> names;
    for (const auto& pair : pairs)
        names.push_back(pair.first);
    return names;
}

// Returns the first match. The marker makes a missing name differ from one with an empty value.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name)
{
    for (const auto& [key, value] : pairs)
        if (key == name)
            return value;
    return "<absent>";
}

// A test sets Google's replies, calls `connect`, and then inspects the URL that was opened, the
// requests Google saw, the database row and the stored credential. The flow gets its browser as a
// callback, which is where the redirect is played back.
class GoogleConnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        google_ = &fake_google();
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened);
        state_.emplace(std::move(*opened));
        // A second handle on the same database file lets tests add rows and triggers behind the
        // application's back. It is opened after the application state, which sets up the database
        // first.
        sqlite_ = std::make_unique<SqliteFile>(temp_ / "data" / "quillmarrow.sqlite");
        // This reply names no scope, so the Gmail test also covers a grant where Google does not
        // say which scopes it gave.
        google_->server->set("POST", "/token",
                             json_reply(
                                 R"({"access_token":"access-c","refresh_token":"refresh-c","expires_in":3600})"));
        google_->server->set("GET", "/gmail/v1/users/me/profile", json_reply(R"({"emailAddress":"me@example.com"})"));
    }

    void TearDown() override
    {
        // Destroying a `std::thread` that is still joinable ends the whole program, and the thread
        // writes to members of this fixture, so it must be finished before they go.
        if (browser_.joinable())
            browser_.join();
    }

    // The browser: remembers the page and follows the redirect with the
    // page's state and a code (or what `redirect_` makes of the redirect URI
    // and the state), keeping the page it was answered with.
    GoogleConnectServices services(std::optional<GoogleOAuthClient> configured = std::nullopt)
    {
        return GoogleConnectServices{state_->database(), keychain_in(temp_ / "data"),
                                     [this](const std::string& url) {
                                         opened_.push_back(url);
                                         auto pairs = query_pairs(url);
                                         auto uri = value_of(pairs, "redirect_uri");
                                         auto state = value_of(pairs, "state");
                                         std::string target = redirect_ ? redirect_(uri, state)
                                                                        : uri + "?code=code-1&state=" + state;
                                         // The forged URLs are made here because they need this
                                         // flow's redirect URI and state, which are known only
                                         // once the page is opened.
                                         std::vector<std::string> forged;
                                         for (const auto& make : forged_)
                                             forged.push_back(make(uri, state));
                                         // The requests wait for the listener's answer, so they
                                         // run on a thread of their own while the callback returns
                                         // to the flow. The URLs are captured by copy because the
                                         // locals end with the callback.
                                         browser_ = std::thread([this, target, forged] {
                                             auto fetch = [](const std::string& url) {
                                                 HttpRequest request;
                                                 request.url = url;
                                                 return send_http_request(request);
                                             };
                                             // The forged requests go first and one at a time,
                                             // each answered before the next is sent. One that
                                             // gets no answer adds no status, so the list comes
                                             // out shorter.
                                             for (const auto& url : forged)
                                                 if (auto answered = fetch(url))
                                                     forged_statuses_.push_back(answered->status);
                                             auto answered = fetch(target);
                                             if (answered)
                                                 page_ = std::move(*answered);
                                         });
                                         return true;
                                     },
                                     std::move(configured)};
    }

    // Runs one whole sign-in. The join makes `page_` and `forged_statuses_` complete before a test
    // reads them, and it lets the next call assign a new thread, which would end the program if
    // the old one were still joinable. A request refused early starts no thread, hence the check.
    Result<std::string, std::string> connect(bool youtube, ConnectRequest request,
                                             std::optional<GoogleOAuthClient> configured = std::nullopt)
    {
        auto with = services(std::move(configured));
        auto result = youtube ? connect_youtube(request, with) : connect_gmail(request, with);
        if (browser_.joinable())
            browser_.join();
        return result;
    }

    // Loads the rows again on each call, so it shows what is in the database now. No value means
    // that no row has this ID.
    std::optional<PluginConnection> row(const std::string& id)
    {
        auto connections = load_plugin_connections(state_->database());
        for (auto& connection : connections.value())
            if (connection.id == id)
                return connection;
        return std::nullopt;
    }

    // Keeps two cases apart: no value means that nothing is stored under the ID, while the marker
    // means that reading failed.
    std::optional<std::string> item(const std::string& id)
    {
        auto text = read_plugin_credential(keychain_in(temp_ / "data"), id);
        return text ? *text : std::optional<std::string>("<unreadable>");
    }

    FakeGoogle* google_ = nullptr;
    // Members are destroyed in reverse order, so the SQLite handle and the application state are
    // gone before the folder that holds their files.
    TempDir temp_;
    std::optional<ApplicationState> state_;
    std::unique_ptr<SqliteFile> sqlite_;
    std::vector<std::string> opened_;
    std::function<std::string(const std::string& redirect_uri, const std::string& state)> redirect_;
    // Requests another program sends to the listener before the browser's
    // redirect, and the statuses they were answered with.
    std::vector<std::function<std::string(const std::string& redirect_uri, const std::string& state)>> forged_;
    std::vector<int> forged_statuses_;
    // Stays empty when the browser got no answer at all, so tests assert it before reading from
    // it.
    std::optional<HttpResponse> page_;
    std::thread browser_;
};

TEST_F(GoogleConnectTest, GmailStoresItsCredentialAndRow)
{
    auto from = google_->server->requests().size();
    // The request holds connection ID, client ID, client secret, permission and tool policy. The
    // spaces test both texts: the client ID is trimmed, while the secret is used exactly as given.
    auto connected = connect(false, {std::nullopt, "  client-g  ", std::string(" secret "), "drafts", "ask"});
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(opened_[0].starts_with("https://accounts.google.com/o/oauth2/v2/auth?access_type=offline&"));
    auto pairs = query_pairs(opened_[0]);
    // The names come in alphabetical order here, unlike in the YouTube page, which has its own
    // order and no `resource`.
    EXPECT_EQ(names_of(pairs),
              (std::vector<std::string>{"access_type", "client_id", "code_challenge", "code_challenge_method",
                                        "include_granted_scopes", "prompt", "redirect_uri", "resource", "response_type",
                                        "scope", "state"}));
    EXPECT_EQ(value_of(pairs, "client_id"), "client-g");
    EXPECT_EQ(value_of(pairs, "scope"), READONLY + " " + COMPOSE);
    // The decoded value cannot tell how the space between two scopes was written, so the raw URL
    // is checked for the plus sign.
    EXPECT_NE(opened_[0].find("scope=" + form_encode_component(READONLY) + "+"), std::string::npos);
    EXPECT_EQ(value_of(pairs, "resource"), "https://gmailmcp.googleapis.com/mcp/v1");
    EXPECT_EQ(opened_[0].find("secret"), std::string::npos);

    auto seen = google_->requests_since(from);
    // One request exchanges the code and one reads the profile for the address.
    ASSERT_EQ(seen.size(), 2u);
    auto exchange = parse_form_query(seen[0].body);
    // The verifier differs from run to run, so only the text before and after it is compared. The
    // redirect URI must be the one that the page was opened with, and the spaces of the secret
    // arrive as plus signs.
    EXPECT_TRUE(seen[0].body.starts_with("client_id=client-g&code=code-1&code_verifier="));
    EXPECT_TRUE(seen[0].body.ends_with(
        "&grant_type=authorization_code&redirect_uri=" + form_encode_component(value_of(pairs, "redirect_uri")) +
        "&client_secret=+secret+"));
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer access-c");

    // The scopes saved are the requested ones, since the token reply named none.
    EXPECT_EQ(*item(*connected),
              R"({"client_id":"client-g","client_secret":" secret ","refresh_token":"refresh-c","scopes":[")" +
                  READONLY + R"(",")" + COMPOSE + R"("],"email_address":"me@example.com"})");
    auto stored = row(*connected);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->plugin_id, "gmail");
    EXPECT_EQ(stored->health, "connected");
    EXPECT_EQ(stored->transport, "builtin");
    // The comparison covers the whole configuration, so a token or secret that got into the row
    // would fail it.
    EXPECT_EQ(json::value(stored->configuration),
              json::parse(R"({"authMode":"quillmarrow-oauth","emailAddress":"me@example.com",)"
                          R"("endpoint":"https://gmailmcp.googleapis.com/mcp/v1","permissionPack":"drafts"})"));
}

TEST_F(GoogleConnectTest, TheClientComesFromTheRequestTheStoredCredentialOrTheSettings)
{
    // A client ID of one space counts as blank. With no connection to reuse and no configured
    // client, there is nothing left to fall back on.
    auto missing = connect(false, {std::nullopt, " ", std::nullopt, "read", "allow"});
    EXPECT_EQ(missing.error(), "Enter a Google Desktop OAuth client ID, or configure one in the Quillmarrow build.");
    EXPECT_EQ(connect(true, {std::nullopt, "", std::nullopt, "analytics", "allow"}).error(),
              "Enter a Google Desktop OAuth client ID, or configure one in this Quillmarrow build.");
    EXPECT_TRUE(opened_.empty());

    // No row has this ID yet, so it is used for a new connection, which the next call then finds.
    auto configured = connect(false, {ID, "", std::nullopt, "read", "allow"},
                              GoogleOAuthClient{"configured-id", "configured-secret"});
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_EQ(value_of(query_pairs(opened_.back()), "client_id"), "configured-id");
    // Connecting again with a blank client reuses the stored one.
    auto again = connect(false, {ID, "", std::nullopt, "read", "deny"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(value_of(query_pairs(opened_.back()), "client_id"), "configured-id");
    auto seen = google_->server->requests();
    ASSERT_GE(seen.size(), 2u);
    // The last request is the profile, so the one before it is the code exchange. Its body shows
    // that the stored secret is reused along with the ID.
    EXPECT_EQ(seen[seen.size() - 2].path, "/token");
    EXPECT_NE(seen[seen.size() - 2].body.find("client_secret=configured-secret"), std::string::npos);

    write_file(temp_ / "config" / GOOGLE_OAUTH_CLIENT_FILE, R"({"clientId":"file-id","clientSecret":"file-secret"})");
    auto read = read_google_oauth_client(temp_ / "config");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->client_id, "file-id");
    EXPECT_EQ(read->client_secret, "file-secret");
    // In a raw string the backslash reaches the JSON parser, so the parsed client ID contains a
    // line break. The file then counts as having no client.
    write_file(temp_ / "config" / GOOGLE_OAUTH_CLIENT_FILE, R"({"clientId":"a\nb"})");
    EXPECT_FALSE(read_google_oauth_client(temp_ / "config"));
}

TEST_F(GoogleConnectTest, AnIdOfAnotherKindOfConnectionIsRefusedBeforeTheBrowserOpens)
{
    // Puts a connection of another plugin under the ID, so that taking it over for Gmail or
    // YouTube would change a row that is not theirs.
    sqlite_->exec(std::string("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, "
                              "connected, enabled, tool_policy, created_at, updated_at) VALUES ('") +
                  ID + "', 'docs', 'Docs', 'stdio', '{}', 1, 1, 'allow', 'c', 'u')");
    EXPECT_EQ(connect(false, {ID, "client", std::nullopt, "read", "allow"}).error(),
              "The Gmail connection request is invalid.");
    EXPECT_EQ(connect(true, {ID, "client", std::nullopt, "manage", "allow"}).error(),
              "The YouTube connection request is invalid.");
    // Permission names are compared with their letter case, so "Read" is not "read".
    EXPECT_EQ(connect(false, {std::nullopt, "client", std::nullopt, "Read", "allow"}).error(),
              "The Gmail connection request is invalid.");
    // A secret of nothing but spaces is refused, whereas leaving it out is allowed.
    EXPECT_EQ(connect(true, {std::nullopt, "client", std::string("   "), "manage", "allow"}).error(),
              "The YouTube connection request is invalid.");
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(row(ID)->plugin_id, "docs");
}

// A failed reconnect keeps the credential that the connected row relies on:
// an unreadable item of another "gmail" connection is replaced only on
// success, and a row that cannot be stored puts the earlier item back.
TEST_F(GoogleConnectTest, AFailedReconnectNeverLosesTheOnlyCredential)
{
    sqlite_->exec(std::string("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, "
                              "connected, enabled, tool_policy, created_at, updated_at) VALUES ('") +
                  ID + "', 'gmail', 'Gmail', 'stdio', '{}', 1, 1, 'allow', 'c', 'u')");
    // This text is not a Gmail credential in JSON, so it stands for an item that the sign-in
    // cannot read but must not destroy.
    ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), ID, "a-stdio-token"));
    google_->server->set("POST", "/token", json_reply("{}", 400));
    EXPECT_EQ(connect(false, {ID, "client", std::nullopt, "read", "allow"}).error(),
              "Google rejected the Gmail authorization code.");
    // The refused exchange ends the flow while the earlier item is still in place.
    EXPECT_EQ(item(ID), "a-stdio-token");

    google_->server->set("POST", "/token",
                         json_reply(R"({"access_token":"a","refresh_token":"refresh-new","scope":"x"})"));
    // The trigger aborts each UPDATE of the table, so the row can still be read but not changed.
    sqlite_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON plugin_connections BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(connect(false, {ID, "client", std::nullopt, "read", "allow"}));
    EXPECT_EQ(item(ID), "a-stdio-token");

    // The same for YouTube: its own connection, reconnected while the row
    // cannot be written.
    sqlite_->exec("DROP TRIGGER refuse");
    // The trigger would abort this statement too, so it is dropped first and made again below.
    sqlite_->exec(std::string("UPDATE plugin_connections SET plugin_id = 'youtube' WHERE id = '") + ID + "'");
    // The request below leaves the client blank, so the client ID has to come from this
    // credential.
    YoutubeCredential earlier{"client", std::nullopt, "refresh-old", {}};
    ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), ID, serialize_credential(earlier)));
    google_->server->set("GET", CHANNELS,
                         json_reply(R"({"items":[{"id":"UCchannel0000000009","snippet":{"title":"T"}}]})"));
    sqlite_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON plugin_connections BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(connect(true, {ID, "", std::nullopt, "analytics", "allow"}));
    EXPECT_EQ(item(ID), serialize_credential(earlier));
}

TEST_F(GoogleConnectTest, YoutubeChecksTheGrantAndKeepsAtMostFiftyChannels)
{
    // The four scopes of "manage", in the order and with the single spaces that the page must
    // show.
    std::string manage_scope =
        "https://www.googleapis.com/auth/youtube.force-ssl https://www.googleapis.com/auth/youtube.readonly "
        "https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/yt-analytics.readonly";
    // Only one of the four scopes is granted, so the sign-in must fail although the exchange
    // itself succeeded.
    google_->server->set(
        "POST", "/token",
        json_reply(
            R"({"access_token":"a","refresh_token":"refresh-y","scope":"https://www.googleapis.com/auth/youtube.readonly"})"));
    EXPECT_EQ(connect(true, {ID, "client-y", std::nullopt, "manage", "ask"}).error(),
              "Not all requested YouTube permissions were granted.");
    // The page can be examined after the failure because the grant is known only once the browser
    // has come back.
    auto pairs = query_pairs(opened_.back());
    EXPECT_EQ(names_of(pairs),
              (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt",
                                        "include_granted_scopes", "code_challenge", "code_challenge_method", "state"}));
    EXPECT_EQ(value_of(pairs, "scope"), manage_scope);
    // A SHA-256 digest has 32 bytes, or 256 bits. In base64url without padding, at 6 bits a
    // character, that makes 43 characters.
    EXPECT_EQ(value_of(pairs, "code_challenge").size(), 43u);
    EXPECT_EQ(value_of(pairs, "state").size(), 43u);
    // The reply did contain a refresh token, but an incomplete grant must not leave it stored.
    EXPECT_FALSE(item(ID));

    json::array items;
    // The ID has 10 characters and is dropped. The generated ones have 19, nine letters and ten
    // digits, and are accepted.
    items.push_back(json::object{{"id", "UCshort001"}, {"snippet", json::object{{"title", "Too short"}}}});
    for (int i = 0; i < 60; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "UCchannel%010d", i);
        // Only channel 0 gets a plain `http` thumbnail, so the channel that is picked and the one
        // after it show both outcomes.
        json::object snippet{{"title", "Channel " + std::to_string(i)},
                             {"customUrl", "@c" + std::to_string(i)},
                             {"thumbnails",
                              json::object{
                                  {"default", json::object{{"url", i == 0 ? "http://t/x.png" : "https://t/x.png"}}}}}};
        items.push_back(json::object{{"id", id}, {"snippet", std::move(snippet)}});
    }
    google_->server->set("GET", CHANNELS, json_reply(json::serialize(json::object{{"items", items}})));
    // The grant has one more scope than was asked for, which must neither fail the check nor reach
    // the stored credential.
    google_->server->set("POST", "/token",
                         json_reply(R"({"access_token":"a","refresh_token":"refresh-y","scope":"extra )" +
                                    manage_scope + R"("})"));
    // The row starts disconnected and disabled with an old creation time, so the test can tell
    // what a reconnect changes from what it keeps.
    sqlite_->exec(std::string("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, "
                              "connected, enabled, tool_policy, created_at, updated_at) VALUES ('") +
                  ID + "', 'youtube', 'YouTube', 'builtin', '{}', 0, 0, 'allow', '2020-01-01T00:00:00+00:00', 'u')");
    auto connected = connect(true, {ID, "client-y", std::nullopt, "manage", "ask"});
    ASSERT_TRUE(connected) << connected.error();
    auto stored = row(ID);
    ASSERT_TRUE(stored);
    // Reconnecting updates the row and keeps its creation time, while both flags are switched on.
    EXPECT_EQ(stored->created_at, "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(stored->health, "ready");
    EXPECT_TRUE(stored->connected && stored->enabled);
    const auto& config = stored->configuration;
    // Of 61 listed channels the short ID falls out, and the remaining 60 are cut to 50.
    EXPECT_EQ(config.at("channels").as_array().size(), 50u);
    // The first channel that was accepted becomes the selected one, not the first in Google's
    // list.
    EXPECT_EQ(config.at("channelId"), "UCchannel0000000000");
    // A thumbnail address that is not `https` is stored as null, and the channel itself is kept.
    EXPECT_EQ(config.at("channelThumbnailUrl"), nullptr);
    EXPECT_EQ(config.at("channelHandle"), "@c0");
    EXPECT_EQ(config.at("channels").at(1).at("thumbnailUrl"), "https://t/x.png");
    // No secret was given, so the key is left out instead of being stored as null. The scopes are
    // the four requested ones, without "extra".
    EXPECT_EQ(
        *item(ID),
        R"({"client_id":"client-y","refresh_token":"refresh-y","scopes":[")" +
            std::string(
                "https://www.googleapis.com/auth/youtube.force-ssl\",\"https://www.googleapis.com/auth/youtube.readonly\",\"https://www.googleapis.com/auth/youtube.upload\",\"https://www.googleapis.com/auth/yt-analytics.readonly\"]}"));
}

// Both Google sign-ins take only the redirect itself: its path, and the
// first `state` and `code` of its query. A page that a local process calls
// with the right state on another path ends the flow before any code is
// exchanged.
TEST_F(GoogleConnectTest, OnlyTheRedirectUrisOwnPathIsAccepted)
{
    // State and code are as they should be and only the path differs, so the path is the one
    // possible reason for the refusal.
    redirect_ = [](const std::string& uri, const std::string& state) { return uri + "cb?state=" + state + "&code=c"; };
    for (bool youtube : {false, true}) {
        page_.reset();
        auto from = google_->server->requests().size();
        auto result = connect(youtube, {std::nullopt, "client", std::nullopt, youtube ? "manage" : "read", "allow"});
        EXPECT_EQ(result.error(), youtube ? "The YouTube sign-in was cancelled or could not be verified."
                                          : "The Gmail OAuth callback was rejected.");
        // Google must see no request at all, which shows that the code was not sent on.
        EXPECT_TRUE(google_->requests_since(from).empty());
        // The browser is still given a page that names the failure, even though the flow ends.
        ASSERT_TRUE(page_);
        EXPECT_EQ(page_->status, 400);
        EXPECT_NE(page_->body.find(youtube ? "YouTube connection failed" : "Gmail connection failed"),
                  std::string::npos);
    }
}

// Requests without the flow's state, as any program on this machine can
// send them, are answered with the failure page and do not end the sign-in:
// the browser's redirect that follows still connects.
TEST_F(GoogleConnectTest, ForgedRedirectsAreAnsweredAndTheSignInGoesOn)
{
    // Four requests that must not count: a wrong state, no state, the right state after a wrong
    // one, and another path without a state. The last differs from the test above, where the right
    // state on another path does end the sign-in.
    forged_ = {
        [](const std::string& uri, const std::string&) { return uri + "?code=x&state=wrong"; },
        [](const std::string& uri, const std::string&) { return uri + "?code=x"; },
        [](const std::string& uri, const std::string& state) {
            // The right state is present but second, so this is refused only if the first value is
            // the one that counts.
            return uri + "?state=wrong&state=" + state + "&code=c";
        },
        [](const std::string& uri, const std::string&) { return uri + "favicon.ico"; },
    };
    for (bool youtube : {false, true}) {
        if (youtube) {
            // The replies from `SetUp` are enough for Gmail, which therefore runs first. YouTube
            // also needs both scopes of "analytics" in the grant and a channel to connect to.
            google_->server->set(
                "POST", "/token",
                json_reply(
                    R"({"access_token":"a","refresh_token":"refresh-y","scope":"https://www.googleapis.com/auth/youtube.readonly https://www.googleapis.com/auth/yt-analytics.readonly"})"));
            google_->server->set("GET", CHANNELS,
                                 json_reply(R"({"items":[{"id":"UCchannel0000000009","snippet":{"title":"T"}}]})"));
        }
        // Without clearing, the second pass would count the statuses of the first and could pass
        // on its old page.
        forged_statuses_.clear();
        page_.reset();
        auto result = connect(youtube, {std::nullopt, "client", std::nullopt, youtube ? "analytics" : "read", "allow"});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(forged_statuses_, (std::vector<int>{400, 400, 400, 400}));
        ASSERT_TRUE(page_);
        // The real redirect came after four refusals and still got the success page.
        EXPECT_EQ(page_->status, 200);
    }

    // The YouTube page with its headers, in their order.
    std::vector<std::pair<std::string, std::string>> page_headers(page_->headers.begin(), page_->headers.begin() + 5);
    // The loop ends with YouTube, so `page_` holds that page here. Only the first five headers are
    // compared, and the HTTP client gives their names in lower case.
    EXPECT_EQ(page_headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"content-type", "text/html; charset=utf-8"},
                  {"cache-control", "no-store"},
                  {"referrer-policy", "no-referrer"},
                  {"x-content-type-options", "nosniff"},
                  {"content-security-policy",
                   "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'"}}));
    EXPECT_TRUE(page_->body.starts_with("<!doctype html><meta charset=utf-8>"));
}

}  // namespace
}  // namespace qm::testing
