// Connection credentials in the keychain folder, their three forms and the
// readiness rules.
#include "plugins/plugin_credentials.h"

#include "common/base64.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm::testing {
namespace {

// Exercises the credential functions on a keychain that is a folder in a temporary directory, made
// afresh for each test by the fixture. Items go in through write_plugin_credential where its
// limits should apply, and through write_keychain_item where a test needs an item those limits
// would refuse. The two removal tests add connection rows to a test database and compare what is
// left in the folder. The test of the forms parses text without storing it, and the readiness test
// pairs connections built in memory with the item under ID, so there the order of writes decides
// which form the item holds.
constexpr const char* ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class PluginCredentialsTest : public ::testing::Test {
protected:
    // Must stay declared before keychain_: members are initialised in declaration order, and
    // keychain_ is built from temp_.path().
    TempDir temp_;
    Keychain keychain_ = keychain_in(temp_.path());
};

TEST_F(PluginCredentialsTest, EverySpellingOfAUuidNamesOneItem)
{
    // Stored under the lower-case hyphenated form, then read by upper case, braces, no hyphens and
    // a URN prefix. The reads find the token only if the id is normalised before it names an item.
    ASSERT_TRUE(write_plugin_credential(keychain_, ID, "token"));
    for (const char* spelling : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                 "67e5504410b1426f9247bb680e5fe0c8", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
        EXPECT_EQ(read_plugin_credential(keychain_, spelling).value(), "token") << spelling;
    // Braces and upper case together, a spelling not used for the reads above.
    ASSERT_TRUE(delete_plugin_credential(keychain_, "{67E55044-10B1-426F-9247-BB680E5FE0C8}"));
    // The outer value says the read worked, the inner optional whether there is an item. Absent is
    // therefore a success holding nullopt, not an error.
    EXPECT_EQ(read_plugin_credential(keychain_, ID).value(), std::nullopt);
    // Deleting what is not there succeeds.
    EXPECT_TRUE(delete_plugin_credential(keychain_, ID));

    // An id that is no UUID is an error in all three functions. Deletion fails here too, although
    // it succeeds for a valid id without an item.
    EXPECT_EQ(read_plugin_credential(keychain_, "connection-1").error().message, CREDENTIAL_STORAGE_ERROR);
    EXPECT_FALSE(write_plugin_credential(keychain_, "connection-1", "token"));
    EXPECT_FALSE(delete_plugin_credential(keychain_, "connection-1"));
}

TEST_F(PluginCredentialsTest, WritesAreLimitedAndAbsentIsToldApartFromUnreadable)
{
    // 4,096 bytes is the largest token accepted and 4,097 the first refused, with a message of its
    // own.
    EXPECT_TRUE(write_plugin_credential(keychain_, ID, std::string(4096, 'a')));
    EXPECT_EQ(write_plugin_credential(keychain_, ID, std::string(4097, 'a')).error().message, CREDENTIAL_TOO_LARGE);
    // A trailing line feed, nothing but spaces, and a carriage return in the middle. These give
    // the general storage message, not the one about size.
    for (const char* refused : {"token\n", "   ", "a\rb"})
        EXPECT_EQ(write_plugin_credential(keychain_, ID, refused).error().message, CREDENTIAL_STORAGE_ERROR);
    // A refused write leaves the earlier item.
    EXPECT_EQ(read_plugin_credential(keychain_, ID).value()->size(), 4096u);

    // An item another program made too large, or not UTF-8, is a failure.
    auto account = plugin_credential_account(ID).value();
    // Goes past the checks of write_plugin_credential, so the read has to apply the size limit
    // itself.
    ASSERT_EQ(write_keychain_item(keychain_, account, std::string(4097, 'a')), KEYCHAIN_SUCCESS);
    // Tests the result, not the optional in it: an absent item would make this true, so false
    // means the read failed.
    EXPECT_FALSE(read_plugin_credential(keychain_, ID));
    // Neither byte can occur in UTF-8. At two bytes the size is fine, which leaves the encoding as
    // the reason for the failure.
    ASSERT_EQ(write_keychain_item(keychain_, account, "\xff\xfe"), KEYCHAIN_SUCCESS);
    EXPECT_FALSE(read_plugin_credential(keychain_, ID));
    EXPECT_EQ(load_gmail_credential(keychain_, ID).error(), CREDENTIAL_STORAGE_ERROR);
    // An unreadable folder is a failure, not an absent item.
    ASSERT_TRUE(delete_plugin_credential(keychain_, ID));
    // Root is not held back by permission bits, so the check would prove nothing there. The mode
    // goes back to 0700 afterwards so that the folder can be used and emptied again.
    if (::geteuid() != 0) {
        ::chmod(keychain_.directory.c_str(), 0);
        // The item was deleted just above, so a read that took the closed folder for an empty one
        // would succeed with nullopt.
        EXPECT_FALSE(read_plugin_credential(keychain_, ID));
        ::chmod(keychain_.directory.c_str(), 0700);
    }
}

// What a save killed half-way leaves: a temporary file of a write killed
// before its rename, and an item written before the row that would own it.
// Neither survives the next start; items of stored connections, the other
// accounts' items and the lock files stay.
TEST_F(PluginCredentialsTest, LeftoversOfAKilledSaveAreRemovedAtStart)
{
    // A well-formed UUID that gets no row in plugin_connections, so the missing owner is what
    // makes its item removable.
    constexpr const char* ORPHAN = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto database = open_test_store(temp_.path());
    ASSERT_TRUE(database);
    // The stored connection's id in upper case names the same item.
    exec(*database,
         std::string("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, "
                     "connected, enabled, tool_policy, created_at, updated_at) VALUES ('") +
             "67E55044-10B1-426F-9247-BB680E5FE0C8', 'docs', 'Docs', 'http', '{\"authMode\":\"bearer\"}', 1, 1, "
             "'ask', 'c', 'u')");
    ASSERT_TRUE(write_plugin_credential(keychain_, ID, "kept-token"));
    ASSERT_TRUE(write_plugin_credential(keychain_, ORPHAN, "orphan-token"));
    // This account has no connection row either. It survives only if the removal tells plugin
    // accounts from others.
    ASSERT_EQ(write_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT, "devices"), KEYCHAIN_SUCCESS);
    // Leaves the lock file that is counted below.
    ASSERT_TRUE(lock_plugin_credential(keychain_, ID, std::chrono::milliseconds(100)));
    // An item's file is named "item-" followed by the URL-safe base64 of its account, so the test
    // can work out the name without listing the folder.
    const auto orphan_file = "item-" + base64::encode_url(*plugin_credential_account(ORPHAN));
    // The name of a write in progress: a dot, the item's file name, then ".tmp-" and 16 hex
    // digits. The removal has to recognise this pattern, as the file is no item yet.
    const auto unfinished = keychain_.directory / ("." + orphan_file + ".tmp-0123456789abcdef");
    write_file(unfinished, "unfinished-token");

    // Two removals: the orphan's item and the unfinished file. The count covers both kinds of
    // leftover.
    EXPECT_EQ(remove_unowned_plugin_credentials(keychain_, *database), 2u);
    EXPECT_FALSE(std::filesystem::exists(unfinished));
    EXPECT_EQ(read_plugin_credential(keychain_, ORPHAN).value(), std::nullopt);
    EXPECT_EQ(read_plugin_credential(keychain_, ID).value(), "kept-token");
    EXPECT_TRUE(read_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT, COMPANION_DEVICES_LIMIT).value());
    std::size_t locks = 0;
    for (const auto& entry : std::filesystem::directory_iterator(keychain_.directory))
        locks += entry.path().extension() == ".lock";
    // The one lock file is that of ID. It must outlast the removal, and the writes above leave
    // none of their own.
    EXPECT_EQ(locks, 1u);

