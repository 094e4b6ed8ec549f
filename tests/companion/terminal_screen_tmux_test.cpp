// The screen renderer against tmux: each recorded output is replayed into a
// tmux pane of the same size (no output processing by the pseudo-terminal)
// and `tmux capture-pane` is compared with our screen text.

#include "companion/terminal_screen.h"

#include "support/temp_dir.h"
#include "support/tmux_pane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qm::companion {
namespace {

using namespace std::chrono_literals;
const std::string ESC = "\x1b";

// The same assembly as the renderer's: trailing white space removed, the
// last 320 lines, no blank lines at either end, at most two in a row.
std::string assemble(const std::string& capture)
{
    std::vector<std::string> lines;
    std::istringstream in(capture);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    for (auto& line : lines)
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
    if (lines.size() > SCREEN_SCROLLBACK_LINES)
        lines.erase(lines.begin(), lines.end() - SCREEN_SCROLLBACK_LINES);
    while (!lines.empty() && lines.front().empty())
        lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::string out;
    int blanks = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        blanks = lines[i].empty() ? blanks + 1 : 0;
        if (blanks > 2)
            continue;
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

using qm::testing::TmuxPane;

TEST(TerminalScreenAgainstTmux, RecordedOutputsRenderAsTmuxShowsThem)
{
    std::string long_output;
    for (int i = 0; i < 500; ++i)
        long_output += "build step " + std::to_string(i) + ": " + std::string(i % 70, '#') + "\r\n";
    std::string progress;
    for (int i = 0; i <= 100; i += 5)
        progress += "\rDownloading " + std::to_string(i) + "% " + ESC + "[K";
    struct Case {
        std::string name;
        std::string output;
        std::size_t width = 40;
        std::size_t height = 10;
        // tmux 3.3 keeps the lines that scroll out of a region below the
        // top of the screen in its history; a terminal (and our screen)
        // drops them, so only the screens are compared there.
        bool screen_only = false;
    };
    const std::vector<Case> cases{
        {"plain lines", "first\r\nsecond\r\n\r\n\r\n\r\n\r\nthird\r\n"},
        {"line feed without return", "abc\ndef\r\n"},
        {"wrapping", std::string(95, 'w') + "\r\nafter"},
        {"progress redraws", progress + "\r\ndone"},
        {"colours", ESC + "[1;32mok" + ESC + "[0m " + ESC + "[38;5;196mred" + ESC + "[m\r\n"},
        {"long scrolling output", long_output, 80, 24},
        {"clear screen", "old 1\r\nold 2\r\n" + ESC + "[2J" + ESC + "[Hnew"},
        {"cursor movement", ESC + "[5;10Hmiddle" + ESC + "[2Aup" + ESC + "[3Bdown" + ESC + "[20Dleft" + ESC +
                                "[1;1Htop" + ESC + "[10Gcol" + ESC + "[7dline"},
        {"erasing", "0123456789\r\nabcdefghij\r\nABCDEFGHIJ" + ESC + "[2;5H" + ESC + "[K" + ESC + "[3;3H" + ESC +
                        "[1K" + ESC + "[1;4H" + ESC + "[3X" + ESC + "[2;1H" + ESC + "[2P"},
        {"insert and delete", "abcdef\r\nline 2\r\nline 3\r\nline 4" + ESC + "[1;3H" + ESC + "[2@" + ESC + "[2;1H" +
                                  ESC + "[L" + ESC + "[4;1H" + ESC + "[M"},
        {"scroll region",
         "top\r\n" + ESC + "[2;5r" + ESC + "[5;1H" + "a\r\nb\r\nc\r\nd\r\ne\r\nf" + ESC + "[r" + ESC + "[10;1Hbottom",
         40, 10, true},
        {"reverse index", ESC + "[2;4r" + ESC + "[2;1Hone\r\ntwo\r\nthree" + ESC + "[2;1H" + ESC + "M" + ESC + "[r", 40,
         6},
        {"alternate screen",
         "shell prompt\r\n" + ESC + "[?1049h" + ESC + "[H" + ESC + "[2Jeditor line 1\r\n" + ESC + "[5;3Hstatus"},
        {"back from the alternate screen",
         "shell prompt\r\n" + ESC + "[?1049h" + ESC + "[Hfull screen" + ESC + "[?1049lback"},
        {"saved cursor",
         "ab" + ESC + "7" + ESC + "[4;6Hfar" + ESC + "8cd" + ESC + "[s" + ESC + "[6;1Hx" + ESC + "[ulast"},
        {"tabs", "a\tb\tc\r\n12345678\t9\r\n"},
        {"wide characters", "\xe4\xbd\xa0\xe5\xa5\xbd world\r\n\xf0\x9f\x98\x80 smile\r\n"},
        {"scroll up and down", "1\r\n2\r\n3\r\n4\r\n5" + ESC + "[2S" + ESC + "[1T", 20, 8},
        {"title and charset", ESC + "]0;my title\a" + ESC + "(Bplain" + ESC + ")0\r\n"},
        {"repeat", "=" + ESC + "[9b|\r\n"},
    };
    for (const auto& c : cases) {
        qm::testing::TempDir folder;
        TmuxPane pane(folder.path(), c.output, c.width, c.height);
        ASSERT_TRUE(pane.started()) << c.name;
        ASSERT_TRUE(pane.replayed()) << c.name;
        EXPECT_EQ(render_terminal_screen(c.output, c.width, c.height), assemble(pane.capture(!c.screen_only)))
            << c.name;
    }
}

}  // namespace
}  // namespace qm::companion
