// The plugin, binding and background-runner commands on a real store and
// keychain folder.
#include "connector_commands/connector_commands.h"

#include "connectors_snapshot/connectors_fixture.h"
#include "platform/autostart/autostart.h"
#include "plugins/plugin_credentials.h"
#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "support/missing_tool.h"
#include "support/scoped_variable.h"
#include "support/small_disk.h"
#include "threads/thread_dispatch.h"
#include "threads/thread_services.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace json = boost::json;

// Written in lower case on purpose: the bindings test passes the first one in upper case and
// expects it to match no stored row.
constexpr const char* ID_A = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a01";
constexpr const char* ID_B = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a02";
// Has no row until add_thread runs, which the bindings test uses to ask for a thread that does not
// exist.
constexpr const char* THREAD = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a0f";

// A dispatcher whose one running runtime confirms a reload, or does not.
class ReloadDispatcher final : public ThreadTurnDispatcher {
public:
    Result<void, std::string> dispatch_thread_turn(ThreadTurn) override { return {}; }
    Result<ThreadDelivery, std::string> send_thread_control(const std::string&, ThreadControl) override
    {
        // Controls play no part in these tests, so a fixed answer is enough.
        return ThreadDelivery::not_delivered;
    }
    void retire_thread_runtime(const std::string&) override {}
    Result<void, std::string> reload_thread_capabilities(const std::string& thread_id,
                                                         std::chrono::milliseconds) override
    {
        // Recorded before the silent check, so a reload that was asked for but not confirmed still
        // shows up in the list.
        reloaded.push_back(thread_id);
        if (silent)
            return tl::unexpected(std::string("no confirmation"));
        return {};
    }
    // Set by a test to make later reloads fail with an error, as a runtime that gives no
    // confirmation would.
    bool silent = false;
    std::vector<std::string> reloaded;
};

// Adds request and row builders to the connectors fixture. Tests go through the commands with
// state_ and use sqlite_ to read rows, plant them or add triggers, so the stored result is checked
// apart from what the command replies.
class ConnectorCommandsTest : public ConnectorsTest {
protected:
    // A request that saves as it stands, so a test changes just the field it is about. The id
    // stays unset, which makes a save create a new connection.
    static SavePluginRequest http_plugin(std::string url, std::optional<std::string> mode = std::nullopt)
    {
        SavePluginRequest request;
        request.plugin_id = "docs";
        request.name = "Docs";
        request.description = "";
        request.transport = "http";
        json::object configuration{{"url", std::move(url)}};
        // The key is left out rather than set to a default, because a configuration without
        // authMode is itself a valid case.
        if (mode)
            configuration["authMode"] = *mode;
        request.configuration = std::move(configuration);
        request.connected = true;
        request.enabled = true;
        request.tool_policy = "ask";
        return request;
    }

    // Returns a copy. A missing id is recorded as a failure without stopping the test, and the
    // empty object then makes the caller's at() throw.
    json::object plugin_in(const json::value& snapshot, std::string_view id)
    {
        for (const auto& plugin : snapshot.at("plugins").as_array())
            if (plugin.at("id").as_string() == id)
                return plugin.as_object();
        ADD_FAILURE() << "no plugin " << id;
        return {};
    }

    void add_thread(const std::string& status)
    {
        // OR IGNORE lets a test call this repeatedly; the workspace row from the first call stays.
        sqlite_->exec("INSERT OR IGNORE INTO workspaces (id,path,name,branch,head_commit,last_opened_at) VALUES "
                      "('ws','/tmp/ws','ws','main','abc','now')");
        // The thread id is fixed, so the earlier row has to go before the same thread can be
        // inserted with another status.
        sqlite_->exec("DELETE FROM workspace_threads");
        sqlite_->exec("INSERT INTO workspace_threads (id,workspace_id,tab_id,provider,title,permission_mode,status,"
                      "worktree_path,branch_name,base_commit,created_at,updated_at) VALUES ('" +
                      std::string(THREAD) + "','ws','tab','codex','t','standard','" + status +
                      "','/tmp/w','b','c','n','n')");
    }
};

