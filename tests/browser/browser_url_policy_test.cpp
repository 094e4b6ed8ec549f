// The URL rules of browser views and the worktree path checks, with the URL
// parser checked against Node's own WHATWG `URL`.

#include "browser/browser_url_policy.h"
#include "common/web_url.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* URL_POLICY_SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* OTHER = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string TOKEN(64, 'a');

std::string run_node(const std::string& script, const fs::path& input)
{
    std::string command = "node -e '" + script + "' " + input.string();
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(BrowserUrlParsing, AgreesWithNodeOnEveryInputOfTheTable)
{
    const std::vector<std::string> inputs = {
        "about:blank",
        "HTTP://EXAMPLE.COM:80/a/../b",
        "http://localhost:5173/",
        "https://Example.com:443/x?y#z",
        "http://127.0.0.1:8080/preview/a/./b/../c",
        "http://0x7f.1/",
        "http://127.1/",
        "http://2130706433/",
        "http://0177.0.0.1/path",
        "http://[::1]:3000/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[::ffff:127.0.0.1]/",
        "http://user:pass@host/",
        "http://host/%2e%2E/secret",
        "http://host/a/%2e/b",
        "http://host/a/.%2E/b",
        "http://host/a b/c\"d<e>f`g{h}",
        "http://host/?q=a b'c",
        "http://host/#frag ment`",
        "http:\\\\host\\a\\b",
        "http:///host/path",
        "  http://host/trimmed  ",
        "http://ho\tst/a\nb",
        "http://host:/x",
        "http://host:65535/",
        "http://host:65536/",
        "http://host:12a/",
        "http://ho st/",
        "http://host%2F/",
        "http://",
        "http://[::1/",
        "http://256.0.0.1/",
        "http://1.2.3.4.5/",
        "file:///tmp/a%20b/../c.txt",
        "file://localhost/etc/hosts",
        "file:/tmp/x",
        "file:tmp/x",
        "file://host/share/x",
        "file:///a/%2e%2e/b",
        "file:///a?q#f",
        "FILE:///UPPER/Case",
        "javascript:alert(1)",
        "ABOUT:BLANK",
        "not a url",
        "://missing-scheme",
        "http://héllo.example/",
    };
    TempDir dir;
    boost::json::array list;
    for (const auto& input : inputs)
        list.emplace_back(input);
    write_file(dir / "inputs.json", boost::json::serialize(list));
    std::string script =
        "const inputs = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
        "console.log(JSON.stringify(inputs.map(i => { try { return new URL(i).href; } catch { return null; } })));";
    auto output = run_node(script, dir / "inputs.json");
    auto expected = boost::json::parse(output).as_array();
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto ours = parse_absolute_url(inputs[i]);
        if (expected[i].is_null()) {
            EXPECT_FALSE(ours) << inputs[i];
        } else {
            ASSERT_TRUE(ours) << inputs[i];
            EXPECT_EQ(ours->href, std::string(expected[i].as_string())) << inputs[i];
        }
    }
}

TEST(BrowserUrlPolicy, ViewUrlsAreWebPagesWithoutCredentials)
{
    struct Case {
        std::string url;
        std::optional<std::string> accepted;
        BrowserInputError refusal = BrowserInputError::disallowed_url;
    };
    const std::vector<Case> cases = {
        {"about:blank", "about:blank"},
        {"ABOUT:BLANK", std::nullopt, BrowserInputError::disallowed_url},
        {"HTTP://EXAMPLE.COM:80/a/../b", "http://example.com/b"},
        {"https://user@example.com/", std::nullopt},
        {"http://user:pass@example.com/", std::nullopt},
        {"file:///etc/hosts", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"http://example.com/" + std::string(2049 - 19, 'a'), std::nullopt, BrowserInputError::invalid_url},
        {"http://", std::nullopt, BrowserInputError::invalid_url},
    };
    for (const auto& c : cases) {
        auto checked = check_view_url(c.url);
        if (c.accepted) {
            ASSERT_TRUE(checked) << c.url;
            EXPECT_EQ(*checked, *c.accepted);
        } else {
            ASSERT_FALSE(checked) << c.url;
            EXPECT_EQ(checked.error(), c.refusal) << c.url;
        }
    }
}

