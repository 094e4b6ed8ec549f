// Shaping of raw feature results into the bounded forms the editor reads.

#include "lsp/paths.h"
#include "lsp/shaping.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Checks how raw language server results are reduced to a fixed JSON form per feature, and how
// text edits are applied to a document. The fixture writes one file inside a workspace folder and
// one beside it and keeps both as URIs. A shaping case goes through shape(), which puts the URIs
// into the raw text, parses it and hands it over with the workspace root. The text edit cases need
// no files and so do without the fixture.
class ShapingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::write_file(temp / "ws" / "a.ts", "x");
        testing::write_file(temp / "lib.d.ts", "x");
        // canonical needs an existing path, so the files are written first; it also resolves
        // symbolic links, which makes root the real path.
        root = fs::canonical(temp / "ws");
        inside = *lsp_document_uri(root / "a.ts");
        outside = *lsp_document_uri(temp / "lib.d.ts");
    }

    Result<ShapedResult, std::string> shape(const std::string& feature, const std::string& raw)
    {
        auto text = raw;
        // The URIs are known only at run time, so cases name them by marker. Each search starts
        // again from the front, which ends only because a URI does not contain a marker itself.
        for (auto [key, value] : {std::pair<std::string, std::string>{"@IN@", inside}, {"@OUT@", outside}})
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        return shape_lsp_feature_result(feature, json::parse(text), root);
    }

    testing::TempDir temp;
    fs::path root;
    std::string inside;
    std::string outside;
};

const char* const RANGE = R"({"start":{"line":1,"character":2},"end":{"line":1,"character":4}})";
const char* const RANGE_JSON = R"({"end":{"character":4,"line":1},"start":{"character":2,"line":1}})";

TEST_F(ShapingTest, ShapesEachFeature)
{
    struct Case {
        std::string feature;
        std::string raw;
        std::string shaped;
    };
    std::string r = RANGE;
    std::string rj = RANGE_JSON;
    const Case cases[] = {
        {"hover", "null", R"({"contents":"","feature":"hover","format":"markdown","range":null})"},
        {"hover", R"({"contents":[{"language":"ts","value":"a"},"b",7],"range":)" + r + "}",
         R"({"contents":"a\n\nb","feature":"hover","format":"markdown","range":)" + rj + "}"},
        {"completion",
         R"({"items":[{"label":"  x "},{"label":"   "},{"label":"y","detail":"d","insertText":"y_call",
           "documentation":{"kind":"markdown","value":"doc"},"textEdit":{"range":)" +
             r + R"(,"newText":"y"}}]})",
         R"({"feature":"completion","items":[{"detail":null,"documentation":null,"insertText":null,"label":"x","textEdit":null},
           {"detail":"d","documentation":"doc","insertText":"y_call","label":"y","textEdit":{"newText":"y","range":)" +
             rj + "}}]}"},
        {"definition", R"([{"uri":"@IN@","range":)" + r + "}]",
         R"({"feature":"definition","locations":[{"range":)" + rj + R"(,"relativePath":"a.ts"}]})"},
        {"references", R"({"targetUri":"@IN@","targetSelectionRange":)" + r + "}",
         R"({"feature":"references","locations":[{"range":)" + rj + R"(,"relativePath":"a.ts"}]})"},
        {"definition", "null", R"({"feature":"definition","locations":[]})"},
        {"rename",
         R"({"changes":{"@IN@":[{"range":)" + r +
             R"(,"newText":"z"},{"range":{"start":{"line":2,"character":0},"end":{"line":1,"character":0}},"newText":"dropped"}]}})",
         R"({"changes":[{"edits":[{"newText":"z","range":)" + rj + R"(}],"relativePath":"a.ts"}],"feature":"rename"})"},
        {"formatting", R"([{"range":)" + r + R"(,"newText":" "}])",
         R"({"edits":[{"newText":" ","range":)" + rj + R"(}],"feature":"formatting"})"},
        {"code-actions", R"([{"title":"Fix","kind":")" + std::string(300, 'k') + R"(","isPreferred":true,
           "edit":{"changes":{"@IN@":[]}}},{"title":"Run","command":"x"}])",
         R"({"actions":[{"changes":[{"edits":[],"relativePath":"a.ts"}],"isPreferred":true,"kind":")" +
             std::string(256, 'k') +
             R"(","title":"Fix"},{"changes":[],"isPreferred":false,"kind":null,"title":"Run"}],"feature":"code-actions"})"},
    };
    for (const auto& c : cases) {
        auto shaped = shape(c.feature, c.raw);
        ASSERT_TRUE(shaped) << c.feature << ": " << shaped.error();
        // Parsed values are compared, not text, so key order and the line breaks inside the
        // expected literals do not matter.
        EXPECT_EQ(shaped->value, json::parse(c.shaped)) << c.feature << ": " << json::serialize(shaped->value);
        // The 300-character kind comes back as 256 characters, and even that cut leaves the flag
        // unset.
        EXPECT_FALSE(shaped->truncated) << c.feature;
    }
}