// Limits are tested in pairs, the longest accepted value and one byte more: 100 for the name, 120
// for the plugin id, 500 for the description and 2048 for the credential. Address faults get their
// own explanation, while other bad fields share the general message.
TEST_F(ConnectorCommandsTest, SavingAPluginChecksEveryField)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each edits a
        // request that would otherwise be accepted.
        void (*change)(SavePluginRequest&);
        // The error text, or "ok", which is what error_of gives for a success.
        const char* expected;
    };
    // A refused address says what is wrong with it.
    const char* const SCHEME = "The plugin configuration is invalid. The address must start with https://, or be "
                               "http://127.0.0.1 or http://localhost with a port.";
    const char* const QUERY = "The plugin configuration is invalid. The address must not carry a credential in its "
                              "query: give it as the credential instead.";
    // The query check goes by parameter name: "key" alone passes, while Api_Key, client-secret and
    // authorization are refused, so neither capitals nor the separator get a name through.
    const Case cases[] = {
        {"plain https", [](SavePluginRequest&) {}, "ok"},
        {"loopback with port",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "http://localhost:8080/mcp"; }, "ok"},
        {"query key passes",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "https://a.example/mcp?key=1"; }, "ok"},
        {"name of 100 bytes", [](SavePluginRequest& r) { r.name = std::string(100, 'n'); }, "ok"},
        {"plugin id of 120 bytes", [](SavePluginRequest& r) { r.plugin_id = std::string(120, 'p'); }, "ok"},
        {"description of 500 bytes", [](SavePluginRequest& r) { r.description = std::string(500, 'd'); }, "ok"},
        {"credential of 2048 bytes", [](SavePluginRequest& r) { r.credential = std::string(2048, 'c'); }, "ok"},
        {"name of 101 bytes", [](SavePluginRequest& r) { r.name = std::string(101, 'n'); },
         "The plugin configuration is invalid."},
        {"blank name", [](SavePluginRequest& r) { r.name = "   "; }, "The plugin configuration is invalid."},
        {"plugin id of 121 bytes", [](SavePluginRequest& r) { r.plugin_id = std::string(121, 'p'); },
         "The plugin configuration is invalid."},
        {"description of 501 bytes", [](SavePluginRequest& r) { r.description = std::string(501, 'd'); },
         "The plugin configuration is invalid."},
        {"id not a UUID", [](SavePluginRequest& r) { r.id = "connection-1"; }, "The plugin configuration is invalid."},
        {"policy Allow", [](SavePluginRequest& r) { r.tool_policy = "Allow"; }, "The plugin configuration is invalid."},
        {"transport ws", [](SavePluginRequest& r) { r.transport = "ws"; }, "The plugin configuration is invalid."},
        {"localhost without port",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "http://localhost/mcp"; }, SCHEME},
        {"upper-case scheme", [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "HTTPS://a.example/"; },
         SCHEME},
        {"a script address", [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "javascript:alert(1)"; },
         SCHEME},
        {"plain http", [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "http://10.0.0.1:80/"; },
         SCHEME},
        {"user and password",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "https://u:p@a.example/"; },
         "The plugin configuration is invalid. The address must not hold a user name or password: give a token as "
         "the credential instead."},
        {"Api_Key in query",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "https://a.example/?Api_Key=x"; }, QUERY},
        {"client-secret in query",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "https://a.example/?x=1&client-secret=x"; },
         QUERY},
        {"auth code in query",
         [](SavePluginRequest& r) { r.configuration.as_object()["url"] = "https://a.example/?authorization=x"; },
         QUERY},
        {"extra headers key", [](SavePluginRequest& r) { r.configuration.as_object()["headers"] = json::object{}; },
         "The plugin configuration is invalid."},
        {"unknown auth mode", [](SavePluginRequest& r) { r.configuration.as_object()["authMode"] = "basic"; },
         "The plugin configuration is invalid."},
        {"configuration an array", [](SavePluginRequest& r) { r.configuration = json::array{}; },
         "The plugin configuration is invalid."},
        {"stdio without args",
         [](SavePluginRequest& r) {
             // Transport and configuration change together because the transport decides which
             // keys are accepted: a url for http, command and args for stdio, and an empty object
             // for builtin.
             r.transport = "stdio";
             r.configuration = json::object{{"command", "mcp"}};
         },
         "The plugin configuration is invalid."},
        {"stdio 128 args",
         [](SavePluginRequest& r) {
             r.transport = "stdio";
             // The count constructor: 128 copies of "a", the largest list accepted. The next case
             // has one more.
             r.configuration = json::object{{"command", "mcp"}, {"args", json::array(128, "a")}};
         },
         "ok"},
        {"stdio 129 args",
         [](SavePluginRequest& r) {
             r.transport = "stdio";
             r.configuration = json::object{{"command", "mcp"}, {"args", json::array(129, "a")}};
         },
         "The plugin configuration is invalid."},
        {"stdio arg with a line feed",
         [](SavePluginRequest& r) {
             r.transport = "stdio";
             // Braces make a list of one argument here. A line feed inside an argument is refused
             // even though the list's length is fine.
             r.configuration = json::object{{"command", "mcp"}, {"args", json::array{"a\n"}}};
         },
         "The plugin configuration is invalid."},
        {"builtin empty",
         [](SavePluginRequest& r) {
             r.transport = "builtin";
             r.configuration = json::object{};
         },
         "ok"},
        {"builtin with a pack",
         [](SavePluginRequest& r) {
             r.transport = "builtin";
             // An extra key is refused instead of ignored, as with headers on an http plugin.
             r.configuration = json::object{{"permissionPack", "read"}};
         },
         "The plugin configuration is invalid."},
        {"credential of 2049 bytes", [](SavePluginRequest& r) { r.credential = std::string(2049, 'c'); },
         "The plugin credential is invalid."},
        {"credential with CR", [](SavePluginRequest& r) { r.credential = "abc\r"; },
         "The plugin credential is invalid."},
        {"bearer without credential", [](SavePluginRequest& r) { r.configuration.as_object()["authMode"] = "bearer"; },
         "Enter the API key or bearer token required by this provider."},
    };
    for (const auto& c : cases) {
        // Built anew for each case so that one change cannot leak into the next. The store is
        // shared, but without an id accepted saves do not replace one another.
        auto request = http_plugin("https://a.example/mcp");
        c.change(request);
        EXPECT_EQ(error_of(save_plugin(*state_, request)), c.expected) << c.name;
    }
}