TEST(BrowserUrlPolicy, AgentsReachTheirOwnWorktreePreviewAndLoopbackServersOnly)
{
    TempDir dir;
    fs::path root = fs::canonical(dir.path());
    write_file(root / "site" / "index.html", "<p>hi</p>");
    AgentBrowserContext context{URL_POLICY_SESSION, TOKEN, root, 41234};
    std::string own = "http://127.0.0.1:41234/preview/" + std::string(URL_POLICY_SESSION) + "/" + TOKEN + "/";
    std::string other = "http://127.0.0.1:41234/preview/" + std::string(OTHER) + "/" + TOKEN + "/";
    struct Case {
        std::string url;
        std::optional<BrowserInputError> refusal;
    };
    const std::vector<Case> cases = {
        {own + "index.html", std::nullopt},
        {other + "index.html", BrowserInputError::disallowed_url},
        // Every loopback name reaches the broker's port, and there only the
        // session's own preview.
        {"http://localhost:41234/preview/" + std::string(OTHER) + "/" + TOKEN + "/x",
         BrowserInputError::disallowed_url},
        {"http://[::1]:41234/health", BrowserInputError::disallowed_url},
        {"http://localhost:41234/preview/" + std::string(URL_POLICY_SESSION) + "/" + TOKEN + "/x", std::nullopt},
        {"http://localhost:5173/", std::nullopt},
        {"https://[::1]:8443/app", std::nullopt},
        {"http://192.168.1.10:3000/", BrowserInputError::disallowed_url},
        {"https://example.com/", BrowserInputError::disallowed_url},
        {"http://localhost:5173/%2e%2e/x", std::nullopt},  // resolved by the parser
        {"file:///etc/hosts", BrowserInputError::path_escapes_worktree},
        {"mailto:a@b", BrowserInputError::disallowed_url},
        {"http://u:p@localhost:5173/", BrowserInputError::disallowed_url},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_agent_url(c.url, context);
        if (!c.refusal) {
            EXPECT_TRUE(resolved) << c.url;
        } else {
            ASSERT_FALSE(resolved) << c.url;
            EXPECT_EQ(resolved.error(), *c.refusal) << c.url;
        }
    }

    auto file = resolve_agent_url("file://" + (root / "site" / "." / "index.html").string() + "?q=1#top", context);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, "file://" + (root / "site" / "index.html").string() + "?q=1#top");

    AgentBrowserContext long_token{URL_POLICY_SESSION, std::string(129, 'a'), root, 41234};
    EXPECT_EQ(resolve_agent_url("http://localhost:5173/", long_token).error(), BrowserInputError::invalid_identifier);
    AgentBrowserContext dashed{URL_POLICY_SESSION, "ab-cd", root, 41234};
    EXPECT_EQ(resolve_agent_url("https://localhost/", dashed).error(), BrowserInputError::invalid_identifier);
    EXPECT_TRUE(resolve_agent_url("file://" + (root / "site" / "index.html").string(), dashed));
}

TEST(BrowserUrlPolicy, WorktreePathsStayInsideTheCanonicalRoot)
{
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "root";
    write_file(root / "src" / "a.txt", "a");
    write_file(base / "outside" / "secret.txt", "s");
    write_file(base / "root-sibling" / "b.txt", "b");
    fs::create_directory_symlink(base / "outside", root / "escape");
    fs::create_directory_symlink(root / "src", root / "inner");

    struct Case {
        std::string path;
        std::optional<fs::path> result;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {std::string("src/a\0.txt", 10), std::nullopt},
        {"src/../src/a.txt", std::nullopt},
        {"src\\..\\a.txt", std::nullopt},
        {(root / "src" / ".." / ".." / "outside" / "secret.txt").string(), std::nullopt},
        {"src/a.txt", root / "src" / "a.txt"},
        {"src/new/file.txt", root / "src" / "new" / "file.txt"},
        {"inner/a.txt", root / "src" / "a.txt"},
        {"escape/secret.txt", std::nullopt},
        {(base / "root-sibling" / "b.txt").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_worktree_path(root, c.path);
        if (c.result) {
            ASSERT_TRUE(resolved) << c.path;
            EXPECT_EQ(*resolved, *c.result);
        } else {
            ASSERT_FALSE(resolved) << c.path;
            EXPECT_EQ(resolved.error(), BrowserInputError::path_escapes_worktree) << c.path;
        }
    }
    EXPECT_EQ(resolve_worktree_path(base / "missing-root", "a").error(), BrowserInputError::invalid_worktree);
}

TEST(BrowserUrlPolicy, ManagedWorktreesLieUnderTheDataDirectory)
{
    TempDir dir;
    fs::path data = fs::canonical(dir.path());
    fs::create_directories(data / "worktrees" / "w1");
    fs::create_directories(data / "team-worktrees" / "t1");
    fs::create_directories(data / "elsewhere");
    fs::create_directory_symlink(data / "elsewhere", data / "worktrees" / "link-out");
    EXPECT_EQ(*resolve_managed_worktree_path(data, data / "worktrees" / "w1" / "."), data / "worktrees" / "w1");
    EXPECT_TRUE(resolve_managed_worktree_path(data, data / "team-worktrees" / "t1"));
    EXPECT_FALSE(resolve_managed_worktree_path(data, data / "elsewhere"));
    EXPECT_FALSE(resolve_managed_worktree_path(data, data / "worktrees" / "link-out"));
    EXPECT_FALSE(resolve_managed_worktree_path(data, data / "worktrees" / "missing"));
}

}  // namespace
}  // namespace qm
