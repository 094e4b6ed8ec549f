/*
 * Checks how typed text becomes a terminal title, from a finished line up to raw key input. Tables
 * pair each input with the title expected, or with nullopt where none may come out. The
 * derive_prompt_title tests start from a whole line; the PromptLineTracker tests feed raw writes,
 * with a fresh tracker per case because it carries its line and its unknown mark from one write to
 * the next. The last test covers which bytes count as visible.
 */
#include "terminals/prompt_title.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::optional<std::string> title_of(std::string_view line)
{
    std::u32string wide;
    // Each byte becomes one code point, which is right for ASCII alone: "\xC3\xA9" would arrive as
    // two letters. The accented test therefore builds its u32string itself.
    for (char c : line)
        wide += static_cast<unsigned char>(c);
    return derive_prompt_title(wide);
}

TEST(DerivePromptTitle, Cases)
{
    struct Case {
        std::string line;
        std::optional<std::string> title;
    };
    // Leading courtesies come off one after another, so "Can you please Add Tests" loses both "Can
    // you" and "please", while the rest keeps its capitals.
    const Case cases[] = {
        {"fix the login form", "fix the login form"},
        {"  fix   the\tlogin form ", "fix the login form"},
        {"/help", std::nullopt},
        {"ok", std::nullopt},
        {"Yes", std::nullopt},
        {"yes, proceed", std::nullopt},
        {"12 34 !!", std::nullopt},
        {"Please refactor the parser", "refactor the parser"},
        {"Can you please Add Tests", "Add Tests"},
        {"could you check this", "check this"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(title_of(c.line), c.title) << c.line;
}

TEST(DerivePromptTitle, LongLinesAreCutAtASpace)
{
    std::string line;
    for (int i = 0; i < 70; ++i)
        line += "word" + std::to_string(i) + " ";
    auto title = title_of(line);
    ASSERT_TRUE(title);
    EXPECT_TRUE(title->ends_with("\u2026"));
    // The ellipsis is three bytes in UTF-8, hence the 3. The body here is "word0" to "word9", 59
    // characters; adding " word10" would make 66 and pass the limit of 64.
    auto body = title->substr(0, title->size() - 3);
    EXPECT_LE(body.size(), 64u);
    EXPECT_NE(body.back(), ' ');
    EXPECT_EQ(line.substr(0, body.size() + 1), body + " ") << "cut at a word end";

    // One long word: no space past the middle, so the cut is at 64 characters.
    auto word = title_of(std::string(80, 'x'));
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, std::string(64, 'x') + "\u2026");

    // Multi-byte letters: the 100-byte limit comes before 64 characters.
    std::u32string accented(80, U'\u00E9');
    auto wide = derive_prompt_title(accented);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), 100u + 3u);
}

TEST(PromptLineTracker, KeysEditTheLine)
{
    struct Case {
        std::vector<std::string> writes;
        std::optional<std::string> title;
    };
    // Two \x1b[D keys move left twice, so "X" lands between "a" and "bc". A key whose effect on
    // the line can't be known, such as Tab or Up, spoils the title until \x15 clears the line;
    // terminal reports such as \x1b[1;1R leave it alone.
    const Case cases[] = {
        {{"fix the login form\r"}, "fix the login form"},
        {{"abc", "\x1b[D\x1b[D", "X\r"}, "aXbc"},
        {{"abc", "\x1bOD", "\x1b", "[D", "X\r"}, "aXbc"},  // a key split across writes
        {{"hello wrld", "\x1b[D\x1b[D\x1b[D", "o", "\x05!!!\r"}, "hello world!!!"},
        {{"abc\t\r"}, std::nullopt},
        {{"abc\x1b[A\r"}, std::nullopt},
        {{"abc\x1b"
          "b\r"},
         std::nullopt},
        {{"abc\t", "\x15", "start over\r"}, "start over"},
        {{"one two three", "\x17", "\r"}, "one two"},
        {{"abcdef", "\x01\x1b[C\x1b[C\x0b\r"}, std::nullopt},  // "ab": two letters
        {{"fix bug\x1b[1;1R\x1b[<0;3;4M\x1b[I\r"}, "fix bug"},
        {{"\x1b[200~first line\nsecond\tline\x1b[201~\r"}, "first line second line"},
        {{"\x1b[200~paste\x1b[A\x1b[201~\r"}, std::nullopt},
        {{"\x1b]0;ignored title\x07real words\r"}, "real words"},
        {{"typo\x7f\x7f\x7f\x7fwrite docs\r"}, "write docs"},
        {{"x\x1b[3~", "\x01\x1b[3~write docs\r"}, "write docs"},
    };
    for (const auto& c : cases) {
        PromptLineTracker tracker;
        std::optional<std::string> title;
        for (const auto& write : c.writes)
            if (auto got = tracker.feed(write))
                title = got;
        EXPECT_EQ(title, c.title) << c.writes.front();
    }
}

TEST(PromptLineTracker, StopsAtTheTitleAndLongLinesBecomeUnknown)
{
    PromptLineTracker tracker;
    EXPECT_EQ(tracker.feed("first task\rsecond task\r"), "first task");

    PromptLineTracker full;
    EXPECT_FALSE(full.feed(std::string(PromptLineTracker::MAX_LINE + 1, 'a') + "\r"));
    EXPECT_EQ(full.feed("next line\r"), "next line") << "submission clears the unknown mark";
}

TEST(VisibleText, ControlsWhiteSpaceAndCsiAreNotVisible)
{
    EXPECT_FALSE(has_visible_text("\r\n\t \x1b[1;1R\x03"));
    // A sequence cut off before its final byte hides its digits too.
    EXPECT_FALSE(has_visible_text("\x1b[12"));
    EXPECT_TRUE(has_visible_text(" \x1b[A x"));
    EXPECT_TRUE(has_visible_text("\xC3\xA9"));
}

}  // namespace
}  // namespace qm
