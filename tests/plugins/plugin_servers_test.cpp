// Which connections an agent launch is offered, and how each is started.
#include "plugins/plugin_servers.h"

#include "plugins/plugin_credentials.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

using Args = std::vector<std::string>;

// Builds connections in memory, stores their credentials in a temporary keychain and compares the
// list that connector_server_entries returns. The fixture's connection() gives one that is
// connected, enabled and allowed, so a test changes just the field it is about; entries() adds the
// executable, the root and the two approval flags. The tests look in turn at the command lines, at
// connections that yield no entry, at the note explaining some of those, and at approval and
// naming. This path is compared as text and never started.
constexpr const char* EXE = "/opt/quillmarrow/bin/quillmarrow";

class PluginServersTest : public ::testing::Test {
protected:
    PluginConnection connection(std::string id, std::string transport, boost::json::object configuration,
                                std::string plugin = "docs")
    {
        PluginConnection c;
        // The parameter is empty of its value after this move, so the name below has to be copied
        // from c.id.
        c.id = std::move(id);
        c.plugin_id = std::move(plugin);
        c.name = c.id;
        c.transport = std::move(transport);
        c.configuration = std::move(configuration);
        c.connected = true;
        c.enabled = true;
        c.tool_policy = "allow";
        return c;
    }

    std::vector<PluginMcpServer> entries(const std::vector<PluginConnection>& connections, bool allow = true,
                                         bool all = false, std::string root = "/work/repo")
    {
        // The braces take executable, root, allow, all, while the parameters above have the root
        // last. The two flags are both bool, so swapping them would still compile.
        return connector_server_entries(connections, keychain_, {EXE, root, allow, all});
    }

    TempDir temp_;
    // Built from temp_, which must therefore stay declared above it.
    Keychain keychain_ = keychain_in(temp_.path());
};

