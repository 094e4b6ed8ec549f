/*
 * Checks how a request for an embedded asset becomes a response, and that the assets built into
 * the program fit that path. resolve_asset() looks the URL up through a chain of fallbacks and
 * unpacks the record. For a document it also swaps the nonce placeholders for fresh values and
 * lists those nonces, with the known hashes, in the Content-Security-Policy header. The resolve
 * tests mostly share the small table of site(), whose tokens and hashes are known. The last two
 * use embedded_assets() and recompute the script hashes from the contents.
 */
#include "platform/shell/app_context.h"
#include "platform/shell/assets.h"
#include "platform/shell/test_asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

namespace qm::shell {
namespace {

using fixtures::SCRIPT_TOKEN;
using fixtures::STYLE_TOKEN;
using fixtures::TestAssetTable;

// Passed with each request and expected back in Access-Control-Allow-Origin, on errors as well.
constexpr std::string_view ORIGIN = "http://127.0.0.1:4321";
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-image";
// The length is given because the bytes include zeros: without it the string would end at the
// first one and be empty.
const std::string TTF = std::string("\x00\x01\x00\x00\x00", 5) + "glyphs";
// Holds three placeholders, script, script and style in that order. The nonce test relies on both
// the count and the order.
const std::string INDEX = "<html><script src=\"/a.js\" nonce=\"" + std::string(SCRIPT_TOKEN) +
                          "\"></script><script nonce=\"" + std::string(SCRIPT_TOKEN) +
                          "\">go()</script><style nonce=\"" + std::string(STYLE_TOKEN) + "\"></style></html>";

// The order matters, as the policy must list these hashes in the same sequence.
const std::vector<CspHash> GLOBAL_HASHES = {{CspHashKind::Script, "'sha256-one='"},
                                            {CspHashKind::Script, "'sha256-two='"}};

CspDirectives base_policy()
{
    return {{"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
}

TestAssetTable& site()
{
    // Built on the first call and then shared by the tests that use it, so none of them may depend
    // on changing it. The entry marked true is the one that does not decompress.
    static TestAssetTable table({{"/index.html", INDEX},
                                 {"/assets/app.js", "console.log(1)"},
                                 {"/assets/a b.css", "body{}"},
                                 {"/assets/broken.js", "", true},
                                 {"/docs.html", "<p>docs</p>"},
                                 {"/guide/index.html", "<p>guide</p>"},
                                 {"/image.png", PNG},
                                 {"/font.ttf", TTF},
                                 {"/logo.svg", PNG},
                                 {"/data.json", "{}"},
                                 {"/notes", "plain words"}},
                                GLOBAL_HASHES, {{CspHashKind::Style, "'sha256-style='"}});
    return table;
}

// The sources of one directive of a policy text.
std::vector<std::string> directive(std::string_view policy, std::string_view name)
{
    std::vector<std::string> sources;
    std::string text(policy);
    // Cuts the policy at its semicolons. The first word of each part is the directive's name and
    // the rest are its sources, so an absent directive and one without sources both give an empty
    // list.
    std::regex part(R"(([^;]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator(); ++it) {
        std::istringstream words(it->str());
        std::string first;
        words >> first;
        if (first != name)
            continue;
        for (std::string word; words >> word;)
            sources.push_back(word);
    }
    return sources;
}

TEST(ResolveAsset, FollowsTheFallbackChainAndChoosesTheContentType)
{
    struct Case {
        std::string url;
        std::string body;
        std::string content_type;
        bool has_policy;
    };
    auto policy_map = base_policy();
    // The policy holds a pointer to the map, so the map has to outlive it.
    AssetPolicy policy{&policy_map};
    // Query and fragment are dropped before the lookup. /docs finds docs.html, /guide/ finds
    // guide/index.html, and /settings/ finds neither and ends at the index. Whether a policy is
    // sent depends on the record that answers, not on the content type: /notes is typed text/html
    // but gets none, while missing.js gets one because the index answers. logo.svg holds PNG
    // bytes, yet its name decides the type.
    const Case cases[] = {
        {"/", "index", "text/html", true},
        {"http://127.0.0.1:4321", "index", "text/html", true},
        {"http://127.0.0.1:4321/", "index", "text/html", true},
        {"/assets/app.js?v=2#top", "console.log(1)", "text/javascript", false},
        {"/docs", "<p>docs</p>", "text/html", true},
        {"/guide/", "<p>guide</p>", "text/html", true},
        {"/settings/", "index", "text/html", true},
        // The index answers, rewritten as HTML, typed by the requested name.
        {"/assets/missing.js", "index", "text/javascript", true},
        // A record that does not decompress counts as missing.
        {"/assets/broken.js", "index", "text/javascript", true},
        {"/assets/a%20b.css", "body{}", "text/css", false},
        {"/image.png", PNG, "image/png", false},
        {"/font.ttf", TTF, "application/font-sfnt", false},
        {"/logo.svg", PNG, "image/svg+xml", false},
        {"/data.json", "{}", "application/json", false},
        {"/notes", "plain words", "text/html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = resolve_asset(c.url, site().table(), policy, ORIGIN);
        EXPECT_EQ(response.status, 200);
        // "index" is a marker, not the expected text. The served index carries fresh nonces, so
        // only its start can be compared.
        if (c.body == "index")
            EXPECT_TRUE(response.body.starts_with("<html>"));
        else
            EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("Content-Type"), c.content_type);
        EXPECT_EQ(response.header("Content-Security-Policy").has_value(), c.has_policy);
        EXPECT_EQ(response.header("Access-Control-Allow-Origin"), ORIGIN);
    }
}

TEST(ResolveAsset, RewritesHtmlWithFreshNoncesAndTheHashes)
{
    auto policy_map = base_policy();
    AssetPolicy policy{&policy_map};
    // Two requests for the same document, to show that nonces are made for each response and not
    // once for the table.
    auto first = resolve_asset("/index.html", site().table(), policy, ORIGIN);
    auto second = resolve_asset("/index.html", site().table(), policy, ORIGIN);

    EXPECT_EQ(first.body.find(SCRIPT_TOKEN), std::string::npos);
    EXPECT_EQ(first.body.find(STYLE_TOKEN), std::string::npos);
    std::smatch match;
    std::regex nonce_attr(R"(nonce="(\d+)\")");
    std::vector<std::string> nonces;
    for (auto it = std::sregex_iterator(first.body.begin(), first.body.end(), nonce_attr); it != std::sregex_iterator();
         ++it)
        nonces.push_back((*it)[1]);
    // Two scripts and one style, in document order, so nonces[2] belongs to the style. Scripts do
    // not share a nonce.
    ASSERT_EQ(nonces.size(), 3u);
    EXPECT_NE(nonces[0], nonces[1]);

    auto csp = std::string(*first.header("Content-Security-Policy"));
    // The directive's own sources come first, then the nonces in document order, then the hashes.
    // Each nonce must equal the one in the body, or a browser would block that script.
    EXPECT_EQ(directive(csp, "script-src"),
              (std::vector<std::string>{"'self'", "'nonce-" + nonces[0] + "'", "'nonce-" + nonces[1] + "'",
                                        "'sha256-one='", "'sha256-two='"}));
    EXPECT_EQ(directive(csp, "style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonces[2] + "'", "'sha256-style='"}));
    EXPECT_EQ(directive(csp, "default-src"), (std::vector<std::string>{"'self'"}));
    EXPECT_NE(first.body, second.body);
    EXPECT_NE(csp, *second.header("Content-Security-Policy"));
}

TEST(ResolveAsset, DocumentWithoutPlaceholderGetsSelfAndHashesOnly)
{
    // A missing script-src is created, starting from 'self', so that the hashes have a place to
    // go. With no placeholder in the document, no nonce is made and the body stays as stored.
    CspDirectives policy_map{{"default-src", "'self'"}};  // no script-src yet
    AssetPolicy policy{&policy_map};
    auto response = resolve_asset("/docs", site().table(), policy, ORIGIN);
    auto csp = std::string(*response.header("Content-Security-Policy"));
    EXPECT_EQ(directive(csp, "script-src"), (std::vector<std::string>{"'self'", "'sha256-one='", "'sha256-two='"}));
    EXPECT_EQ(csp.find("'nonce-"), std::string::npos);
    EXPECT_EQ(response.body, "<p>docs</p>");
}

TEST(ResolveAsset, ExemptDirectiveAndMissingPolicyLeaveTheDocumentAlone)
{
    auto policy_map = base_policy();
    std::vector<std::string> exempt{"script-src"};
    // For the exempt script-src, policy and body are both left alone, so the script token is still
    // in the text. Styles are not exempt and are rewritten as usual.
    auto response = resolve_asset("/", site().table(), AssetPolicy{&policy_map, &exempt}, ORIGIN);
    auto csp = std::string(*response.header("Content-Security-Policy"));
    EXPECT_EQ(directive(csp, "script-src"), (std::vector<std::string>{"'self'"}));
    EXPECT_NE(response.body.find(SCRIPT_TOKEN), std::string::npos);
    EXPECT_EQ(response.body.find(STYLE_TOKEN), std::string::npos);

    // With no policy map there is no header to carry nonces, so the document is served byte for
    // byte with its tokens.
    auto plain = resolve_asset("/", site().table(), AssetPolicy{}, ORIGIN);
    EXPECT_EQ(plain.body, INDEX);
    EXPECT_FALSE(plain.header("Content-Security-Policy"));
}

TEST(ResolveAsset, WithoutAnIndexAnswers500AssetNotFound)
{
    // The index is the end of the fallback chain. Here it does not decompress, so an unknown path
    // has nothing left to answer it.
    TestAssetTable table({{"/index.html", "", true}, {"/assets/app.js", "x"}});
    std::vector<std::pair<std::string, std::string>> headers{{"X-Frame-Options", "DENY"}};
    // No policy and no exemptions, only extra headers, which must be on the error response too.
    AssetPolicy policy{nullptr, nullptr, &headers};
    auto response = resolve_asset("/assets/x.js?q=1", table.table(), policy, ORIGIN);
    EXPECT_EQ(response.status, 500);
    // The message names the path without its leading slash and query; for "/" it names index.html.
    EXPECT_EQ(response.body, "asset not found: assets/x.js");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), ORIGIN);
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY");

    auto root = resolve_asset("/", table.table(), policy, ORIGIN);
    EXPECT_EQ(root.body, "asset not found: index.html");
}

TEST(PercentDecodeLossy, DecodesEscapesAndReplacesInvalidUtf8)
{
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    // Incomplete or non-hex escapes stay as they are. A cut-off but valid beginning such as E2 82
    // becomes one replacement character, and in F0 9F 98 x the x survives. In E0 80 80 (overlong)
    // and ED A0 80 (a surrogate) the second byte can never follow the first, so each of the three
    // bytes is replaced. The last literal is split because \xFFb would be read as a single escape.
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%41%42", "AB"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%E2%82", "\xEF\xBF\xBD"},
        {"%E0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F0%9F%98%80x", "\xF0\x9F\x98\x80x"},
        {"%F0%9F%98x", "\xEF\xBF\xBDx"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode_lossy(c.input), c.output) << c.input;
}

std::string sha256_source(std::string_view contents)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), digest);
    unsigned char base64[64];
    // The 32 digest bytes give 44 base64 characters, and the returned length leaves out the final
    // zero that is also written. With 'sha256- in front and the closing quote the source has 8 +
    // 44 + 1 = 53 characters, the size checked below.
    int length = EVP_EncodeBlock(base64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), length) + "'";
}

