/*
 * Checks that letter case is folded for A to Z alone and that other bytes, UTF-8 sequences
 * included, pass through unchanged. The comparison and prefix tests rest on the same rule.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Ascii, CaseOfAsciiLettersOnly)
{
    EXPECT_EQ(ascii_lower("MiXeD-9 \xC3\x89"), "mixed-9 \xC3\x89");
    EXPECT_TRUE(equal_ignoring_ascii_case("In Progress", "in progress"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(equal_ignoring_ascii_case("ab", "abc"));
}

TEST(Ascii, EveryByteButAToZIsLeftAsItIs)
{
    std::string all;
    // Counts in int: a char counter could not reach 256, so the loop would not end.
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    auto lowered = ascii_lower(all);
    ASSERT_EQ(lowered.size(), 256u);
    for (int byte = 0; byte < 256; ++byte) {
        char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte);
        EXPECT_EQ(lowered[byte], expected) << byte;
        EXPECT_EQ(ascii_lower(static_cast<char>(byte)), expected) << byte;
    }
}

TEST(Ascii, PrefixIgnoringCase)
{
    struct Case {
        std::string_view text;
        std::string_view prefix;
        bool starts;
    };
    // A text shorter than the prefix must answer false without reading past its end, and an empty
    // prefix fits any text.
    for (const auto& c : {Case{"FILE:///x", "file://", true}, Case{"file://", "file://", true},
                          Case{"fil", "file://", false}, Case{"Https:///", "https:///", true},
                          Case{"\xC3\x89t\xC3\xA9", "\xC3\xA9", false}, Case{"anything", "", true}})
        EXPECT_EQ(starts_with_ignoring_ascii_case(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

}  // namespace
}  // namespace qm
