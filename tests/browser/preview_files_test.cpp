// Serving a session's worktree under its preview address.

#include "broker_fixture.h"
#include "browser/preview_files.h"
#include "support/app_process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::BrokerFixture;
using testing::http_request;
using testing::write_file;

// Checks how preview addresses become files of a session's worktree, from single functions up to
// real HTTP requests. The first two tests run the name filter and the address parser on tables of
// cases, with no broker. The next two start a broker through the fixture, tie the session below to
// a worktree, and build addresses as /preview/, session, token, path, with the token read from the
// core. The last one works on a bare temporary folder and changes it between resolving a path and
// opening it.
constexpr const char* PREVIEW_FILES_SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(PreviewFiles, SensitiveNamesAreRecognisedInEveryComponent)
{
    struct Case {
        std::string path;
        bool sensitive;
    };
    // Disguises must not hide a name: upper case (server.PEM), trailing dots and spaces ("id_rsa
    // ."), a colon suffix and backslashes as separators are all seen through. The false cases
    // guard against matching too much: config.json counts under .docker but not under docs, and
    // a.key.txt ends in .txt.
    const std::vector<Case> cases = {
        {".env", true},
        {".env.local", true},
        {"config/.git/HEAD", true},
        {"certs/server.PEM", true},
        {"id_rsa.", true},
        {"id_rsa .", true},
        {"credentials.json:x", true},
        {"a\\.ssh\\config", true},
        {".docker/config.json", true},
        {"home/.kube/config", true},
        {".yarnrc.yml", true},
        {".npmrc", true},
        {".netrc", true},
        {"index.html", false},
        {"docs/config.json", false},
        {".environment", false},
        {"kube/config", false},
        {"a.key.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_sensitive_preview_path(c.path), c.sensitive) << c.path;
}

TEST(PreviewFiles, PreviewAddressesAreReadAsBrowsersReadThem)
{
    // The parser is given no broker, so it can judge only the form of a token: 64 f's pass, while
    // "xyz" and 65 a's are refused.
    std::string token(64, 'f');
    std::string base = "/preview/" + std::string(PREVIEW_FILES_SESSION) + "/" + token;
    struct Case {
        std::string target;
        // An empty string is a valid result, the root of the worktree; nullopt means the address
        // is refused.
        std::optional<std::string> relative;
    };
    // Query and fragment are cut off, and escapes are decoded before dot segments are resolved:
    // /a/%2e%2e/b.js becomes a/../b.js and then b.js. A doubled slash leaves the absolute path
    // /etc/hosts, which the parser passes on, so the serving side has to refuse it. %FF is not
    // UTF-8, and the 6ba7b810 id is a version 1 UUID.
    const std::vector<Case> cases = {
        {base, ""},
        {base + "/", ""},
        {base + "/a%20b/c.html?x=1#y", "a b/c.html"},
        {base + "/a/%2e%2e/b.js", "b.js"},
        {base + "//etc/hosts", "/etc/hosts"},
        {base + "/a%2Fb", "a/b"},
        {base + "/%FF", std::nullopt},
        {"/preview/", std::nullopt},
        {"/preview/not-a-uuid/" + token, std::nullopt},
        {"/preview/6ba7b810-9dad-11d1-80b4-00c04fd430c8/" + token, std::nullopt},
        {"/preview/" + std::string(PREVIEW_FILES_SESSION) + "/xyz", std::nullopt},
        {"/preview/" + std::string(PREVIEW_FILES_SESSION) + "/" + std::string(65, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_preview_target(c.target);
        if (!c.relative) {
            EXPECT_FALSE(parsed) << c.target;
        } else {
            ASSERT_TRUE(parsed) << c.target;
            EXPECT_EQ(parsed->relative_path, *c.relative) << c.target;
        }
    }
}

TEST(PreviewFiles, TheBrokerServesTheWorktreeAndNothingElse)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    auto id = *parse_uuid(PREVIEW_FILES_SESSION);
    fs::path root = f.worktree;
    ASSERT_TRUE(register_browser_session(f.core(), id, root, false));
    write_file(root / "index.html", "<h1>home</h1>");
    write_file(root / "docs" / "index.html", "<h1>docs</h1>");
    write_file(root / "report.JSON", "{}");
    write_file(root / "font.woff2", "w");
    write_file(root / "data.bin", "b");
    write_file(root / ".env.local", "SECRET=1");
    write_file(root / "config" / ".git" / "HEAD", "ref");
    write_file(root / "certs" / "server.PEM", "key");
    write_file(root / "credentials.json", "{}");
    write_file(f.data / "outside.txt", "outside");
    // The link's own name is harmless, so its 404 below shows that the target's name is checked
    // too. Of the other two links, the one leaving the worktree is refused and the one staying
    // inside is served.
    fs::create_symlink(root / ".env.local", root / "env-link.txt");
    fs::create_symlink(f.data / "outside.txt", root / "escape.txt");
    fs::create_symlink(root / "docs" / "index.html", root / "docs-link.html");
    {
        // Seeking and then writing one byte sets the size without filling the file: 16777215 + 1
        // bytes here, exactly 16 MiB, and one byte more for the second. The block closes both
        // streams, so the data is on disk before any request.
        std::ofstream big(root / "big.bin", std::ios::binary);
        big.seekp(16 * 1024 * 1024 - 1);
        big.put('x');
        std::ofstream bigger(root / "bigger.bin", std::ios::binary);
        bigger.seekp(16 * 1024 * 1024);
        bigger.put('x');
    }
    std::string base = "/preview/" + std::string(PREVIEW_FILES_SESSION) + "/" + f.core().preview_token;
    struct Case {
        std::string target;
        int status;
        // An empty body or type means that it is not compared for that case.
        std::string body = "";
        std::string type = "";
    };
    // A path without an extension that matches no file falls back to the root index.html, as
    // /app/route does, while /missing.js stays a 404. A well-formed but wrong token gives 401; a
    // malformed one, or an unregistered session with the right token, gives 404.
    const std::vector<Case> cases = {
        {base, 200, "<h1>home</h1>", "text/html; charset=utf-8"},
        {base + "/", 200, "<h1>home</h1>"},
        {base + "/docs", 200, "<h1>docs</h1>"},
        {base + "/app/route", 200, "<h1>home</h1>"},
        {base + "/missing.js", 404},
        {base + "/docs-link.html", 200, "<h1>docs</h1>"},
        {base + "/report.JSON?x=1#f", 200, "{}", "application/json; charset=utf-8"},
        {base + "/font.woff2", 200, "w", "font/woff2"},
        {base + "/data.bin", 200, "b", "application/octet-stream"},
        {base + "/.env.local", 404},
        {base + "/config/.git/HEAD", 404},
        {base + "/certs/server.PEM", 404},
        {base + "/id_rsa.", 404},
        {base + "/credentials.json:x", 404},
        {base + "/env-link.txt", 404},
        {base + "/escape.txt", 404},
        {base + "//etc/hosts", 404},
        {base + "/..%2F..%2Foutside.txt", 404},
        {base + "/bigger.bin", 413},
        {"/preview/" + std::string(PREVIEW_FILES_SESSION) + "/" + std::string(64, 'A'), 401},
        {"/preview/" + std::string(PREVIEW_FILES_SESSION) + "/zz", 404},
        {"/preview/16fd2706-8baf-433b-82eb-8c7fada847da/" + f.core().preview_token, 404},
    };
    for (const auto& c : cases) {
        auto response = http_request(f.port(), "GET", c.target);
        EXPECT_EQ(response.status, c.status) << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body) << c.target;
        }
        if (!c.type.empty()) {
            EXPECT_EQ(response.headers["content-type"], c.type) << c.target;
        }
        if (c.status == 200) {
            EXPECT_EQ(response.headers["referrer-policy"], "no-referrer");
            EXPECT_EQ(response.headers["cache-control"], "no-store");
        }
    }
    // With the 413 for bigger.bin, this fixes the limit as inclusive: 16 MiB is served whole, one
    // byte more is refused.
    auto big = http_request(f.port(), "GET", base + "/big.bin");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body.size(), 16u * 1024 * 1024);
    // GET serves this same file, so the 404 comes from the method.
    EXPECT_EQ(http_request(f.port(), "HEAD", base + "/index.html").status, 404);

    // A root that now resolves elsewhere is no longer served.
    fs::rename(root, f.data / "moved");
    // The same files are still reachable through the link, so the 403 is about the root having
    // moved, not about a missing file. Once the preview is stopped the answer becomes 404.
    fs::create_directory_symlink(f.data / "moved", root);
    EXPECT_EQ(http_request(f.port(), "GET", base + "/index.html").status, 403);
    stop_owner_preview(f.core(), id);
    EXPECT_EQ(http_request(f.port(), "GET", base + "/index.html").status, 404);
}