// Saving under an existing id updates that row, while saving without one adds a row. The creation
// time has to survive the update.
TEST_F(ConnectorCommandsTest, APluginIsReplacedUnderItsIdAndKeepsItsCreationTime)
{
    auto request = http_plugin("https://a.example/mcp");
    request.id = ID_A;
    // The surrounding spaces are trimmed. The blank description below becomes empty and is
    // accepted, whereas a blank name is refused.
    request.name = "  Docs  ";
    request.description = "   ";
    ASSERT_TRUE(save_plugin(*state_, request));
    auto first = plugin_in(written(connector_snapshot_command(*state_)), ID_A);
    EXPECT_EQ(first.at("name"), "Docs");
    EXPECT_EQ(first.at("description"), "");
    EXPECT_EQ(first.at("health"), "configured");
    EXPECT_NE(first.at("createdAt").as_string().find("+00:00"), std::string::npos);

    // The id is still set, so this save replaces the first one. Health follows the connected flag:
    // "configured" becomes "disconnected".
    request.connected = false;
    request.tool_policy = "deny";
    auto reply = save_plugin(*state_, request);
    ASSERT_TRUE(reply) << reply.error();
    auto second = plugin_in(written(reply), ID_A);
    EXPECT_EQ(second.at("health"), "disconnected");
    EXPECT_EQ(second.at("toolPolicy"), "deny");
    EXPECT_EQ(second.at("createdAt"), first.at("createdAt"));
    // Still one plugin, so the second save replaced the row instead of adding another.
    EXPECT_EQ(written(reply).at("plugins").as_array().size(), 1u);

    // A new connection without an id gets a fresh lower-case UUID.
    auto created = save_plugin(*state_, http_plugin("https://b.example/"));
    ASSERT_TRUE(created);
    EXPECT_EQ(written(created).at("plugins").as_array().size(), 2u);
}

