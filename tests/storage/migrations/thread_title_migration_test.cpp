/*
 * Checks that threads started from an editor action lose their automatic title, the opening
 * sentence of the action's prompt, and get one naming the file or the request. Each case seeds a
 * thread with its first user message, runs retitle_editor_context_threads once over the whole
 * store and compares the titles. The last test covers shape_title_text, the text clean-up,
 * directly and needs no store.
 */
#include "storage/migrations/thread_title_migration.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Each prompt sentence has to match the start of the stored message, and its shortened form the
// stored title, before a thread counts as automatically titled.
constexpr const char* REVIEW = "Review the selected code for correctness, regressions, security, and missing tests.";
constexpr const char* PLAN = "Create a concise implementation plan for improving or changing the selected code.";
constexpr const char* AGENT = "Work on the selected code as the starting point for this task.";
constexpr const char* ASK = "Explain the selected code and answer the user's question about it.";

std::string automatic_title(const std::string& sentence)
{
    return sentence.size() > 80 ? sentence.substr(0, 80) + "\u2026" : sentence;
}

// The path goes into the JSON as it is, so a caller must escape backslashes itself: a\\b\\c.ts in
// the text is read as a\b\c.ts.
std::string payload(const std::string& action, const std::string& path)
{
    return R"({"editorContext":{"action":")" + action + R"(","relativePath":")" + path + R"("}})";
}

class ThreadTitles : public testing::StoreTest {
protected:
    void add_thread(const std::string& id, const std::string& title, const std::string& message,
                    const std::string& payload_json, int custom = 0)
    {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        auto thread = (*guard)->prepare(
            "INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status, "
            "worktree_path, branch_name, base_commit, created_at, updated_at, title_is_custom) "
            "VALUES (?, 'w', 'tab', 'codex', ?, 'standard', 'idle', '', '', '', 'x', 'x', ?)");
        ASSERT_TRUE(thread);
        thread->bind(1, id).bind(2, title).bind(3, custom);
        ASSERT_TRUE(thread->run());
        // The message gets sequence 5, not 1, so the first user message is the one with the lowest
        // number, wherever the numbering begins.
        auto event = (*guard)->prepare("INSERT INTO workspace_thread_events (id, thread_id, sequence, occurred_at, "
                                       "kind, text, payload_json) VALUES (?, ?, 5, 'x', 'user-message', ?, ?)");
        ASSERT_TRUE(event);
        event->bind(1, id + "-e").bind(2, id).bind(3, message).bind(4, payload_json);
        ASSERT_TRUE(event->run());
    }

    std::optional<std::string> title(const std::string& id)
    {
        return testing::query_value(*database_, "SELECT title FROM workspace_threads WHERE id = '" + id + "'");
    }
};

TEST_F(ThreadTitles, EditorActionThreadsGetTitlesNamingTheirFile)
{
    struct Case {
        std::string title;
        std::string message;
        std::string payload;
        int custom;
        std::string expected;
    };
    const std::string long_name = std::string(54, 'x') + "\u00e9.rs";  // the é would cross 55 bytes
    // A title changes only if it is automatic, not marked custom, and the payload names a known
    // action and a path; "Review" with a capital is not known. For the agent action, the first
    // line of the request is joined to the file name, or "Update" is used when there is no
    // request. A request made from a comment takes the text after "Body:", with its HTML entities
    // decoded. In the long-name case the two-byte é would fill bytes 55 and 56, so it is dropped
    // whole along with what follows.
    const Case cases[] = {
        {automatic_title(REVIEW), REVIEW, payload("review", "src/lib/main.rs"), 0, "Review main.rs"},
        {automatic_title(PLAN), PLAN, payload("plan", R"(a\\b\\c.ts)"), 0, "Plan changes to c.ts"},
        {automatic_title(ASK), std::string(ASK) + "\n\nWhy?", payload("ask", "x/y.py"), 0, "Explain y.py"},
        {automatic_title(REVIEW), REVIEW, payload("review", "main.rs"), 1, automatic_title(REVIEW)},
        {"Some other title", REVIEW, payload("review", "main.rs"), 0, "Some other title"},
        {automatic_title(REVIEW), REVIEW, payload("Review", "main.rs"), 0, automatic_title(REVIEW)},
        {automatic_title(AGENT), std::string(AGENT) + "\n\nRename the parser and add tests\nmore",
         payload("agent", "src/parser.rs"), 0, "Rename the parser and add tests \u00b7 parser.rs"},
        {automatic_title(AGENT), AGENT, payload("agent", "src/parser.rs"), 0, "Update parser.rs"},
        {automatic_title(AGENT),
         std::string(AGENT) +
             "\nUse the existing editor Agent action to address this comment.\nFile: a.rs\n  Body: use &lt;T&gt; here",
         payload("agent", "a.rs"), 0, "use <T> here \u00b7 a.rs"},
        {automatic_title(REVIEW), REVIEW, payload("review", "dir/" + long_name), 0, "Review " + std::string(54, 'x')},
        {automatic_title(REVIEW), REVIEW, R"({"editorContext":{"action":"review"}})", 0, automatic_title(REVIEW)},
        {automatic_title(REVIEW), REVIEW, R"({"other":1})", 0, automatic_title(REVIEW)},
        {automatic_title(REVIEW), REVIEW, "not json at all", 0, automatic_title(REVIEW)},
    };
    int n = 0;
    for (const auto& c : cases)
        add_thread("t" + std::to_string(n++), c.title, c.message, c.payload, c.custom);

    auto retitled = retitle_editor_context_threads(*database_);
    ASSERT_TRUE(retitled) << retitled.error().debug_string();
    // The counter starts again so that each case finds the thread it was added under.
    n = 0;
    for (const auto& c : cases) {
        auto id = "t" + std::to_string(n++);
        EXPECT_EQ(title(id), c.expected) << id;
    }
}

TEST_F(ThreadTitles, OnlyTheFirstUserMessageCounts)
{
    // The first message carries no editor context, while the later one at sequence 9 does. Had the
    // later one counted, the title would become "Review main.rs".
    add_thread("t", automatic_title(REVIEW), REVIEW, R"({})");
    testing::exec(*database_, "INSERT INTO workspace_thread_events (id, thread_id, sequence, occurred_at, kind, text, "
                              "payload_json) VALUES ('later', 't', 9, 'x', 'user-message', 'x', '" +
                                  payload("review", "main.rs") + "')");
    ASSERT_TRUE(retitle_editor_context_threads(*database_));
    EXPECT_EQ(title("t"), automatic_title(REVIEW));
}

TEST(ShapeTitleText, CollapsesSpaceDropsControlsAndCutsWholeCharacters)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts bytes: three é take 6, so a limit of 5 keeps two of them, 4 bytes, and
    // never half a character. A control character vanishes without leaving a space, and the
    // ideographic space U+3000 counts as white space. The z after \x01 also ends the escape, which
    // would swallow a following b as a hex digit.
    const Case cases[] = {
        {"  a \t b\n\nc  ", 58, "a b c"}, {"a\x01z b", 58, "az b"}, {"\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9"},
        {"abc\u3000def", 58, "abc def"},  {"abcdef", 3, "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape_title_text(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace qm