TEST(PreviewFiles, WorktreePreviewsGiveAddressesTheBrokerServes)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    auto id = *parse_uuid(PREVIEW_FILES_SESSION);
    write_file(f.worktree / "my site" / "index.html", "<p>site</p>");
    // No separate registration is needed: this call alone makes the address work.
    auto url = open_worktree_preview(f.core(), id, f.worktree, "my site/index.html");
    ASSERT_TRUE(url);
    std::string prefix = "http://127.0.0.1:" + std::to_string(f.port()) + "/preview/" + PREVIEW_FILES_SESSION + "/" +
                         f.core().preview_token + "/";
    EXPECT_EQ(*url, prefix + "my%20site/index.html");
    EXPECT_EQ(*open_worktree_preview(f.core(), id, f.worktree, "my site/index.html"), *url);
    // Only the part from /preview/ on is sent, since the request helper takes the port separately.
    auto response = http_request(f.port(), "GET", url->substr(url->find("/preview/")));
    EXPECT_EQ(response.body, "<p>site</p>");
    EXPECT_EQ(open_worktree_preview(f.core(), id, f.data, "index.html").error(), BrowserBrokerError::NotAllowed);
    EXPECT_EQ(open_worktree_preview(f.core(), id, f.worktree, "../x").error(), BrowserBrokerError::NotAllowed);
    stop_owner_preview(f.core(), id);
    // Stopping a preview that is already stopped must do no harm.
    stop_owner_preview(f.core(), id);
    EXPECT_EQ(http_request(f.port(), "GET", url->substr(url->find("/preview/"))).status, 404);
}

