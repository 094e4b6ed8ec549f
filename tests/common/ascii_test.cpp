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

}  // namespace
}  // namespace qm