TEST(EmbeddedAssets, HoldTheUserInterfaceWithItsHashesAndPlaceholders)
{
    const auto& table = embedded_assets();
    ASSERT_NE(table.find("/index.html"), nullptr);
    ASSERT_NE(table.find("/dictation.html"), nullptr);
    // Keys start with a slash, and find() does not add a missing one.
    EXPECT_EQ(table.find("index.html"), nullptr);
    EXPECT_TRUE(table.document_hashes_of("/index.html").empty());
    EXPECT_TRUE(table.document_hashes_of("/dictation.html").empty());
    // Both documents have an entry here although their hash lists are empty.
    EXPECT_EQ(table.document_hashes.size(), 2u);

    std::set<std::string> expected_hashes;
    for (const auto& record : table.records) {
        EXPECT_TRUE(record.key.starts_with("/")) << record.key;
        auto contents = brotli_decompress(record.compressed);
        ASSERT_TRUE(contents) << record.key;
        if (record.key.ends_with(".js") || record.key.ends_with(".mjs"))
            expected_hashes.insert(sha256_source(*contents));
    }
    std::set<std::string> hashes;
    for (const auto& hash : table.global_hashes) {
        EXPECT_EQ(hash.kind, CspHashKind::Script);
        EXPECT_EQ(hash.source.size(), 53u);
        hashes.emplace(hash.source);
    }
    EXPECT_FALSE(hashes.empty());
    // Equal sets fail both ways: for a script without a hash and for a hash whose script has
    // changed or gone.
    EXPECT_EQ(hashes, expected_hashes);

    auto index = *brotli_decompress(table.find("/index.html")->compressed);
    EXPECT_NE(index.find("<script nonce=\"" + std::string(table.script_nonce_token) + "\""), std::string::npos);
    // Every inline style the documents hold carries the placeholder too.
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        // The search goes on one character after each hit, until find() returns npos.
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    };
    for (const char* document : {"/index.html", "/dictation.html"}) {
        auto text = *brotli_decompress(table.find(document)->compressed);
        // The longer text begins with the shorter, so equal counts mean that no style tag lacks
        // the placeholder.
        EXPECT_EQ(count(text, "<style"), count(text, "<style nonce=\"" + std::string(table.style_nonce_token) + "\""))
            << document;
    }
}

