/*
 * Checks the decision whether a piece of terminal output leaves the cursor in the first column,
 * and the line break that is added when it does not. The table pairs outputs with the expected
 * answer, taking an empty output as already at a line start.
 */
#include "terminals/line_start.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(LineStart, FollowsTheCursorsColumnThroughTheOutput)
{
    struct Case {
        const char* output;
        bool at_start;
    };
    // A bare \n moves down but keeps the column, so "line\n" is false where "line\r\n" is true.
    const Case cases[] = {
        {"", true},
        {"line\r\n", true},
        {"line\n", false},
        {"\x1b[1m\x1b[7m#\x1b[27m\x1b[1m\x1b[0m    \r \r", true},
        // zsh's prompt, waiting for input.
        {"\r\x1b[0m\x1b[27m\x1b[24m\x1b[Jhost# \x1b[K\x1b[?1h\x1b=\x1b[?2004h", false},
        {"done\r\n\x1b]0;title\x07\x1b]2;other\x1b\\\x1b(B\x1b[m", true},
        {"text\r\x1b[K", true},
        {"text\x1b[1G", true},
        {"\x1b[5G", false},
        {"text\x1b[12;1H", true},
        {"\x1b[12;4H", false},
        {"\x1b[3C", false},
        {"\x1b[2A\x1b[3B\x1b[D", true},
        {"text\r\n\x1b[?1049h", true},
        {"text\r\n\x1b[?1049l", false},
        {"\x1b"
         "8",
         false},
        {"text\x1b"
         "E",
         true},
        {"tab\r\t", false},
        {"ab\r\x08", true},
        {"\xc3\xa9t\xc3\xa9", false},
        // Cut off within a sequence or a string: where it ends is not known.
        {"\r\n\x1b[3", false},
        {"\r\n\x1b]0;tit", false},
        {"\r\n\x1b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ends_at_line_start(c.output), c.at_start) << ::testing::PrintToString(std::string(c.output));
}

TEST(LineStart, EndsAScreenLeftMidLineWithALineBreak)
{
    EXPECT_EQ(on_fresh_line("host% "), "host% \r\n");
    // Output already at a line start, the empty one included, comes back unchanged, so no blank
    // line appears.
    EXPECT_EQ(on_fresh_line("out\r\n"), "out\r\n");
    EXPECT_EQ(on_fresh_line(""), "");
}

}  // namespace
}  // namespace qm