// Follows one connection through saving, a lost token, a failed change to mode "none" and a
// successful one. The token is kept in the keychain under the connection's id, and the row holds
// just the mode.
TEST_F(ConnectorCommandsTest, BearerTokensLiveInTheKeychainAndFollowTheAuthMode)
{
    auto request = http_plugin("https://a.example/mcp", "bearer");
    request.id = ID_A;
    request.credential = "token-1";
    ASSERT_TRUE(save_plugin(*state_, request));
    EXPECT_EQ(read_plugin_credential(keychain(), ID_A).value(), "token-1");
    // The token never reaches the store.
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM plugin_connections WHERE configuration_json LIKE '%token-1%'"), "0");

    // Saved again without a credential, the stored token stays.
    request.credential.reset();
    ASSERT_TRUE(save_plugin(*state_, request));
    EXPECT_EQ(read_plugin_credential(keychain(), ID_A).value(), "token-1");

    // A deleted item shows as "error" while the row keeps its health.
    ASSERT_TRUE(delete_plugin_credential(keychain(), ID_A));
    auto snapshot = connector_snapshot_command(*state_);
    // The health is worked out when the snapshot is taken, by looking for the token; the stored
    // column below still says "configured".
    EXPECT_EQ(plugin_in(written(snapshot), ID_A).at("health"), "error");
    EXPECT_EQ(sqlite_->value("SELECT health FROM plugin_connections"), "configured");
    // Leaving the credential out works just while a stored token exists. With the item deleted,
    // the same request that passed above is refused.
    EXPECT_EQ(error_of(save_plugin(*state_, request)), "Enter the API key or bearer token required by this provider.");

    // Mode "none" deletes the token before the row is written: a row write
    // that fails (as one cut off would) leaves the token deleted, and the
    // earlier bearer row asks for a token again.
    request.credential = "token-2";
    // Brings back a bearer row with a token, so that the change to "none" has something to delete.
    ASSERT_TRUE(save_plugin(*state_, request));
    auto plain = http_plugin("https://a.example/mcp", "none");
    plain.id = ID_A;
    // The trigger fires on updates, which is what saving under an existing id performs. It makes
    // the row write fail after the keychain step has run.
    sqlite_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON plugin_connections BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(error_of(save_plugin(*state_, plain)), "storage is unavailable");
    // The read itself succeeds and finds nothing; a keychain error would make value() throw
    // instead.
    EXPECT_EQ(read_plugin_credential(keychain(), ID_A).value(), std::nullopt);
    sqlite_->exec("DROP TRIGGER refuse");
    request.credential.reset();
    // The row still says bearer but its token is gone, so a save without a credential must ask for
    // one rather than succeed.
    EXPECT_EQ(error_of(save_plugin(*state_, request)), "Enter the API key or bearer token required by this provider.");
    ASSERT_TRUE(save_plugin(*state_, plain));
    EXPECT_EQ(read_plugin_credential(keychain(), ID_A).value(), std::nullopt);
}