TEST(PreviewFiles, OpeningNeverFollowsALinkSwappedInAfterResolving)
{
    testing::TempDir dir;
    // The root is canonical, so the refusals below come from links placed beneath it.
    fs::path root = fs::canonical(dir.path());
    write_file(root / "site" / "page.html", "page");
    write_file(root / "secret.txt", "secret");
    auto resolved = resolve_preview_file(root, "site/page.html");
    ASSERT_TRUE(resolved);
    // Opening works before the swap, so the later failures are due to the changed folder and not
    // to a bad resolved path.
    ASSERT_TRUE(open_preview_file(root, *resolved));
    // The folder is replaced by a link to elsewhere between the check and
    // the open: the open refuses.
    fs::rename(root / "site", root / "site-old");
    fs::create_directory_symlink("/etc", root / "site");
    EXPECT_EQ(open_preview_file(root, *resolved).error(), PreviewOpenError::not_found);
    // This removes the link itself, not the folder it points to, so a real site folder can take
    // its place.
    fs::remove(root / "site");
    write_file(root / "site" / "x", "");
    // Now the last component is the link, and its target lies inside the root; it is refused all
    // the same.
    fs::create_symlink(root / "secret.txt", root / "site" / "page.html");
    EXPECT_EQ(open_preview_file(root, *resolved).error(), PreviewOpenError::not_found);
}

}  // namespace
}  // namespace qm
