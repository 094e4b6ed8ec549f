/*
 * Pins down the text helpers on small tables: UTF-8 checks and cuts, number reading, splitting,
 * trimming and path prefixes. Most tables pair an input with its exact result, and the inputs sit
 * at the edges: an empty text, a sequence cut short, a value one past the limit. Text is handled
 * as bytes, so several cases show what becomes of bytes that form no character.
 */
#include "common/ascii.h"
#include "common/path_prefix.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/text_pieces.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::string_literals;

TEST(Text, ControlCharactersIncludeTheC1Range)
{
    struct Case {
        std::string text;
        bool clean;
    };
    // The C1 range U+0080 to U+009F is encoded as C2 80 to C2 9F, so a check on single bytes would
    // miss it. A lone C2 encodes no code point and counts as clean here, which means that this
    // check does not replace is_valid_utf8. The s suffix keeps the text after the embedded nul.
    const Case cases[] = {
        {"", true},
        {"plain text", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC2\xA0 no-break space", true},  // U+00A0 is just above the C1 range
        {"tab\there", false},
        {"line\n", false},
        {"nul\0inside"s, false},
        {"\x1F", false},
        {"\x7F", false},
        {"\xC2\x80", false},  // U+0080
        {"\xC2\x9F", false},  // U+009F
        {"\xC2\x9F"s.substr(0, 1), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_no_control_characters(c.text), c.clean) << c.text;
}

TEST(Text, Utf8ValidityIsStrict)
{
    struct Case {
        std::string text;
        bool valid;
    };
    // Correct lead and continuation bytes are not enough: overlong forms, surrogates and values
    // above U+10FFFF have that shape and are still refused.
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC3", false},              // cut short
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"ok\xE2\x82", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, FirstCharactersCountScalarValuesAndInvalidBytesOneByOne)
{
    struct Case {
        std::string_view text;
        std::size_t count;
        std::string_view first;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xFEab"
    // would be read as one escape. In the cut sequence, a count of 2 gives "a" and the lone F0,
    // and a count of 9 gives all four bytes.
    for (const auto& c : {
             Case{"", 3, ""},
             Case{"abc", 0, ""},
             Case{"abc", 5, "abc"},
             // Two, three and four bytes each one character.
             Case{"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
             Case{"\xE2\x82\xAC\xF0\x9F\x98\x80x", 2, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
             // Bytes that start no valid sequence count alone and do not
             // swallow what follows.
             Case{"\xFF\xFE"
                  "ab",
                  3,
                  "\xFF\xFE"
                  "a"},
             Case{"\xE2"
                  "ab",
                  2,
                  "\xE2"
                  "a"},
             Case{"\x80\x80\x80", 2, "\x80\x80"},
             // A sequence cut short at the end of the text.
             Case{"a\xF0\x9F\x98", 2, "a\xF0"},
             Case{"a\xF0\x9F\x98", 9, "a\xF0\x9F\x98"},
             // An overlong form is not a character.
             Case{"\xC0\xAFz", 2, "\xC0\xAF"},
         })
        EXPECT_EQ(first_characters(c.text, c.count), c.first)
            << ::testing::PrintToString(std::string(c.text)) << " " << c.count;
}

TEST(Text, ByteBudgetCutsNeverSplitACharacter)
{
    struct Case {
        std::string_view text;
        std::size_t budget;
        std::string_view prefix;
        std::string_view suffix;
    };
    // With a budget of 3, the prefix of "a€b" would end two bytes into the sign, so it backs up to
    // "a"; the suffix would begin inside the sign, so it moves on to "b". A budget of 4 fits the
    // whole sign on either side. The result may thus be shorter than the budget, never longer.
    for (const auto& c : {
             Case{"", 0, "", ""},
             Case{"abc", 3, "abc", "abc"},
             Case{"abc", 2, "ab", "bc"},
             Case{"abc", 0, "", ""},
             // "€" is three bytes: a budget inside it leaves it out whole.
             Case{"a\xE2\x82\xAC"
                  "b",
                  2, "a", "b"},
             Case{"a\xE2\x82\xAC"
                  "b",
                  3, "a", "b"},
             Case{"a\xE2\x82\xAC"
                  "b",
                  4, "a\xE2\x82\xAC",
                  "\xE2\x82\xAC"
                  "b"},
             Case{"\xE2\x82\xAC"
                  "abc",
                  4,
                  "\xE2\x82\xAC"
                  "a",
                  "abc"},
             // Only continuation bytes: nothing is left on either side.
             Case{"\x80\x80\x80", 2, "", ""},
         }) {
        auto shown = ::testing::PrintToString(std::string(c.text)) + " " + std::to_string(c.budget);
        EXPECT_EQ(utf8_prefix(c.text, c.budget), c.prefix) << shown;
        EXPECT_EQ(utf8_suffix(c.text, c.budget), c.suffix) << shown;
    }
    // One, three and four bytes make three characters, and the invalid FF counts as a fourth.
    EXPECT_EQ(utf8_character_count("a\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"), 4u);
}

TEST(Text, DecimalTextIsDigitsOnlyWithin64Bits)
{
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // Leading zeros do not switch to octal: "0042" is 42. The largest 64-bit value is read and the
    // next one is refused rather than wrapped.
    for (const auto& c : {
             Case{"0", 0},
             Case{"0042", 42},
             Case{"18446744073709551615", UINT64_MAX},
             Case{"18446744073709551616", std::nullopt},
             Case{"", std::nullopt},
             Case{"+1", std::nullopt},
             Case{"-1", std::nullopt},
             Case{" 1", std::nullopt},
             Case{"1x", std::nullopt},
         })
        EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

TEST(Text, LinesLoseTheirCarriageReturns)
{
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(lines_of(""), Lines{});
    // A blank line in the middle stays as an empty piece, while a final line feed opens no further
    // line.
    EXPECT_EQ(lines_of("a\r\nb\n\r\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(lines_of("a\n"), Lines{"a"});
    // A carriage return is dropped at the end of a line, even of a last line without a line feed,
    // but kept in the middle.
    EXPECT_EQ(lines_of("a\rb\r"), Lines{"a\rb"});
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds)
{
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // The white space here takes up to three bytes per character, so trimming must go by whole
    // characters. Bytes that form no character stay: in "\xC2 " the space goes and the cut lead
    // byte remains.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n name \n", "name"},
        {"\xE3\x80\x80name\xC2\xA0", "name"},      // ideographic space, no-break space
        {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},  // line separator, thin space
        {"in  side", "in  side"},
        {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // zero-width space is not white space
        {" \xFF ", "\xFF"},
        {"\xC2 ", "\xC2"},  // a cut character is kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(Text, IdentifierCharacters)
{
    // An empty text has no offending character, so a caller that needs an identifier has to check
    // for emptiness separately.
    EXPECT_FALSE(has_non_identifier_char(""));
    EXPECT_FALSE(has_non_identifier_char("UC_abc-123"));
    for (const char* text : {"a.b", "a b", "a/b", "caf\xC3\xA9", "a\n", "a+b"})
        EXPECT_TRUE(has_non_identifier_char(text)) << text;
}

TEST(Text, SplitKeepsEmptyPieces)
{
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split_text("a//b/", '/'), (Pieces{"a", "", "b", ""}));
    // An empty text gives one empty piece here, whereas lines_of gives none.
    EXPECT_EQ(split_text("", '/'), (Pieces{""}));
    EXPECT_TRUE(equal_ignoring_ascii_case("Bearer", "bEARER"));
    EXPECT_FALSE(equal_ignoring_ascii_case("bearer", "bearers"));
    // Case folding covers ASCII letters alone; é and É differ in their bytes and so do not match.
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));
    // Unlike split_text, this drops empty pieces. The em space U+2003 separates too, and the
    // literal is split so that the e of "en" is not read into the hex escape.
    EXPECT_EQ(split_at_white_space(" Bearer\t tok\xE2\x80\x83"
                                   "en "),
              (Pieces{"Bearer", "tok", "en"}));
    EXPECT_TRUE(split_at_white_space(" \n ").empty());
}

TEST(Text, PathPrefixComparesWholeComponents)
{
    EXPECT_TRUE(path_has_prefix("/data/root", "/data/root"));
    EXPECT_TRUE(path_has_prefix("/data/root", "/data/root/a/b"));
    // A plain comparison of characters would accept this sibling folder; the prefix must end where
    // a component ends.
    EXPECT_FALSE(path_has_prefix("/data/root", "/data/root-sibling/a"));
    EXPECT_FALSE(path_has_prefix("/data/root", "/data"));
}

}  // namespace
}  // namespace qm