TEST_F(PluginServersTest, EachKindBecomesItsEntry)
{
    // Connections with a stored credential need UUIDs, as the keychain functions refuse other ids.
    // "direct" and "local" below store nothing and can have plain names.
    const std::string youtube_id = "00000000-0000-4000-8000-000000000001";
    const std::string gmail_id = "00000000-0000-4000-8000-000000000002";
    const std::string oauth_id = "00000000-0000-4000-8000-000000000003";
    const std::string bearer_id = "00000000-0000-4000-8000-000000000004";
    ASSERT_TRUE(
        write_plugin_credential(keychain_, youtube_id, serialize_credential(YoutubeCredential{"c", {}, "r", {}})));
    ASSERT_TRUE(
        write_plugin_credential(keychain_, gmail_id, serialize_credential(GmailCredential{"c", {}, "r", {"s"}, ""})));
    ASSERT_TRUE(
        write_plugin_credential(keychain_, oauth_id,
                                serialize_credential(RemoteOAuthCredential{
                                    "c", {}, "a", {}, "https://a.example/t", {}, "https://m.example/", {}, 1})));
    // A bearer token is stored as it is, not inside a JSON form like the three above.
    ASSERT_TRUE(write_plugin_credential(keychain_, bearer_id, "secret-token"));

    // One connection of each kind. The entries come back in the order given, which the indexes
    // below rely on.
    auto list = entries({
        connection(youtube_id, "builtin", {{"channelId", "UC1234567890abcdefgh"}, {"permissionPack", "manage"}},
                   "youtube"),
        connection(gmail_id, "builtin", {{"permissionPack", "drafts"}}, "gmail"),
        connection(oauth_id, "http", {{"authMode", "quillmarrow-oauth"}, {"url", "https://m.example/"}}),
        connection(bearer_id, "http", {{"authMode", "bearer"}, {"url", "HTTPS://MCP.Example.com/a/../mcp"}}),
        connection("direct", "http", {{"authMode", "oauth"}, {"url", "https://signin.example/mcp"}}),
        connection("local", "stdio", {{"command", " npx "}, {"args", boost::json::array{"a", "b\n", 3, "c"}}}),
    });
    // An assertion that stops the test, since the lines below index up to list[5].
    ASSERT_EQ(list.size(), 6u);
    // The YouTube side mode gets the channel, the permission pack and the root. The credential is
    // not among the arguments: the connection id is what leads to it.
    EXPECT_EQ(list[0].args, (Args{"--quillmarrow-youtube-mcp", "--connection", youtube_id, "--channel",
                                  "UC1234567890abcdefgh", "--permission", "manage", "--root", "/work/repo"}));
    EXPECT_EQ(list[1].args, (Args{"--quillmarrow-gmail-mcp", "--connection", gmail_id, "--permission", "drafts"}));
    EXPECT_EQ(list[2].args, (Args{"--quillmarrow-remote-oauth-mcp", "--connection", oauth_id}));
    // The address is passed on normalised: scheme and host in lower case, and /a/../mcp resolved
    // to /mcp.
    EXPECT_EQ(list[3].args, (Args{"--quillmarrow-remote-bearer-mcp", "--connection", bearer_id, "--endpoint",
                                  "https://mcp.example.com/mcp"}));
    // These four start the program itself over stdio, even the two whose connection is http. The
    // bearer fields stay empty, so the entry does not carry the stored token.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].transport, "stdio");
        EXPECT_EQ(list[i].command, EXE);
        EXPECT_FALSE(list[i].bearer_token);
        EXPECT_FALSE(list[i].bearer_environment);
    }
    // Mode "oauth" is not relayed: the entry holds the server's own address and no arguments.
    EXPECT_EQ(list[4].transport, "http");
    EXPECT_EQ(list[4].url, "https://signin.example/mcp");
    EXPECT_TRUE(list[4].args.empty());
    // The command keeps its surrounding spaces. Of the arguments, the one with a line feed and the
    // number are dropped one by one, and the connection still gets its entry.
    EXPECT_EQ(list[5].command, " npx ");
    EXPECT_EQ(list[5].args, (Args{"a", "c"}));
    // The first 21 characters are the fixed part with the plugin's id in it; what follows is not
    // pinned here.
    EXPECT_EQ(list[0].name.substr(0, 21), "quillmarrow_youtube__");

    // A relative root leaves YouTube out; no executable leaves every side mode out.
    EXPECT_EQ(entries({connection(youtube_id, "builtin",
                                  {{"channelId", "UC1234567890abcdefgh"}, {"permissionPack", "manage"}}, "youtube")},
                      true, false, "work/repo")
                  .size(),
              0u);
    // Calls the function directly, because entries() always passes EXE. Gmail's credential is
    // stored, so the missing executable is what leaves it out.
    auto no_executable = connector_server_entries({connection(gmail_id, "builtin", {{"permissionPack", "drafts"}},
                                                              "gmail")},
                                                  keychain_, {std::nullopt, "/r", true, false});
    EXPECT_TRUE(no_executable.empty());
}

