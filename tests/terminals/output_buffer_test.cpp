/*
 * Exercises the steps that turn raw terminal reads into kept text and status: decoding UTF-8
 * across reads, holding a bounded tail with running offsets, and picking session ids, names,
 * waiting prompts and update notices out of that text. The decoder and the title tracker carry
 * state from one chunk to the next, so their tests feed chunks in order to a single object. The
 * buffer tests rest on one relation: base offset plus size equals the end offset.
 */
#include "terminals/output_buffer.h"
#include "terminals/unicode_text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const std::string UUID = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";

// Feeds the chunks to one decoder, so the bytes of a split character held after one read are
// completed by the next. The flush at the end turns a tail that never completed into a replacement
// character; with flush false that tail stays out of the result.
std::string decode_all(const std::vector<std::string>& chunks, bool flush = true)
{
    Utf8ChunkDecoder decoder;
    std::string out;
    for (const auto& chunk : chunks)
        decoder.decode(chunk, out);
    if (flush)
        decoder.flush(out);
    return out;
}

TEST(Utf8ChunkDecoder, KeepsCharactersWholeAcrossReads)
{
    struct Case {
        std::vector<std::string> chunks;
        std::string expected;
    };
    // Each bad byte gives its own U+FFFD, and a byte that cannot continue a sequence is read
    // afresh: in E2 28 A1 the 28 survives as "(".
    const Case cases[] = {
        {{"a\xE2\x82", "\xAC"
                       "b"},
         "a\xE2\x82\xAC"
         "b"},                                                       // € split after two bytes
        {{"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},          // emoji over three reads
        {{"x\xFFy"}, "x\xEF\xBF\xBDy"},                              // stray byte
        {{"ok\xE2\x82"}, "ok\xEF\xBF\xBD"},                          // cut at the very end
        {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three bad bytes
        {{"\xE2\x28\xA1"}, "\xEF\xBF\xBD(\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_all(c.chunks), c.expected);
    EXPECT_EQ(decode_all({"a\xE2\x82"}, false), "a") << "an incomplete tail waits for the next read";
}

TEST(OutputBuffer, KeepsTheLastRetainedBytesAndMovesTheBase)
{
    OutputBuffer buffer(1000, "");
    buffer.append(std::string(100'000, 'a'));
    EXPECT_EQ(buffer.size(), RETAINED_OUTPUT_BYTES);
    // Of 100,000 bytes the last 80,000 stay, so the base moves from 1,000 to 21,000 while the end
    // counts everything appended.
    EXPECT_EQ(buffer.base_offset(), 1000u + 20'000u);
    EXPECT_EQ(buffer.end_offset(), 1000u + 100'000u);
    // 50 times 8,192 is 409,600 bytes, several times what is retained, so none of the first 'a'
    // bytes may be left.
    for (int i = 0; i < 50; ++i)
        buffer.append(std::string(8192, 'b'));
    EXPECT_EQ(buffer.size(), RETAINED_OUTPUT_BYTES);
    EXPECT_EQ(buffer.end_offset(), 1000u + 100'000u + 50u * 8192u);
    EXPECT_EQ(buffer.text().find('a'), std::string_view::npos);
}

TEST(OutputBuffer, KeepsMoreOnlyWhileAskedAndNeverPastTheReadBound)
{
    OutputBuffer buffer(0, "");
    struct Case {
        std::size_t retained;
        std::size_t size;
    };
    // The amount asked for holds for that append only: the last row asks for 0 and the buffer
    // shrinks back to its default. A request above the read bound is cut to the bound.
    const Case cases[] = {
        {500'000, 500'000},
        {MAX_OUTPUT_READ_BYTES * 2, MAX_OUTPUT_READ_BYTES},
        {0, RETAINED_OUTPUT_BYTES},
    };
    std::uint64_t appended = 0;
    for (const auto& c : cases) {
        buffer.append(std::string(3 * 1024 * 1024, 'x'), c.retained);
        appended += 3 * 1024 * 1024;
        EXPECT_EQ(buffer.size(), c.size) << c.retained;
        EXPECT_EQ(buffer.end_offset(), appended);
    }
}

TEST(OutputBuffer, CutNeverSplitsACharacter)
{
    // 3-byte characters: 80,001 bytes would cut one byte into a character.
    std::string euros;
    // The loop stops at exactly 80,001 bytes, 26,667 characters. Keeping 80,000 would start at the
    // second byte of the first character, so that whole character has to go and 79,998 bytes are
    // left.
    while (euros.size() < 80'001)
        euros += "\xE2\x82\xAC";
    OutputBuffer buffer(0, "");
    buffer.append(euros);
    EXPECT_LT(buffer.size(), RETAINED_OUTPUT_BYTES);
    EXPECT_EQ(buffer.text().substr(0, 3), "\xE2\x82\xAC");
    EXPECT_EQ(buffer.base_offset() + buffer.size(), euros.size());

    OutputBuffer initial(0, std::string(100'000, 'i'));
    EXPECT_EQ(initial.size(), RETAINED_OUTPUT_BYTES) << "initial output is cut the same way";
}

TEST(TitleTracker, CodexTitleGivesSessionAndName)
{
    struct Case {
        std::string text;
        bool name_locked;
        std::optional<std::string> name;
        SessionIdUpdate::Kind update;
        std::string id;
    };
    const std::string abbreviated = UUID.substr(0, 30) + "...";
    // A locked name suppresses only the name; the session id is still reported. An abbreviated id
    // is reported without its dots, and an overlong title gives neither name nor id.
    const Case cases[] = {
        {"\x1b]0;codex | " + UUID + " | Fix the login form\x07", false, "Fix the login form",
         SessionIdUpdate::Kind::set, UUID},
        {"\x1b]2;codex | " + UUID + " | Fix the login form\x1b\\", true, std::nullopt, SessionIdUpdate::Kind::set,
         UUID},
        {"\x1b]0;codex | " + UUID + "\x07", false, std::nullopt, SessionIdUpdate::Kind::set, UUID},
        {"\x1b]0;codex | " + abbreviated + "\x07", false, std::nullopt, SessionIdUpdate::Kind::set, UUID.substr(0, 30)},
        {"\x1b]0;codex | Refactor\xE2\x80\x8B parser\x07", false, "Refactor parser", SessionIdUpdate::Kind::none, ""},
        {"\x1b]133;quillmarrow-codex-exit\x07", false, std::nullopt, SessionIdUpdate::Kind::clear, ""},
        {"\x1b]0;codex | " + std::string(3000, 'x') + "\x07", false, std::nullopt, SessionIdUpdate::Kind::none, ""},
        {"\x1b]0;vim\x07", false, std::nullopt, SessionIdUpdate::Kind::none, ""},
    };
    for (const auto& c : cases) {
        // A fresh tracker for each row keeps an unfinished string or an untaken session update
        // from reaching the next one. The update is gathered by feed, so it is taken afterwards.
        TitleTracker tracker;
        EXPECT_EQ(tracker.feed(c.text, c.name_locked), c.name) << c.text.substr(0, 60);
        auto update = tracker.take_session_update();
        EXPECT_EQ(update.kind, c.update) << c.text.substr(0, 60);
        EXPECT_EQ(update.id, c.id);
    }
}

TEST(TitleTracker, FollowsAStringSplitAcrossChunks)
{
    // The first split falls between ESC and "]", so even the introducer has to be remembered. No
    // name comes out until BEL ends the string.
    TitleTracker tracker;
    EXPECT_FALSE(tracker.feed("before \x1b", false));
    EXPECT_FALSE(tracker.feed("]0;codex | Write", false));
    EXPECT_EQ(tracker.feed(" tests\x07 after", false), "Write tests");
}

TEST(SessionId, RecognisesFullAndAbbreviatedIds)
{
    EXPECT_EQ(recognize_session_id(UUID), UUID);
    // 24 characters reach just past the fourth hyphen, the shortest abbreviation accepted here;
    // one character less is refused.
    EXPECT_EQ(recognize_session_id(UUID.substr(0, 24) + "..."), UUID.substr(0, 24));
    EXPECT_FALSE(recognize_session_id(UUID.substr(0, 23) + "..."));
    EXPECT_FALSE(recognize_session_id("not-an-id..."));
    EXPECT_FALSE(recognize_session_id("Fix the login form"));
}

TEST(PromptScan, FindsWaitingPhrasesInAnyCase)
{
    EXPECT_EQ(scan_prompt("Run it?\r\nAllow this command? [y/N]"), TerminalStatus::waiting_input);
    EXPECT_EQ(scan_prompt("Press ENTER to continue"), TerminalStatus::waiting_input);
    EXPECT_EQ(scan_prompt("compiling...\r\n"), TerminalStatus::running);
    // The 4,000 dots fill the whole scanned tail and push the phrase out of it.
    EXPECT_EQ(scan_prompt("allow this command" + std::string(4000, '.')), TerminalStatus::running)
        << "only the last 4,000 bytes count";
}

TEST(CodexUpdate, PhrasesOrSourcesWithTheMarker)
{
    EXPECT_TRUE(codex_update_announced("\x1b[1mAllow this command?\x1b[0m"));
    EXPECT_TRUE(codex_update_announced("A NEW VERSION of \xE2\x9C\xA8 Codex"))
        << "a non-ASCII run is one space, runs of spaces collapse";
    // The upgrade command alone is not an announcement; it counts once "Update available!" stands
    // in the text too.
    EXPECT_FALSE(codex_update_announced("run brew upgrade codex"));
    EXPECT_TRUE(codex_update_announced("Update available!\r\nrun brew upgrade codex"));
    EXPECT_FALSE(codex_update_announced("\x1b]0;new version of codex")) << "an unterminated escape ends the text";
}

TEST(UnicodeText, TrimAndTail)
{
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 hi\t\xC2\xA0"), "hi");
    // A character cut off at the end whose bits happen to spell a space is
    // kept, not read past the end of the text.
    EXPECT_EQ(trim_white_space("\xE0\xA0"), "\xE0\xA0");
    EXPECT_EQ(trim_white_space(" a\xE0\xA0"), "a\xE0\xA0");
    // Two bytes from the end falls inside the three-byte euro sign, so the tail moves forward to
    // the next boundary, which is the end.
    EXPECT_EQ(tail_on_boundary("a\xE2\x82\xAC", 2), "");
    EXPECT_EQ(tail_on_boundary("a\xE2\x82\xAC", 3), "\xE2\x82\xAC");
    EXPECT_TRUE(is_alphabetic(U'\u00E9'));
    EXPECT_FALSE(is_alphabetic(U'7'));
}

}  // namespace
}  // namespace qm