// Null is an empty result for hover and definition but an error for formatting and code actions. A
// reversed range, merely dropped from a rename, fails a definition, and a rename that names an
// outside file fails even with no edits for it.
TEST_F(ShapingTest, RefusesWhatCannotBeShaped)
{
    std::string r = RANGE;
    const std::pair<std::string, std::string> cases[][1] = {
        {{"formatting", "null"}},
        {{"code-actions", "null"}},
        {{"completion", "[5]"}},
        {{"completion", R"([{"detail":"x"}])"}},
        {{"definition", "[5]"}},
        {{"definition", R"([{"range":)" + r + "}]"}},
        {{"definition", R"([{"uri":"@IN@"}])"}},
        {{"definition",
          R"([{"uri":"@IN@","range":{"start":{"line":3,"character":0},"end":{"line":1,"character":0}}}])"}},
        {{"definition", R"([{"uri":"@OUT@","range":)" + r + "}]"}},
        {{"rename", R"({"changes":{"@OUT@":[]}})"}},
        {{"code-actions", "[5]"}},
        {{"code-actions", "[{}]"}},
        {{"unknown", "null"}},
    };
    // Paired with cases by index: a case added or moved there needs its message at the same place
    // here.
    const char* const messages[] = {
        "malformed formatting result",
        "malformed code action result",
        "malformed completion item",
        "completion item label is missing",
        "malformed LSP location",
        "LSP location URI is missing",
        "LSP location range is missing",
        "malformed LSP location range",
        "LSP location is outside the workspace",
        "LSP rename edit is outside the workspace",
        "malformed code action",
        "code action title is missing",
        "unsupported LSP feature",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto shaped = shape(cases[i][0].first, cases[i][0].second);
        ASSERT_FALSE(shaped) << cases[i][0].second;
        EXPECT_EQ(shaped.error(), messages[i]);
    }
}

TEST_F(ShapingTest, BoundsCountsAndTexts)
{
    std::string items = "[";
    for (int i = 0; i < 150; ++i)
        items += std::string(i ? "," : "") + R"({"label":"item)" + std::to_string(i) + R"("})";
    auto many = shape("completion", items + "]");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->value.at("items").as_array().size(), 100u);
    EXPECT_TRUE(many->truncated);

    // A label whose 512-byte mark falls inside a two-byte character is cut
    // before that character.
    auto label = std::string(511, 'a') + "\xC3\xA9" + "tail";
    auto cut = shape("completion", R"([{"label":")" + label + R"("}])");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->value.at("items").as_array()[0].at("label").as_string(), std::string(511, 'a'));
    // Here the cut label alone sets the flag, as there is just one item and none is dropped.
    EXPECT_TRUE(cut->truncated);
}

TEST(TextChanges, ApplyInOrderWithUtf16Positions)
{
    // Arguments run from start to end, line before character, while the structs are filled the
    // other way round: end before start and character before line. Mixing them up would still
    // compile, since all four numbers have one type.
    auto change = [](std::uint32_t line, std::uint32_t from, std::uint32_t end_line, std::uint32_t to,
                     std::string text) {
        return LspTextChange{LspRange{LspPosition{to, end_line}, LspPosition{from, line}}, std::move(text)};
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<LspTextChange> changes;
        std::string expected;
    };
    const Case cases[] = {
        {"insert", "int x;\nint y;\n", {change(1, 4, 1, 4, "long_")}, "int x;\nint long_y;\n"},
        {"across lines", "a\nbc\nd", {change(0, 1, 2, 0, "-")}, "a-d"},
        {"later edits see the earlier ones", "ab", {change(0, 2, 0, 2, "c"), change(0, 0, 0, 1, "")}, "bc"},
        {"crlf and cr end lines", "a\r\nb\rc", {change(1, 0, 1, 1, "B"), change(2, 1, 2, 1, "!")}, "a\r\nB\rc!"},
        {"a character past the end is the line's end", "ab\ncd", {change(0, 9, 0, 9, "+")}, "ab+\ncd"},
        // "é" is one code unit in two bytes; "😀" two code units in four bytes.
        {"wide characters", "é😀x", {change(0, 3, 0, 4, "y"), change(0, 1, 0, 3, "")}, "éy"},
        {"at the very end", "a\n", {change(1, 0, 1, 0, "b")}, "a\nb"},
    };
    for (const auto& c : cases) {
        auto applied = apply_lsp_text_changes(c.text, c.changes);
        ASSERT_TRUE(applied) << c.name << ": " << applied.error();
        EXPECT_EQ(*applied, c.expected) << c.name;
    }

    const std::pair<const char*, LspTextChange> refused[] = {
        {"a line past the last", change(2, 0, 2, 0, "x")},
        {"inside a character of two code units", change(0, 1, 0, 1, "x")},
    };
    for (const auto& [name, bad] : refused) {
        auto applied = apply_lsp_text_changes("😀\n", {bad});
        ASSERT_FALSE(applied) << name;
        EXPECT_EQ(applied.error(), "LSP change range is outside the document") << name;
    }
    auto reversed = apply_lsp_text_changes("abc", {change(0, 2, 0, 1, "")});
    ASSERT_FALSE(reversed);
    EXPECT_EQ(reversed.error(), "LSP range is invalid");
}

}  // namespace
}  // namespace qm::lsp