TEST_F(PluginServersTest, UnusableConnectionsAreLeftOutSilently)
{
    // The token is there, so the bearer connections under this id can fail only by their address.
    const std::string bearer_id = "00000000-0000-4000-8000-000000000004";
    ASSERT_TRUE(write_plugin_credential(keychain_, bearer_id, "secret-token"));
    // Without an authMode an http connection needs no credential. These three each differ from a
    // usable one in a single field.
    auto off = connection("off", "http", {{"url", "https://a.example/"}});
    off.connected = false;
    auto disabled = connection("disabled", "http", {{"url", "https://a.example/"}});
    disabled.enabled = false;
    auto denied = connection("denied", "http", {{"url", "https://a.example/"}});
    denied.tool_policy = "deny";
    // Any one entry in the result fails the test, so each connection here must be refused on its
    // own. The long address has 2,050 bytes, and a line feed in the command drops the whole
    // connection, unlike one in an argument.
    auto list = entries({
        off,
        disabled,
        denied,
        // Loopback or private bearer endpoints are never relayed with a token.
        connection(bearer_id, "http", {{"authMode", "bearer"}, {"url", "http://127.0.0.1:9/mcp"}}),
        connection(bearer_id, "http", {{"authMode", "bearer"}, {"url", "https://localhost/mcp"}}),
        connection(bearer_id, "http", {{"authMode", "bearer"}, {"url", "https://[::ffff:127.0.0.1]/mcp"}}),
        connection(bearer_id, "http", {{"authMode", "bearer"}, {"url", "https://a.example/mcp?access-token=x"}}),
        // A bearer connection without a stored token.
        connection("00000000-0000-4000-8000-000000000005", "http",
                   {{"authMode", "bearer"}, {"url", "https://a.example/"}}),
        connection("secret-in-url", "http", {{"url", "https://a.example/mcp?apikey=x"}}),
        connection("plain-http", "http", {{"url", "http://example.com/mcp"}}),
        connection("long", "http", {{"url", "https://x/" + std::string(2'040, 'a')}}),
        connection("bad-command", "stdio", {{"command", "npx\n"}}),
        connection("unknown-builtin", "builtin", {}, "calendar"),
        connection("gmail-not-ready", "builtin", {{"permissionPack", "read"}}, "gmail"),
    });
    // The message is evaluated only when the check fails, so list[0] is not touched while the list
    // is empty.
    EXPECT_TRUE(list.empty()) << list[0].name;
}

TEST_F(PluginServersTest, ABearerConnectionLeftOutByItsAddressSaysWhereAndWhy)
{
    // The second member is a part of the note, looked for anywhere in it.
    struct Case {
        const char* url;
        const char* why;
    };
    // Loopback by name, a private IPv4 address, loopback as an IPv4-mapped IPv6 address, and
    // loopback over plain HTTP share one reason. The last address is public and https, and is
    // refused for its query.
    const Case cases[] = {
        {"https://localhost/mcp", "this address is loopback, private or plain HTTP"},
        {"https://192.168.1.20/mcp", "this address is loopback, private or plain HTTP"},
        {"https://[::ffff:127.0.0.1]/mcp", "this address is loopback, private or plain HTTP"},
        {"http://127.0.0.1:9/mcp", "this address is loopback, private or plain HTTP"},
        {"https://a.example/mcp?access-token=x", "its address carries a credential in its query"},
    };
    for (const auto& c : cases) {
        // Takes the connection alone, without a keychain. No token is stored for "b", and the note
        // says nothing of that.
        auto note = connector_left_out_note(connection("b", "http", {{"authMode", "bearer"}, {"url", c.url}}));
        ASSERT_TRUE(note) << c.url;
        EXPECT_TRUE(note->starts_with("Left out of agent terminals, runs, threads and personal agents: ")) << *note;
        EXPECT_NE(note->find(c.why), std::string::npos) << *note;
    }
    // Usable, or not a bearer connection: nothing to say.
    EXPECT_FALSE(
        connector_left_out_note(connection("b", "http", {{"authMode", "bearer"}, {"url", "https://a.example/"}})));
    // An address that gives a bearer connection a note gives none here, as this one has no
    // authMode.
    EXPECT_FALSE(connector_left_out_note(connection("d", "http", {{"url", "http://127.0.0.1:9/mcp"}})));
    // The mode says bearer but the transport is stdio, so there is no address to complain about.
    EXPECT_FALSE(connector_left_out_note(connection("s", "stdio", {{"authMode", "bearer"}, {"command", "npx"}})));
}

TEST_F(PluginServersTest, AutoApprovalFollowsTheLaunchFlagsAndThePolicy)
{
    auto allow = connection("a", "http", {{"url", "https://a.example/"}});
    auto ask = connection("b", "http", {{"url", "https://b.example/"}});
    ask.tool_policy = "ask";
    // Returns the flags in the order of the connections, "allow" first and "ask" second.
    auto approvals = [&](bool allow_auto, bool all) {
        std::vector<bool> flags;
        for (const auto& entry : entries({allow, ask}, allow_auto, all))
            flags.push_back(entry.auto_approve);
        return flags;
    };
    // Without the first flag nothing is approved, even when the second is set. With both, the
    // "ask" policy is approved too; with the first alone, only "allow" is.
    EXPECT_EQ(approvals(false, true), (std::vector<bool>{false, false}));
    EXPECT_EQ(approvals(true, true), (std::vector<bool>{true, true}));
    EXPECT_EQ(approvals(true, false), (std::vector<bool>{true, false}));
    // Two connections of one package get different names.
    auto list = entries({allow, ask});
    // Both belong to plugin "docs" and differ in their id, so the plugin alone cannot make up the
    // name.
    EXPECT_NE(list[0].name, list[1].name);
    // A plugin id without a letter or digit still gives a name: the 12 characters of the prefix
    // and 20 more, 32 in all.
    auto punctuation = connection("c", "http", {{"url", "https://c.example/"}}, "+++");
    EXPECT_EQ(entries({punctuation})[0].name.size(), std::string("quillmarrow_").size() + 20);
}

}  // namespace
}  // namespace qm::testing