TEST_F(ConnectorCommandsTest, APluginSaveOnAFullDiskSaysSo)
{
    SmallDisk disk(4);
    // Mounting a small disk needs support from the machine, so the test is skipped where that is
    // not available.
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    // A separate state whose data lies on the small disk; the fixture's own state_ is not used
    // here.
    auto state = state_on_full_disk(disk);
    ASSERT_TRUE(state);
    // The token goes to the keychain's folder first.
    auto bearer = http_plugin("https://a.example/mcp", "bearer");
    bearer.credential = "token-1";
    // Fails at the keychain write, yet must give the same message as a store that has run out of
    // room.
    EXPECT_EQ(error_of(save_plugin(*state, bearer)), DISK_FULL_MESSAGE);
    // Without a token only the store is written: a few small writes may
    // still fit in pages the store holds already, so saves go on until one
    // fails.
    auto plain = http_plugin("https://a.example/mcp", "none");
    // The longest description allowed, so each save uses up space quickly: 500 saves would need
    // 250,000 bytes for descriptions alone.
    plain.description = std::string(500, 'd');
    std::string failure = "ok";
    // Stops at the first failure of whatever kind. The bound keeps the loop finite if the disk
    // never fills, and the check below then fails on "ok".
    for (int n = 0; n < 500 && failure == "ok"; ++n) {
        // Without an id each save adds a row. Replacing one row over and over might never need
        // another page.
        plain.id = std::nullopt;
        failure = error_of(save_plugin(*state, plain));
    }
    EXPECT_EQ(failure, DISK_FULL_MESSAGE);
    disk.make_room();
    // The very request that failed at the start now passes, so running out of space leaves nothing
    // behind that blocks a later save.
    EXPECT_EQ(error_of(save_plugin(*state, bearer)), "ok");
}

