#include "plugins/connector_arguments.h"

#include "process/process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(PublicHttpsUrl, AcceptsPublicHostsAndNormalises)
{
    struct Case {
        const char* text;
        const char* normalised;
    };
    const Case cases[] = {
        {"https://mcp.example.com", "https://mcp.example.com/"},
        {"HTTPS://MCP.Example.COM/Tools?x=1#top", "https://mcp.example.com/Tools?x=1#top"},
        {"https://mcp.example.com:443/a/./b/../c", "https://mcp.example.com/a/c"},
        {"https://mcp.example.com:8443/sse", "https://mcp.example.com:8443/sse"},
        {"https://mcp.example.com:/", "https://mcp.example.com/"},
        {"https://mcp.example.com./", "https://mcp.example.com./"},
        {"https://8.8.8.8/", "https://8.8.8.8/"},
        {"https://172.32.0.1/", "https://172.32.0.1/"},
        {"https://[2001:DB8::1]/mcp", "https://[2001:db8::1]/mcp"},
        {"https://[::ffff:8.8.8.8]/", "https://[::ffff:808:808]/"},
        {"https://my_host-1.example/", "https://my_host-1.example/"},
        {"https://134744072/", "https://8.8.8.8/"},  // one number spells the whole address
        {"https://1.2.3.4.nip.example:8443/x?y", "https://1.2.3.4.nip.example:8443/x?y"},
    };
    for (const auto& c : cases) {
        auto url = parse_public_https_url(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(*url, c.normalised) << c.text;
    }
}

TEST(PublicHttpsUrl, RefusesWhatIsNotAPublicHttpsEndpoint)
{
    const char* refused[] = {
        "",
        "mcp.example.com",
        "http://mcp.example.com/",
        "ftp://mcp.example.com/",
        "https:mcp.example.com",
        "https:///path",
        "https://user@mcp.example.com/",
        "https://:secret@mcp.example.com/",
        "https://user:secret@mcp.example.com/",
        "https://mcp.example.com:65536/",
        " https://mcp.example.com/",
        "https://exa mple.com/",
        "https://ex$mple.com/",
        "https://[v1.fe]/",
        // IPv4 blocks
        "https://0.0.0.0/",
        "https://0.1.2.3/",
        "https://10.0.0.1/",
        "https://127.0.0.1/",
        "https://127.255.255.254:8443/",
        "https://169.254.169.254/latest",
        "https://172.16.0.1/",
        "https://172.31.255.255/",
        "https://192.168.1.1/",
        // the same addresses spelt the way resolvers also read them
        "https://127.1/",
        "https://2130706433/",
        "https://0x7f000001/",
        "https://0177.0.0.1/",
        "https://10.1/",
        "https://%31%32%37.0.0.1/",
        "https://1.2.3.4.5/",
        "https://user@1.2.3.4.5:8443/",
        "https://127.0.0.1.5/",
        "https://08.1.1.1/",
        "https://1.2.3.256/",
        // IPv6 blocks
        "https://[::]/",
        "https://[::1]/",
        "https://[fe80::1]/",
        "https://[febf::1]/",
        "https://[fc00::1]/",
        "https://[fd12:3456::1]/",
        "https://[::ffff:127.0.0.1]/",
        "https://[::ffff:192.168.0.1]/",
        // names that always mean this computer
        "https://localhost/",
        "https://LOCALHOST./",
        "https://api.localhost/",
    };
    for (const char* text : refused)
        EXPECT_FALSE(parse_public_https_url(text)) << text;
}

// The same rule written over Node's WHATWG URL parser must agree with ours:
// accepted or refused alike, and an accepted URL written the same way.
// Texts that Node repairs but a strict URI parser refuses are listed apart:
// there ours may only be stricter.
TEST(PublicHttpsUrl, AgreesWithNodesUrlParser)
{
    const std::vector<std::string> same = {
        "https://mcp.example.com",
        "HTTPS://MCP.Example.COM/Tools?x=1#top",
        "https://mcp.example.com:443/a/./b/../c",
        "https://mcp.example.com:8443/sse",
        "https://mcp.example.com./",
        "https://8.8.8.8/",
        "https://172.32.0.1/",
        "https://100.64.0.1/",
        "https://[2001:DB8::1]/mcp",
        "https://[::ffff:8.8.8.8]/",
        "https://[2001:db8:0:0:1:0:0:1]/",
        "https://[0:0:0:0:0:0:0:2]/",
        "https://134744072/",
        "https://0x08080808/",
        "https://1.2.3.4.nip.example:8443/x?y",
        "http://mcp.example.com/",
        "ftp://mcp.example.com/",
        "https://user@mcp.example.com/",
        "https://:secret@mcp.example.com/",
        "https://mcp.example.com:65536/",
        "https://0.0.0.0/",
        "https://10.1.2.3/",
        "https://127.0.0.1/",
        "https://172.31.0.1/",
        "https://192.168.1.1/",
        "https://169.254.1.1/",
        "https://127.1/",
        "https://2130706433/",
        "https://0x7f000001/",
        "https://0177.0.0.1/",
        "https://%31%32%37.0.0.1/",
        "https://[::]/",
        "https://[::1]/",
        "https://[fe80::1]/",
        "https://[fd00::1]/",
        "https://[::ffff:127.0.0.1]/",
        "https://[::ffff:7f00:1]/",
        "https://localhost/",
        "https://LOCALHOST./",
        "https://api.localhost/",
        "https://localhost.example/",
        "https://1.2.3.256/",
        "https://[v1.fe]/",
        "mcp.example.com",
        "",
    };
    const std::vector<std::string> stricter = {"https://mcp.example.com/a b", " https://mcp.example.com/",
                                               "https:mcp.example.com", "https://exa$mple.com/"};
    std::vector<std::string> all = same;
    all.insert(all.end(), stricter.begin(), stricter.end());
    testing::TempDir temp;
    boost::json::array list;
    for (const auto& text : all)
        list.emplace_back(text);
    testing::write_file(temp / "urls.json", boost::json::serialize(list));
    auto ran = run_process("node", {QM_PUBLIC_URL_REFERENCE, (temp / "urls.json").string()},
                           process_request_new(temp.path()), new_cancel_flag());
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_text;
    auto node = boost::json::parse(ran->stdout_text).as_array();
    ASSERT_EQ(node.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto ours = parse_public_https_url(all[i]);
        if (i < same.size()) {
            EXPECT_EQ(ours.has_value(), !node[i].is_null()) << all[i];
            if (ours && node[i].is_string()) {
                EXPECT_EQ(*ours, node[i].as_string()) << all[i];
            }
        } else {
            EXPECT_FALSE(ours) << all[i];
        }
    }
}

TEST(ConnectionUrls, SavedUrlsCarryNoCredentials)
{
    for (const char* ok :
         {"https://a.example/mcp", "http://127.0.0.1:9/mcp", "http://localhost:8080/", "https://a.example/?key=1&q=x"})
        EXPECT_TRUE(is_valid_connection_url(ok)) << ok;
    for (const char* refused :
         {"http://localhost/mcp", "HTTPS://a.example/", "http://10.0.0.1/", "https://u:p@a.example/",
          "https://u@a.example/", "https://a.example/?Api_Key=x", "https://a.example/?x=1&ACCESS-TOKEN=y",
          "https://a.example/?client_secret=y", "https://a.example/?sig=y", "https://a.example/?X-Amz-Signature=y",
          "https://a.example/?%74oken=y", "https://a.example/?auth=y", "https://a.example/?jwt=y",
          "https://a.example/\n"})
        EXPECT_FALSE(is_valid_connection_url(refused)) << refused;
    EXPECT_FALSE(url_query_names_credential("https://a.example/mcp#token=x"));
}

TEST(ConnectorPermissions, AcceptOnlyTheirNames)
{
    EXPECT_TRUE(is_gmail_permission("read"));
    EXPECT_TRUE(is_gmail_permission("drafts"));
    for (const char* name : {"", "Read", "send", "read "})
        EXPECT_FALSE(is_gmail_permission(name)) << name;

    EXPECT_EQ(parse_youtube_permission_pack("upload"), YoutubePermissionPack::Upload);
    EXPECT_EQ(parse_youtube_permission_pack("manage"), YoutubePermissionPack::Manage);
    EXPECT_EQ(parse_youtube_permission_pack("revenue"), YoutubePermissionPack::Revenue);
    EXPECT_EQ(parse_youtube_permission_pack("analytics"), YoutubePermissionPack::Analytics);
    for (const char* name : {"", "read", "Upload", "analytics2"})
        EXPECT_FALSE(parse_youtube_permission_pack(name)) << name;
}

}  // namespace
}  // namespace qm
