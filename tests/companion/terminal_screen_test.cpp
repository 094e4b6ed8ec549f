/*
 * Feeds raw terminal output to the screen renderer and compares the text it returns. A table
 * covers printing, wrapping, cursor movement, erasing, scroll regions, the alternate screen and
 * scrollback, with one small screen per case. A second test gives absurd repeat counts, which must
 * neither stall the renderer nor change its result.
 */
#include "companion/terminal_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qm::companion {
namespace {

// Kept as a separate string because a hex escape swallows following hex digits: "\x1b7" would be
// one oversized character, not ESC and 7.
const std::string ESC = "\x1b";

TEST(TerminalScreen, RendersWhatTheScreenShows)
{
    struct Case {
        std::string output;
        std::string screen;
        std::size_t width = 20;
        std::size_t height = 5;
    };
    std::string scrolled;
    for (int i = 0; i < 400; ++i)
        scrolled += "line " + std::to_string(i) + "\r\n";
    // The blank last line counts towards the 320 and is then trimmed, which leaves 319 lines with
    // text: 81 to 399.
    std::string expected_scrolled;
    // 396 lines scrolled off, the last 320 kept; with the four on the screen
    // and its blank last line the text keeps its last 320 lines.
    for (int i = 81; i < 400; ++i)
        expected_scrolled += (expected_scrolled.empty() ? "" : "\n") + std::string("line ") + std::to_string(i);
    // A line feed moves down without returning, so "abc\ndef" puts def in column 4. Repetition
    // adds to the character already printed: x and a count of 4 give five.
    const Case cases[] = {
        {"abc\r\ndef", "abc\ndef"},
        {"abc\ndef", "abc\n   def"},
        {"10%\r50%\r100%", "100%"},
        {"abcdefghij", "abcdefgh\nij", 8},
        {"old\r\n" + ESC + "[2J" + ESC + "[Hhi", "hi"},
        {"a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n" + ESC + "[2J" + ESC + "[Hhi", "a\nb\nhi"},
        {"before" + ESC + "[?1049h" + ESC + "[Hfull screen", "full screen"},
        {"before" + ESC + "[?1049hfull" + ESC + "[?1049l", "before"},
        {"a\r\n\r\n\r\n\r\n\r\n\r\nb", "a\n\n\nb", 20, 10},
        {"kept" + ESC + "[", "kept"},
        {"x" + ESC + "]0;title\a" + ESC + "(By" + ESC + "[31mz" + ESC + "[0m", "xyz"},
        {"a" + ESC + "]2;t" + ESC + "\\b", "ab"},
        {"ab\bc\x7f"
         "d\x01",
         "acd"},
        {"a\tb", "a       b"},
        {"a\t\t\tb", "a                  b"},
        {"abcdef" + ESC + "[3D" + ESC + "[K", "abc"},
        {"abcdef" + ESC + "[3D" + ESC + "[1K", "    ef"},
        {"abcdef" + ESC + "[1G" + ESC + "[2@", "  abcdef"},
        {"abcdef" + ESC + "[1G" + ESC + "[2P", "cdef"},
        {"abcdef" + ESC + "[2G" + ESC + "[3X", "a   ef"},
        {"x" + ESC + "[4b", "xxxxx"},
        {"1\r\n2\r\n3\r\n4\r\n5" + ESC + "[2;4r" + ESC + "[4;1H\n", "1\n3\n4\n\n5"},
        {"1\r\n2\r\n3" + ESC + "[1;1H" + ESC + "[L0", "0\n1\n2\n3"},
        {"1\r\n2\r\n3" + ESC + "[1;1H" + ESC + "[M", "2\n3"},
        {"1\r\n2\r\n3" + ESC + "[1;1H" + ESC + "M0", "0\n1\n2\n3"},
        {"ab" + ESC + "7" + ESC + "[3;5Hc" + ESC + "8d", "abd\n\n    c"},
        {ESC + "[3;5H" + ESC + "[s" + ESC + "[Hx" + ESC + "[uy", "x\n\n    y"},
        {ESC + "[5d" + ESC + "[3Gz", "  z", 20, 5},
        {scrolled, expected_scrolled, 20, 5},
        {"\xff"
         "ok",
         "\xEF\xBF\xBD"
         "ok"},
        {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xbd\xa0\xe5\xa5\xbd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render_terminal_screen(c.output, c.width, c.height), c.screen) << c.output;
}

// The counts go past 64 bits, so parsing has to survive overflow as well. The two smaller ones end
// at different columns: with the first q and the "!", 12,345 gives 12,347 characters, leaving 6 in
// the last row of 7, while 123,457 gives 123,459 and fills it exactly.
TEST(TerminalScreen, HugeRepeatCountsFinishAtOnce)
{
    auto started = std::chrono::steady_clock::now();
    std::string output = "ab\r\ncd" + ESC + "[99999999999b" + ESC + "[99999999999L" + ESC + "[99999999999M" + ESC +
                         "[99999999999S" + ESC + "[99999999999T" + ESC + "[18446744073709551615b" + ESC +
                         "[99999999999999999999999S" + "end";
    auto screen = render_terminal_screen(output, 240, 100);
    // The limit is generous so that a slow machine passes; work proportional to the counts would
    // far exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_NE(screen.find("end"), std::string::npos);

    // The clamped repetition leaves what the full one would have left.
    for (std::uint64_t n : {12'345ull, 123'457ull})
        EXPECT_EQ(render_terminal_screen("q" + ESC + "[" + std::to_string(n) + "b!", 7, 3),
                  render_terminal_screen("q" + std::string(n, 'q') + "!", 7, 3))
            << n;
}

}  // namespace
}  // namespace qm::companion
