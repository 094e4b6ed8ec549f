/*
 * Checks the rules for comment data on its own, with no database: paths, bodies, anchors, stored
 * rows, change times, tokens and ids. The normalising and decoding functions answer with a result
 * that holds a value or is false, so the tests compare the value or expect a refusal. Anchor tests
 * start from one valid anchor and alter it; its JSON text also fills the stored row that must
 * decode back to an equal anchor.
 */
#include "comments/comment_records.h"

#include "common/time.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

CommentAnchor valid_anchor()
{
    CommentAnchor anchor;
    anchor.after_fingerprint = "after";
    anchor.after_line_count = 1;
    anchor.base_revision = std::string(64, 'a');
    anchor.before_fingerprint = "before";
    anchor.before_line_count = 2;
    anchor.end_column = 9;
    anchor.end_line = 5;
    anchor.relative_path = "src/lib.rs";
    anchor.selected_fingerprint = "selected";
    anchor.selected_signature = "signature";
    anchor.selected_line_count = 1;
    anchor.start_column = 9;
    anchor.start_line = 5;
    return anchor;
}

TEST(CommentRecords, PathsAreNormalisedOrRefused)
{
    EXPECT_EQ(normalize_comment_relative_path("src\\lib.rs").value(), "src/lib.rs");
    EXPECT_EQ(normalize_comment_relative_path("a").value(), "a");
    EXPECT_TRUE(normalize_comment_relative_path(std::string(4096, 'x')));
    // Backslashes count as separators before the parts are checked, so the backslash form of a
    // ".." path is refused too. 4,096 bytes pass above and 4,097 fail here. The explicit length 3
    // keeps the NUL in the string; without it the text would be "a", a good path.
    for (const std::string& bad :
         std::vector<std::string>{"", "/src/lib.rs", "src//lib.rs", "src/./lib.rs", "src/../lib.rs", "src/", "C:/x",
                                  "a:b", "src\\..\\x", std::string(4097, 'x'), std::string("a\0b", 3), "a\tb", "a\x7f"})
        EXPECT_FALSE(normalize_comment_relative_path(bad)) << bad;
}

TEST(CommentRecords, BodiesCollapseLineEndsAndRefuseBlankOrControlText)
{
    EXPECT_EQ(normalize_comment_body("a\r\nb\rc").value(), "a\nb\nc");
    // Spaces, tabs and a final line end around real text are kept: bodies are not trimmed.
    EXPECT_EQ(normalize_comment_body("  keep \t spaces\n").value(), "  keep \t spaces\n");
    // 8,192 bytes after collapsing passes although more were sent.
    std::string long_body;
    // Each turn adds 3 bytes, 12,288 in all; collapsing leaves 2 per turn, 8,192.
    for (int i = 0; i < 4096; ++i)
        long_body += "a\r\n";
    EXPECT_EQ(normalize_comment_body(long_body)->size(), 8192u);
    // Blank includes Unicode space: E2 80 83 is U+2003 in UTF-8. C2 85 is the control character
    // U+0085, refused even beside ordinary text.
    for (const std::string& bad :
         std::vector<std::string>{"", " \n\r\n ", "\xE2\x80\x83", "bell\x07", std::string(8193, 'x'),
                                  std::string("a\0", 2), "c1 \xC2\x85"})
        EXPECT_FALSE(normalize_comment_body(bad)) << bad;
}

TEST(CommentRecords, AnchorRules)
{
    EXPECT_TRUE(validate_comment_anchor(valid_anchor()));
    struct Case {
        const char* name;
        void (*change)(CommentAnchor&);
    };
    const Case cases[] = {
        {"end column before start on one line", [](CommentAnchor& a) { a.end_column = 8; }},
        {"start line after end line", [](CommentAnchor& a) { a.start_line = 6; }},
        {"no selected lines", [](CommentAnchor& a) { a.selected_line_count = 0; }},
        {"81 selected lines", [](CommentAnchor& a) { a.selected_line_count = 81; }},
        {"four lines before", [](CommentAnchor& a) { a.before_line_count = 4; }},
        {"signature of 129 bytes", [](CommentAnchor& a) { a.selected_signature = std::string(129, 's'); }},
        {"fingerprint of 257 bytes", [](CommentAnchor& a) { a.after_fingerprint = std::string(257, 'f'); }},
        {"empty revision", [](CommentAnchor& a) { a.base_revision.clear(); }},
        {"line zero", [](CommentAnchor& a) { a.start_line = 0; }},
        {"column past a million", [](CommentAnchor& a) { a.end_column = 1'000'001; }},
        {"bad path", [](CommentAnchor& a) { a.relative_path = "../x"; }},
        {"newline in a fingerprint", [](CommentAnchor& a) { a.before_fingerprint = "a\nb"; }},
    };
    for (const auto& c : cases) {
        // A fresh anchor for each case, so that an earlier change cannot cause a later refusal.
        auto anchor = valid_anchor();
        c.change(anchor);
        EXPECT_FALSE(validate_comment_anchor(anchor)) << c.name;
    }
    auto edge = valid_anchor();
    // The largest sizes that pass, one below the 257 bytes and 81 lines refused above.
    edge.before_fingerprint = std::string(256, 'f');
    edge.selected_line_count = 80;
    EXPECT_TRUE(validate_comment_anchor(edge));
}

TEST(CommentRecords, AnchorJsonKeepsItsKeyOrder)
{
    // The whole text is compared, so key order counts. It is not alphabetical: selectedSignature
    // comes before selectedLineCount.
    EXPECT_EQ(comment_anchor_to_json(valid_anchor()).value(),
              R"({"afterFingerprint":"after","afterLineCount":1,"baseRevision":")" + std::string(64, 'a') +
                  R"(","beforeFingerprint":"before","beforeLineCount":2,"endColumn":9,"endLine":5,)"
                  R"("relativePath":"src/lib.rs","selectedFingerprint":"selected","selectedSignature":"signature",)"
                  R"("selectedLineCount":1,"startColumn":9,"startLine":5,"truncated":false})");
}