TEST(EmbeddedAssets, ServedIndexCarriesTheGeneratedPolicy)
{
    auto context = generated_context();
    ASSERT_TRUE(context);
    const auto& security = context->config.security;
    // The policy points into the context's configuration, so the context must stay alive while it
    // is used. csp is an optional and has to hold a value here.
    AssetPolicy policy{&*security.csp, &security.csp_modification_exempt, &security.headers};
    auto response = resolve_asset("/", *context->assets, policy, ORIGIN);
    ASSERT_EQ(response.status, 200);
    auto csp = std::string(*response.header("Content-Security-Policy"));
    auto script_src = directive(csp, "script-src");
    EXPECT_EQ(script_src.front(), "'self'");
    // One nonce source in script-src, and as many hash sources as the table has global hashes, so
    // none is dropped or doubled on the way into the header.
    EXPECT_EQ(std::count_if(script_src.begin(), script_src.end(), [](auto& s) { return s.starts_with("'nonce-"); }), 1);
    EXPECT_EQ(std::count_if(script_src.begin(), script_src.end(), [](auto& s) { return s.starts_with("'sha256-"); }),
              static_cast<long>(context->assets->global_hashes.size()));
    EXPECT_EQ(directive(csp, "frame-ancestors"), (std::vector<std::string>{"'none'"}));
    EXPECT_NE(response.body.find("Quillmarrow"), std::string::npos);
}

}  // namespace
}  // namespace qm::shell