    // Connections that cannot be read keep every item.
    ASSERT_TRUE(write_plugin_credential(keychain_, ORPHAN, "orphan-token"));
    // The orphan was removable a moment ago. Without the table its owner cannot be ruled out, so
    // nothing is removed and the count is 0.
    exec(*database, "DROP TABLE plugin_connections");
    EXPECT_EQ(remove_unowned_plugin_credentials(keychain_, *database), 0u);
    EXPECT_EQ(read_plugin_credential(keychain_, ORPHAN).value(), "orphan-token");
}

// A connection whose auth mode keeps no item owns none: a save to "none" or
// "oauth" cut off before it deleted the token leaves one that goes at the
// next start. Items of modes that use them, and of modes this version does
// not know, stay.
TEST_F(PluginCredentialsTest, ItemsOfConnectionsWhoseModeKeepsNoneAreRemovedAtStart)
{
    // One connection and the fate expected of the item stored under its id.
    struct Case {
        const char* id;
        const char* transport;
        const char* configuration;
        bool kept;
    };
    // The first four rows keep their item: bearer, the hosted sign-in over both transports, and
    // "basic" as an unknown mode. The last four lose it: "none", "oauth", an http connection
    // without authMode, and stdio.
    const Case cases[] = {
        {"00000000-0000-4000-8000-000000000001", "http", R"({"url":"https://a.example/","authMode":"bearer"})", true},
        {"00000000-0000-4000-8000-000000000002", "http",
         R"({"url":"https://a.example/","authMode":"quillmarrow-oauth"})", true},
        {"00000000-0000-4000-8000-000000000003", "builtin",
         R"({"authMode":"quillmarrow-oauth","permissionPack":"read"})", true},
        {"00000000-0000-4000-8000-000000000004", "http", R"({"url":"https://a.example/","authMode":"basic"})", true},
        {"00000000-0000-4000-8000-000000000005", "http", R"({"url":"https://a.example/","authMode":"none"})", false},
        {"00000000-0000-4000-8000-000000000006", "http", R"({"url":"https://a.example/","authMode":"oauth"})", false},
        {"00000000-0000-4000-8000-000000000007", "http", R"({"url":"https://a.example/"})", false},
        {"00000000-0000-4000-8000-000000000008", "stdio", R"({"command":"mcp","args":[]})", false},
    };
    auto database = open_test_store(temp_.path());
    ASSERT_TRUE(database);
    std::size_t removed = 0;
    for (const auto& c : cases) {
        // The values are joined straight into the SQL text, so no string in the table above may
        // contain a single quote.
        exec(*database, std::string("INSERT INTO plugin_connections (id, plugin_id, name, transport, "
                                    "configuration_json, connected, enabled, tool_policy, created_at, updated_at) "
                                    "VALUES ('") +
                            c.id + "', 'p', 'P', '" + c.transport + "', '" + c.configuration +
                            "', 1, 1, 'ask', 'c', 'u')");
        ASSERT_TRUE(write_plugin_credential(keychain_, c.id, "token"));
        // Adds 1 for a row that is not kept, which makes 4 for the 8 rows above. The expected
        // count follows the table when rows are added.
        removed += !c.kept;
    }
    ASSERT_EQ(write_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT, "devices"), KEYCHAIN_SUCCESS);

    // Runs once, after all rows and items are in place, so a single pass has to decide differently
    // for each connection.
    EXPECT_EQ(remove_unowned_plugin_credentials(keychain_, *database), removed);
    for (const auto& c : cases)
        EXPECT_EQ(read_plugin_credential(keychain_, c.id).value().has_value(), c.kept) << c.configuration;
    EXPECT_TRUE(read_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT, COMPANION_DEVICES_LIMIT).value());
}

TEST_F(PluginCredentialsTest, TheThreeFormsFollowTheirRules)
{
    // Adds the outer braces, so the cases below list only the members of the object.
    auto gmail = [](const std::string& members) { return parse_gmail_credential("{" + members + "}").has_value(); };
    const std::string base = R"("client_id":"c","refresh_token":"r")";
    // scopes(2) gives ["s","s"]. The entries are equal, so the limits below count entries, not
    // distinct scopes.
    auto scopes = [](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i)
            list += std::string(i ? "," : "") + "\"s\"";
        return list + "]";
    };
    // The Gmail form takes one to eight scopes: eight pass, while nine and an empty list are
    // refused.
    EXPECT_TRUE(gmail(base + R"(,"scopes":)" + scopes(8)));
    EXPECT_FALSE(gmail(base + R"(,"scopes":)" + scopes(9)));
    EXPECT_FALSE(gmail(base + R"(,"scopes":[])"));
    // A blank address and an unknown member do not spoil the credential.
    EXPECT_TRUE(gmail(base + R"(,"scopes":["s"],"email_address":"   ","other":1)"));
    EXPECT_TRUE(gmail(base + R"(,"scopes":["s"],"client_secret":null)"));
    EXPECT_FALSE(gmail(R"("client_id":"c","refresh_token":"r\u00e9","scopes":["s"])"));
    // The base already has a client_id. A second one makes the text invalid instead of replacing
    // the first.
    EXPECT_FALSE(gmail(base + R"(,"scopes":["s"],"client_id":"d")"));
    EXPECT_FALSE(gmail(base + R"(,"scopes":"s")"));

    auto youtube = [&](const std::string& members) {
        return parse_youtube_credential("{" + base + members + "}").has_value();
    };
    // Unlike Gmail's, the YouTube form may have no scopes at all, and its upper limit is 16.
    EXPECT_TRUE(youtube(R"(,"scopes":[])"));
    EXPECT_TRUE(youtube(R"(,"scopes":)" + scopes(16)));
    EXPECT_FALSE(youtube(R"(,"scopes":)" + scopes(17)));

    // Filled by position: client id and secret, access and refresh token, token and revocation
    // endpoint, endpoint, scope, expiry. The 4,096-byte access token and the expiry of 0 are both
    // edge values that still parse.
    RemoteOAuthCredential remote{
        "cli\xC3\xA9nt", std::nullopt,           std::string(4096, 'a'), "refresh", "https://auth.example/token",
        std::nullopt,    "https://mcp.example/", std::nullopt,           0};
    auto text = serialize_credential(remote);
    // 30 bytes: 17 up to "cli", 2 for the accented letter, 11 for the rest. The letter is written
    // as UTF-8, not as an escape, and with no secret the access token follows the client id
    // directly.
    EXPECT_EQ(text.substr(0, 30), R"({"client_id":"cli)"
                                  "\xC3\xA9"
                                  R"(nt","access)");
    EXPECT_EQ(text.find("client_secret"), std::string::npos);
    ASSERT_TRUE(parse_remote_oauth_credential(text));
    // Starts from the unchanged text on each call, so changes do not add up. A null value removes
    // the member instead of setting it to null.
    auto changed = [&](const char* key, boost::json::value value) {
        auto object = boost::json::parse(text).as_object();
        if (value.is_null())
            object.erase(key);
        else
            object[key] = value;
        return parse_remote_oauth_credential(boost::json::serialize(object)).has_value();
    };
    // The expiry must be there and be a whole number of at least 0: missing, negative and
    // fractional values are refused.
    EXPECT_FALSE(changed("expires_at", nullptr));
    EXPECT_FALSE(changed("expires_at", -1));
    EXPECT_FALSE(changed("expires_at", 1.5));
    EXPECT_FALSE(changed("endpoint", "https://127.0.0.1/"));
    EXPECT_FALSE(changed("revocation_endpoint", "http://auth.example/"));
    // One byte more than the access token in the text above, which parsed.
    EXPECT_FALSE(changed("access_token", boost::json::string(4097, 'a')));
    EXPECT_FALSE(changed("client_id", " "));
    // The member is absent from the base text, so this shows that an https address may be added
    // and that the plain HTTP one above failed by its value.
    EXPECT_TRUE(changed("revocation_endpoint", "https://auth.example/revoke"));
}

TEST_F(PluginCredentialsTest, ReadinessTestsTheConnectionBeforeTheKeychain)
{
    PluginConnection youtube;
    youtube.id = ID;
    youtube.plugin_id = "youtube";
    youtube.transport = "builtin";
    youtube.connected = true;
    youtube.enabled = false;
    youtube.configuration = {{"channelId", "UC1234567890abcdefgh"}, {"permissionPack", "upload"}};
    // No item is stored yet. The write that follows is the one thing that turns the same
    // connection ready.
    EXPECT_FALSE(youtube_connection_ready(keychain_, youtube));
    ASSERT_TRUE(
        write_plugin_credential(keychain_, ID, serialize_credential(YoutubeCredential{"c", std::nullopt, "r", {}})));
    // Disabled but connected is ready for YouTube.
    EXPECT_TRUE(youtube_connection_ready(keychain_, youtube));
    // The stored credential stays valid here, so the channel id alone decides: one with 15
    // characters against the accepted 20, and two with a dot.
    for (const char* channel : {"UC12345678901ab", "UC1234567890abcdefgh.", "UC1234567890ab.defgh"}) {
        auto other = youtube;
        other.configuration["channelId"] = channel;
        EXPECT_FALSE(youtube_connection_ready(keychain_, other)) << channel;
    }
    auto other = youtube;
    other.configuration["channelId"] = std::string(65, 'a');
    EXPECT_FALSE(youtube_connection_ready(keychain_, other));

    // Still disabled, as copied from the YouTube connection. The write below replaces the YouTube
    // form under the same id.
    PluginConnection gmail = youtube;
    gmail.plugin_id = "gmail";
    gmail.configuration = {{"permissionPack", "read"}};
    ASSERT_TRUE(write_plugin_credential(keychain_, ID,
                                        serialize_credential(GmailCredential{"c", std::nullopt, "r", {"s"}, ""})));
    // Gmail also asks for the connection to be enabled. Setting that one flag makes it ready.
    EXPECT_FALSE(gmail_connection_ready(keychain_, gmail));
    gmail.enabled = true;
    EXPECT_TRUE(gmail_connection_ready(keychain_, gmail));

    // The cheap tests fail before any keychain read: an unreadable item
    // cannot make them fail differently.
    PluginConnection remote = gmail;
    remote.transport = "http";
    remote.configuration = {{"authMode", "quillmarrow-oauth"}};
    EXPECT_FALSE(remote_oauth_connection_ready(keychain_, remote));  // the item holds the Gmail form
    // An expiry of 9 seconds after the epoch is long past, yet the connection is ready: readiness
    // does not look at the expiry.
    RemoteOAuthCredential credential{"c", {}, "a", {}, "https://auth.example/t", {}, "https://mcp.example/", {}, 9};
    ASSERT_TRUE(write_plugin_credential(keychain_, ID, serialize_credential(credential)));
    EXPECT_TRUE(remote_oauth_connection_ready(keychain_, remote));
    // The item is still good, so the refusal comes from the connection's own field.
    remote.connected = false;
    EXPECT_FALSE(remote_oauth_connection_ready(keychain_, remote));
}

}  // namespace
}  // namespace qm::testing