TEST(CommentRecords, StoredRowsReadOnlyInTheirOneForm)
{
    CommentThreadRow row{"7f3a0c2e-8d4b-4f6a-9b1c-2d3e4f5a6b7c",
                         "workspace-1",
                         "src/lib.rs",
                         "open",
                         "active",
                         "exact",
                         comment_anchor_to_json(valid_anchor()).value(),
                         "2025-01-01T10:00:00.000Z",
                         "2025-01-01T10:00:00.000Z"};
    auto thread = decode_comment_thread_row(row);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->anchor, valid_anchor());
    EXPECT_TRUE(thread->messages.empty());

    // Keys in another order and white space around the document read fine.
    auto reordered = row;
    auto object = boost::json::parse(row.anchor_json).as_object();
    boost::json::object backwards;
    // end() cannot be read, so the loop steps back before it copies. The object keeps insertion
    // order, which reverses the keys in the text.
    for (auto it = object.end(); it != object.begin();) {
        --it;
        backwards.emplace(it->key(), it->value());
    }
    reordered.anchor_json = " \n" + boost::json::serialize(backwards) + "\t";
    EXPECT_TRUE(decode_comment_thread_row(reordered));

    // The right values in the right order, but as an array without keys.
    const std::string array_form = R"(["after",1,")" + std::string(64, 'a') +
                                   R"(","before",2,9,5,"src/lib.rs","selected","signature",1,9,5,false])";
    auto extra = row.anchor_json;
    // size() - 1 is the place just before the closing brace, so the text stays well-formed JSON.
    extra.insert(extra.size() - 1, R"(,"extra":1)");
    auto doubled = row.anchor_json;
    // The repeated key has the same value, so the repetition alone must be enough for a refusal.
    doubled.insert(doubled.size() - 1, R"(,"endLine":5)");
    auto fraction = row.anchor_json;
    // 11 is the length of "endLine":5 with its quotes. 5.0 equals 5 but is not written as an
    // integer.
    fraction.replace(fraction.find("\"endLine\":5"), 11, "\"endLine\":5.0");
    for (const auto& anchor_json : {array_form, extra, doubled, fraction, std::string("{}"), std::string("nonsense")}) {
        auto broken = row;
        broken.anchor_json = anchor_json;
        EXPECT_FALSE(decode_comment_thread_row(broken)) << anchor_json;
    }
    for (auto change : std::initializer_list<void (*)(CommentThreadRow&)>{
             [](CommentThreadRow& r) { r.status = "Open"; }, [](CommentThreadRow& r) { r.confidence = "certain"; },
             [](CommentThreadRow& r) { r.anchor_state = ""; }, [](CommentThreadRow& r) { r.id = "thread-1"; },
             [](CommentThreadRow& r) { r.workspace_id = "a/b"; }}) {
        auto broken = row;
        change(broken);
        EXPECT_FALSE(decode_comment_thread_row(broken));
    }
}

TEST(CommentRecords, NextUpdatedAtMovesForwardAtLeastOneMillisecond)
{
    struct Case {
        const char* previous;
        const char* now;
        const char* expected;
    };
    // The answer is the later of now and previous plus one millisecond, in UTC. 12:00 at +02:00 is
    // 10:00Z, still ahead of a now of 09:00Z, hence 10:00:00.001Z. In the last case both times cut
    // down to .123, so they tie and the answer is .124.
    const Case cases[] = {
        {"2025-01-01T10:00:00.500Z", "2025-01-01T10:00:00.500Z", "2025-01-01T10:00:00.501Z"},
        {"2025-01-01T10:00:00.500Z", "2025-01-01T10:00:03.250Z", "2025-01-01T10:00:03.250Z"},
        {"2025-01-01T10:00:00.500Z", "2025-01-01T09:00:00.000Z", "2025-01-01T10:00:00.501Z"},
        {"2025-01-01T12:00:00.000+02:00", "2025-01-01T09:00:00.000Z", "2025-01-01T10:00:00.001Z"},
        {"2025-01-01 10:00:00.123456Z", "2025-01-01t10:00:00.123999z", "2025-01-01T10:00:00.124Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_comment_updated_at(c.previous, c.now).value(), c.expected) << c.previous;
    EXPECT_FALSE(next_comment_updated_at("yesterday", "2025-01-01T10:00:00.000Z"));
    EXPECT_EQ(now_rfc3339().size(), 24u);
}

TEST(CommentRecords, TokensAndWorkspaceIds)
{
    EXPECT_TRUE(check_comment_token(std::string(128, 't')));
    EXPECT_FALSE(check_comment_token(std::string(129, 't')));
    EXPECT_FALSE(check_comment_token(""));
    EXPECT_TRUE(check_comment_workspace_id(std::string(200, 'w')));
    for (const std::string& bad :
         std::vector<std::string>{"", "a/b", "a\\b", std::string(201, 'w'), std::string("a\0", 2)})
        EXPECT_FALSE(check_comment_workspace_id(bad)) << bad;
    EXPECT_TRUE(is_comment_id("{7F3A0C2E-8D4B-4F6A-9B1C-2D3E4F5A6B7C}"));
    EXPECT_TRUE(is_comment_id("7f3a0c2e8d4b4f6a9b1c2d3e4f5a6b7c"));
    EXPECT_FALSE(is_comment_id("7f3a0c2e"));
}

}  // namespace
}  // namespace qm