// A save to mode "none" that an earlier version cut off between writing the
// row and deleting the token left both: the next start removes the token, so
// saving back to bearer without a credential asks for one instead of
// bringing back the token the user removed.
TEST_F(ConnectorCommandsTest, ATokenLeftByASaveToNoAuthenticationGoesAtTheNextStart)
{
    auto request = http_plugin("https://a.example/mcp", "bearer");
    request.id = ID_A;
    request.credential = "removed-token";
    ASSERT_TRUE(save_plugin(*state_, request));
    // Changes the row behind the command's back, so the keychain still holds the token although
    // the mode is now "none".
    sqlite_->exec(
        R"(UPDATE plugin_connections SET configuration_json='{"url":"https://a.example/mcp","authMode":"none"}')");

    // The result is the number of tokens removed. The row still exists, so the cleanup has to
    // judge by its mode and not just by whether the id is known.
    EXPECT_EQ(remove_unowned_plugin_credentials(keychain(), state_->database()), 1u);
    EXPECT_EQ(read_plugin_credential(keychain(), ID_A).value(), std::nullopt);
    request.credential.reset();
    EXPECT_EQ(error_of(save_plugin(*state_, request)), "Enter the API key or bearer token required by this provider.");
}

TEST_F(ConnectorCommandsTest, ChoosingTheYoutubeChannelCopiesTheListedChannel)
{
    const std::string channel = "UC1234567890abcdefgh";
    // Starts with the handle of an earlier choice and two listed channels. The chosen one has no
    // handle, which shows whether the old value is cleared.
    json::object configuration{
        {"authMode", "quillmarrow-oauth"},
        {"channelHandle", "@old"},
        {"channels", json::array{json::object{{"id", "UCother-channel-01"}, {"title", "Other"}},
                                 json::object{{"id", channel}, {"title", "Mine"}, {"thumbnailUrl", "https://t/1"}}}}};
    sqlite_->exec("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, "
                  "created_at, updated_at) VALUES ('" +
                  std::string(ID_A) + "', 'youtube', 'YouTube', 'builtin', '" + json::serialize(configuration) +
                  "', 1, 'c', 'u'), ('" + ID_B + "', 'gmail', 'Gmail', 'builtin', '{}', 1, 'c', 'u')");
    struct Case {
        std::string id, channel, policy, expected;
    };
    // The cases follow the order of the checks: the form of channel id and policy, then the
    // connection, then the channel list. ID_B does exist, but it is a gmail row and so counts as
    // no YouTube connection.
    const Case cases[] = {
        {ID_A, "UC12345678901ab", "allow", "The YouTube channel selection is invalid."},
        {ID_A, "UC1234567890.bcdefgh", "allow", "The YouTube channel selection is invalid."},
        {ID_A, channel, "Allow", "The YouTube channel selection is invalid."},
        {ID_B, channel, "allow", "The YouTube connection no longer exists."},
        {ID_A, "UCnot-listed-channel", "allow", "The selected YouTube channel is unavailable."},
        {ID_A, channel, "allow", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(select_youtube_channel(*state_, {c.id, c.channel, c.policy})), c.expected) << c.channel;
    auto stored = json::parse(
        *sqlite_->value("SELECT configuration_json FROM plugin_connections WHERE plugin_id='youtube'"));
    EXPECT_EQ(stored.at("channelId").as_string(), channel);
    EXPECT_EQ(stored.at("channelTitle"), "Mine");
    // Null and not "@old": a field the chosen channel lacks is cleared, or the handle would belong
    // to a different channel than the id.
    EXPECT_TRUE(stored.at("channelHandle").is_null());
    EXPECT_EQ(stored.at("channelThumbnailUrl"), "https://t/1");
    // The full list stays stored, so another channel can still be chosen later.
    EXPECT_EQ(stored.at("channels").as_array().size(), 2u);
    // Joins two columns to check both at once: the new policy "allow" followed by the untouched
    // creation time "c".
    EXPECT_EQ(sqlite_->value("SELECT tool_policy || created_at FROM plugin_connections WHERE plugin_id='youtube'"),
              "allowc");

    // A row with no channel list at all gets a different message from a list that lacks the
    // channel.
    sqlite_->exec("UPDATE plugin_connections SET configuration_json='{}' WHERE plugin_id='youtube'");
    EXPECT_EQ(error_of(select_youtube_channel(*state_, {ID_A, channel, "ask"})),
              "The YouTube channel selection is unavailable.");
}

TEST_F(ConnectorCommandsTest, BindingsAreReplacedWholeAndCheckedFirst)
{
    add_skill(ID_A, "a", "# A skill long enough to pass");
    ThreadServices threads(*state_, nullptr);
    std::vector<std::string> sixty_four, sixty_five;
    for (int i = 0; i < 65; ++i) {
        // A UUID takes 36 characters, and snprintf needs one more for the ending zero.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        (i < 64 ? sixty_four : sixty_five).push_back(id);
    }
    // The loop put just the 65th id in this list. With the other 64 in front it holds 65 distinct
    // ids, so its refusal is due to the count and not to a duplicate.
    sixty_five.insert(sixty_five.begin(), sixty_four.begin(), sixty_four.end());
    const std::string invalid = "The capability assignment is invalid.";
    struct Case {
        SaveBindingsRequest request;
        std::string expected;
    };
    // The message shows how far a request got. Bad kinds, targets and lists stop at the command's
    // own check, while well-formed ids with no matching row are refused by the storage step. The
    // upper-case ID_A belongs to the second group: ids are compared exactly.
    const Case cases[] = {
        {{"Task", "t1", {}, {}}, invalid},
        {{"workspace_preset", "t1", {}, {}}, invalid},
        {{"task", std::string(201, 't'), {}, {}}, invalid},
        {{"task", "   ", {}, {}}, invalid},
        {{"task", "t1", {ID_A, ID_A}, {}}, invalid},
        {{"task", "t1", {}, sixty_five}, invalid},
        {{"task", "t1", {}, {"x"}}, invalid},
        // 64 well-formed ids pass the list test and then name no stored row.
        {{"task", "t1", {}, sixty_four}, "storage input is invalid"},
        {{"task", "t1", {"6F1C0E59-9D35-4B53-9E0E-0D6E3A6F0A01"}, {}}, "storage input is invalid"},
        {{"thread", "t1", {}, {}}, "The thread capability assignment is invalid."},
        {{"thread", THREAD, {}, {}}, "The thread no longer exists."},
        {{"task", std::string(200, 't'), {ID_A}, {}}, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(save_bindings(threads, c.request)), c.expected) << c.request.target_id;
    // One binding from the single accepted case; the refused ones left nothing behind.
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM capability_bindings"), "1");

    // An empty assignment leaves an explicit, empty selection.
    auto emptied = save_bindings(threads, {"task", std::string(200, 't'), {}, {}});
    ASSERT_TRUE(emptied);
    EXPECT_EQ(written(emptied).at("bindings").as_array().size(), 0u);
    // The selection row is what tells a target that was deliberately given nothing from one that
    // was never assigned.
    EXPECT_EQ(written(emptied).at("selections").as_array().size(), 1u);
}

TEST_F(ConnectorCommandsTest, AThreadIsChangedOnlyBetweenTurnsAndItsRuntimeReloads)
{
    add_skill(ID_A, "a", "# A skill long enough to pass");
    // Shared with the lambda below, so the test can still read the recorded reloads and switch the
    // answer while the command uses the same object.
    auto dispatcher = std::make_shared<ReloadDispatcher>();
    ThreadServices threads(*state_, nullptr);
    // The cast to the base pointer gives the lambda the base type as its return type.
    threads.find_dispatcher = [dispatcher] { return std::static_pointer_cast<ThreadTurnDispatcher>(dispatcher); };
    // The three statuses that count as an active turn; bindings must not change under a runtime
    // that is using them.
    for (const char* status : {"starting", "running", "waiting-input"}) {
        add_thread(status);
        EXPECT_EQ(error_of(save_bindings(threads, {"thread", THREAD, {ID_A}, {}})),
                  "Wait for the active thread turn to finish or stop it before changing skills and plugins.");
    }
    // A refused change must not reach the runtime at all.
    EXPECT_TRUE(dispatcher->reloaded.empty());
    add_thread("idle");
    ASSERT_TRUE(save_bindings(threads, {"thread", THREAD, {ID_A}, {}}));
    // Exactly one reload, for the thread that was changed.
    EXPECT_EQ(dispatcher->reloaded, std::vector<std::string>{THREAD});

    // A runtime that does not confirm fails the command; the bindings stay.
    dispatcher->silent = true;
    EXPECT_EQ(error_of(save_bindings(threads, {"thread", THREAD, {}, {}})),
              "The thread runtime could not reload its skills and plugins.");
    // The count fell from 1 to 0 although the command failed: bindings are stored before the
    // reload and are not rolled back, so an error here does not mean that nothing changed.
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM capability_bindings"), "0");
}

TEST_F(ConnectorCommandsTest, TheBackgroundRunnerSwitchKeepsTheAutostartEntryInStep)
{
    // Points the configuration folder into the test's own, so the autostart entry of the user
    // running the tests is left alone.
    ScopedVariable config("XDG_CONFIG_HOME", (temp_ / "config").string());
    const auto entry = temp_ / "config" / "autostart" / "com.quillmarrow.desktop.desktop";
    // Switching on twice must succeed both times, with the entry already in place on the second
    // pass.
    for (int i = 0; i < 2; ++i) {
        auto on = set_background_runner(*state_, {true});
        ASSERT_TRUE(on) << on.error();
        EXPECT_EQ(written(on).at("backgroundRunnerEnabled"), true);
    }
    EXPECT_TRUE(state_->background_runner_enabled());
    ASSERT_TRUE(std::filesystem::exists(entry));
    // The leading space and the line feed check that the flag is a separate argument and the last
    // one on its line.
    EXPECT_NE(read_file(entry).find(" --background\n"), std::string::npos);

    auto off = set_background_runner(*state_, {false});
    ASSERT_TRUE(off);
    EXPECT_EQ(written(off).at("backgroundRunnerEnabled"), false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Switching off stores the text "false" and keeps the row. The trigger below depends on that,
    // since it fires on updates and not on inserts.
    EXPECT_EQ(sqlite_->value("SELECT value FROM runtime_meta WHERE key='background_runner_enabled'"), "false");

    // When the value cannot be stored the entry is taken back.
    sqlite_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON runtime_meta BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(error_of(set_background_runner(*state_, {true})), "storage is unavailable");
    // The switch was off before the failed call, so entry and state must both still say off; an
    // entry left behind would start the runner at login against the stored setting.
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(state_->background_runner_enabled());
}

}  // namespace
}  // namespace qm::testing
