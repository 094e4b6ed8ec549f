#include "app/connector_arguments.h"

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
        {"https://[::ffff:8.8.8.8]/", "https://[::ffff:8.8.8.8]/"},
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
