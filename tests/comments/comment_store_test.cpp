/*
 * Runs the comment store and its commands against a real database and a real project folder, both
 * made afresh for each test. A thread is created on a file whose content hash must match the
 * anchor's revision. After that, updated_at is the token for change: a caller sends the value it
 * last saw, a successful change returns a new one, and an old one is a conflict. The tests follow
 * that chain through replies, status, anchor and deletion, then cover refusals, listing order, the
 * message limit, symbolic links and the JSON forms.
 */
#include "comments/comment_commands.h"
#include "comments/comment_store.h"

#include "app_state/application_state.h"
#include "common/time.h"
#include "storage/database.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "threads/thread_errors.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <thread>

#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;

// Gives each test an open application state and one visible workspace whose src/lib.rs holds a
// known line. The helpers build on that line: anchor_on hashes the content it is given, and create
// uses the very text that SetUp wrote, so it stops working once a test rewrites the file.
class CommentStore : public ::testing::Test {
protected:
    // Must stay the first member: root is computed from it, and since members are destroyed in
    // reverse order it also outlives the state whose data lies inside it.
    TempDir temp;
    fs::path root = fs::canonical(temp.path()) / "project";
    // Optional because a state exists only after opening has succeeded in SetUp.
    std::optional<ApplicationState> state;
    std::string workspace_id = "workspace-one";

    void SetUp() override
    {
        fs::create_directories(root / "src");
        write_file(root / "src" / "lib.rs", "fn main() {}\n");
        auto opened = open_application_state(temp.path() / "data");
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state.emplace(std::move(*opened));
        add_workspace(workspace_id, root, true);
    }

    // Stores a workspace row. For a hidden one the flag is also cleared with direct SQL, so the
    // stored row says 0 whatever the upsert wrote. An ASSERT that fails here leaves this helper
    // but not the test that called it.
    void add_workspace(const std::string& id, const fs::path& path, bool visible)
    {
        StoredWorkspaceRow row;
        row.id = id;
        row.path = path.string();
        row.name = id;
        row.tabs = boost::json::array{};
        row.active_tab_id = "";
        row.is_visible = visible;
        row.last_opened_at = "2025-01-01T00:00:00Z";
        ASSERT_TRUE(upsert_workspace_row(state->database(), row));
        if (!visible) {
            // The guard is declared before the statement, so the statement is gone before the lock
            // is released.
            auto guard = lock_storage(state->database());
            auto hide = (*guard)->prepare("UPDATE workspaces SET is_visible = 0 WHERE id = ?");
            hide->bind(1, id);
            ASSERT_TRUE(hide->run());
        }
    }

    CommentAnchor anchor_on(const std::string& content, const std::string& path = "src/lib.rs")
    {
        CommentAnchor anchor;
        anchor.after_fingerprint = "after";
        anchor.base_revision = sha256_hex(content);
        anchor.before_fingerprint = "before";
        anchor.end_column = 3;
        anchor.end_line = 1;
        anchor.relative_path = path;
        anchor.selected_fingerprint = "selected";
        anchor.selected_signature = "fn main";
        anchor.selected_line_count = 1;
        anchor.start_column = 1;
        anchor.start_line = 1;
        return anchor;
    }

    // Sends the path with a backslash while the anchor has a slash, so success also shows that the
    // two are compared after normalising. Each successful call adds another thread on the same
    // file.
    Result<WorkspaceFileCommentThread, CommandError> create(const std::string& body = "Why main?")
    {
        return create_file_comment_thread(*state, {workspace_id, "src\\lib.rs", anchor_on("fn main() {}\n"), body});
    }
};

TEST_F(CommentStore, ThreadLifeFromCreateToDelete)
{
    auto created = create("first\r\nline");
    ASSERT_TRUE(created) << created.error().code;
    EXPECT_EQ(created->relative_path, "src/lib.rs");
    EXPECT_EQ(created->status, "open");
    EXPECT_EQ(created->anchor_state, "active");
    EXPECT_EQ(created->confidence, "exact");
    EXPECT_EQ(created->created_at, created->updated_at);
    ASSERT_EQ(created->messages.size(), 1u);
    EXPECT_EQ(created->messages[0].body, "first\nline");
    EXPECT_EQ(created->messages[0].author, "user");
    EXPECT_EQ(created->messages[0].sequence, 0);

    // The token comes from the create answer. Each later step takes it from the step before, so
    // these calls cannot be reordered.
    auto replied = reply_to_file_comment_thread(*state, {workspace_id, created->id, "a reply", created->updated_at});
    ASSERT_TRUE(replied);
    ASSERT_EQ(replied->messages.size(), 2u);
    EXPECT_EQ(replied->messages[1].sequence, 1);
    EXPECT_EQ(replied->messages[1].created_at, replied->updated_at);
    // Times are compared as text, which works because they share one fixed-width UTC form. The new
    // one must be greater even when both calls fall within one millisecond.
    EXPECT_GT(replied->updated_at, created->updated_at);

    // The old token is spent: the same change again is a conflict.
    auto stale = reply_to_file_comment_thread(*state, {workspace_id, created->id, "again", created->updated_at});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), COMMENT_CONFLICT);

    auto resolved = set_file_comment_thread_status(*state,
                                                   {workspace_id, created->id, "resolved", replied->updated_at});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->status, "resolved");
    // Sent with the current token, so the unknown status is the reason for the refusal, not a
    // conflict.
    auto bad_status = set_file_comment_thread_status(*state,
                                                     {workspace_id, created->id, "closed", resolved->updated_at});
    EXPECT_EQ(bad_status.error(), THREAD_INVALID_ARGUMENT);

    // The file is rewritten first, so that the moved anchor's revision is the hash of what is now
    // on disk.
    write_file(root / "src" / "lib.rs", "fn main() { run(); }\n");
    auto moved_anchor = anchor_on("fn main() { run(); }\n");
    moved_anchor.end_column = 12;
    auto anchored = update_file_comment_thread_anchor(*state, {workspace_id, created->id, moved_anchor, "stale",
                                                               "medium", resolved->updated_at});
    ASSERT_TRUE(anchored);
    EXPECT_EQ(anchored->anchor, moved_anchor);
    EXPECT_EQ(anchored->anchor_state, "stale");
    EXPECT_EQ(anchored->confidence, "medium");
    // Moving the anchor leaves the status and the messages as they were.
    EXPECT_EQ(anchored->status, "resolved");
    EXPECT_EQ(anchored->messages.size(), 2u);

    auto listed = list_file_comment_threads(*state, {workspace_id, "src/lib.rs", std::nullopt});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Comparing the JSON text covers the whole thread, messages included, in one step.
    EXPECT_EQ(write_comment_thread_json((*listed)[0]), write_comment_thread_json(*anchored));

    // The anchor update replaced this token, so the delete is refused and the thread stays. The
    // next call, with the current token, removes it, and a third finds nothing.
    auto conflict = delete_file_comment_thread(*state, {workspace_id, created->id, resolved->updated_at});
    EXPECT_EQ(conflict.error(), COMMENT_CONFLICT);
    EXPECT_TRUE(delete_file_comment_thread(*state, {workspace_id, created->id, anchored->updated_at}).value());
    auto again = delete_file_comment_thread(*state, {workspace_id, created->id, anchored->updated_at});
    EXPECT_EQ(again.error(), THREAD_NOT_FOUND);

    auto guard = lock_storage(state->database());
    // Deleting the thread must take its messages along; rows left behind would not show through
    // the store's own calls.
    auto count = (*guard)->prepare("SELECT COUNT(*) FROM workspace_file_comment_messages");
    ASSERT_TRUE(count->step().value());
    EXPECT_EQ(count->int64(0).value(), 0);
}

// Each case pairs a call with the exact error it must give. Apart from the fault under test the
// arguments are kept good where the order of checks matters, so that another refusal does not come
// first.
TEST_F(CommentStore, RefusalsTellWhatWentWrong)
{
    auto thread = create();
    ASSERT_TRUE(thread);
    // Shares its root with the visible workspace, so the file can be found there and visibility
    // alone explains the refusal.
    add_workspace("hidden", root, false);
    fs::create_directories(temp.path() / "other");
    add_workspace("other", fs::canonical(temp.path()) / "other", true);

    struct Case {
        const char* name;
        // Holds the finished answer: the calls run while the array is built, before the loop looks
        // at one. They share one thread and one token, which works because a refused call changes
        // neither.
        Result<WorkspaceFileCommentThread, CommandError> outcome;
        CommandError expected;
    };
    auto anchor = anchor_on("fn main() {}\n");
    auto elsewhere = anchor;
    elsewhere.relative_path = "src/other.rs";
    // The path is right, but the hash is of text the file does not hold.
    auto outdated = anchor_on("old text\n");
    // Some cases also fix the order of checks. The unknown thread is sent the token "t", which is
    // no date, and still answers not found; "soon" on a thread that exists is an invalid argument.
    Case cases[] = {
        {"no such workspace", create_file_comment_thread(*state, {"nobody", "src/lib.rs", anchor, "x"}),
         THREAD_INVALID_STATE},
        {"hidden workspace", create_file_comment_thread(*state, {"hidden", "src/lib.rs", anchor, "x"}),
         THREAD_INVALID_STATE},
        {"anchor on another file", create_file_comment_thread(*state, {workspace_id, "src/lib.rs", elsewhere, "x"}),
         THREAD_INVALID_ARGUMENT},
        {"anchor on older content", create_file_comment_thread(*state, {workspace_id, "src/lib.rs", outdated, "x"}),
         EDITOR_CONTEXT_STALE},
        {"missing file",
         create_file_comment_thread(*state, {workspace_id, "src/gone.rs", anchor_on("", "src/gone.rs"), "x"}),
         THREAD_FILE_FAILED},
        {"blank body", create_file_comment_thread(*state, {workspace_id, "src/lib.rs", anchor, " \n "}),
         THREAD_INVALID_ARGUMENT},
        {"thread id not a uuid", reply_to_file_comment_thread(*state, {workspace_id, "t-1", "x", thread->updated_at}),
         THREAD_INVALID_ARGUMENT},
        {"unknown thread",
         reply_to_file_comment_thread(*state, {workspace_id, "7f3a0c2e-8d4b-4f6a-9b1c-2d3e4f5a6b7c", "x", "t"}),
         THREAD_NOT_FOUND},
        {"thread id in capitals finds nothing",
         set_file_comment_thread_status(*state, {workspace_id,
                                                 [&] {
                                                     // Capitals pass the check of the id's form, so the
                                                     // answer is not found and not invalid argument: the
                                                     // lookup compares the id as it is stored, in small
                                                     // letters.
                                                     std::string upper = thread->id;
                                                     for (auto& c : upper)
                                                         c = static_cast<char>(std::toupper(c));
                                                     return upper;
                                                 }(),
                                                 "open", thread->updated_at}),
         THREAD_NOT_FOUND},
        {"thread of another workspace",
         reply_to_file_comment_thread(*state, {"other", thread->id, "x", thread->updated_at}), THREAD_INVALID_STATE},
        {"token that is no date", reply_to_file_comment_thread(*state, {workspace_id, thread->id, "x", "soon"}),
         THREAD_INVALID_ARGUMENT},
        {"empty token", set_file_comment_thread_status(*state, {workspace_id, thread->id, "open", ""}),
         THREAD_INVALID_ARGUMENT},
        {"anchor moved to another file",
         update_file_comment_thread_anchor(*state, {workspace_id, thread->id, elsewhere, "active", "exact",
                                                    thread->updated_at}),
         THREAD_INVALID_ARGUMENT},
        {"anchor state outside its set",
         update_file_comment_thread_anchor(*state,
                                           {workspace_id, thread->id, anchor, "moved", "exact", thread->updated_at}),
         THREAD_INVALID_ARGUMENT},
    };
    for (auto& c : cases) {
        // Must stop the test here, because the next line reads the error, and a result that
        // succeeded has none.
        ASSERT_FALSE(c.outcome) << c.name;
        EXPECT_EQ(c.outcome.error(), c.expected) << c.name << ": " << c.outcome.error().code;
    }

    // A limit out of range is refused, not moved to the nearest allowed value.
    for (std::int64_t limit : {0, -1, 501}) {
        auto listed = list_file_comment_threads(*state, {workspace_id, "src/lib.rs", limit});
        EXPECT_EQ(listed.error(), THREAD_INVALID_ARGUMENT) << limit;
    }
    // A file that does not exist is an error, not an empty list.
    EXPECT_EQ(list_file_comment_threads(*state, {workspace_id, "src/none.rs", std::nullopt}).error(),
              THREAD_FILE_FAILED);
}

TEST_F(CommentStore, ListsNewestChangeFirstWithinTheLimit)
{
    auto first = create("one");
    auto second = create("two");
    auto third = create("three");
    ASSERT_TRUE(first && second && third);
    // Times have millisecond steps: the reply must come after the third
    // thread's creation for "newest" to be decided by time, not by a tie.
    while (now_rfc3339() <= third->updated_at)
        std::this_thread::yield();
    ASSERT_TRUE(reply_to_file_comment_thread(*state, {workspace_id, first->id, "bump", first->updated_at}));

    auto listed = list_file_comment_threads(*state, {workspace_id, "src/lib.rs", std::nullopt});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    // Just the first place is checked by id. The second and third threads may have been created in
    // the same millisecond, and then time does not decide their order.
    EXPECT_EQ((*listed)[0].id, first->id);
    auto limited = list_file_comment_threads(*state, {workspace_id, "src/lib.rs", 2});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 2u);
    // Leads back to the same file by name, but a ".." part is refused before that could matter.
    auto other_file = list_file_comment_threads(*state, {workspace_id, "src/lib.rs/../lib.rs", std::nullopt});
    EXPECT_EQ(other_file.error(), THREAD_INVALID_ARGUMENT);
}

TEST_F(CommentStore, AFullThreadTakesNoMoreRepliesAndKeepsItsToken)
{
    auto thread = create();
    ASSERT_TRUE(thread);
    {
        // Writes the rows directly, which leaves the thread's updated_at and so its token
        // unchanged. The inner scope ends the statement and the lock before the store is called
        // again.
        auto guard = lock_storage(state->database());
        // The id is put together in UUID shape: 4 random bytes give 8 hex digits, the middle is
        // fixed, and 6 more bytes give the last 12.
        auto insert = (*guard)->prepare(
            "INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at) "
            "VALUES (lower(hex(randomblob(4))) || '-0000-4000-8000-' || lower(hex(randomblob(6))), ?, ?, 'user', "
            "'x', 't')");
        // create wrote sequence 0, so 1 to 499 bring the thread to exactly 500 messages.
        for (int sequence = 1; sequence < 500; ++sequence) {
            insert->bind(1, thread->id).bind(2, sequence);
            ASSERT_TRUE(insert->run());
            // A statement that has run must be reset before it can be bound and run again.
            insert->reset();
        }
    }
    auto full = reply_to_file_comment_thread(*state, {workspace_id, thread->id, "one too many", thread->updated_at});
    EXPECT_EQ(full.error(), THREAD_INVALID_ARGUMENT);
    // The refused reply rolled back its token change too.
    auto resolved = set_file_comment_thread_status(*state, {workspace_id, thread->id, "resolved", thread->updated_at});
    ASSERT_TRUE(resolved);
    // Still 500: the refused reply left no message behind.
    EXPECT_EQ(resolved->messages.size(), 500u);
}

// Links are judged by where they end. One that leaves the root gives no revision, whether it is
// the file itself or a folder on the way; one that stays inside is followed.
TEST_F(CommentStore, NoLinkLeadsTheReadOutsideTheWorkspace)
{
    write_file(temp.path() / "secret.txt", "secret\n");
    fs::create_symlink(temp.path() / "secret.txt", root / "src" / "escape.rs");
    // Points at the folder above the project, so up/secret.txt has a plain file as its last part
    // and just the folder is a link.
    fs::create_directory_symlink(temp.path(), root / "up");
    // A relative target is resolved from the link's own folder, so this ends at src/lib.rs.
    fs::create_symlink("lib.rs", root / "src" / "inside.rs");
    EXPECT_FALSE(workspace_file_revision(root.string(), "src/escape.rs"));
    EXPECT_FALSE(workspace_file_revision(root.string(), "up/secret.txt"));
    // A folder has no content to hash, so it gives no revision either.
    EXPECT_FALSE(workspace_file_revision(root.string(), "src"));
    EXPECT_EQ(workspace_file_revision(root.string(), "src/inside.rs"), sha256_hex("fn main() {}\n"));

    // The anchor has the true hash of the outside file. If the link were followed the revision
    // would match, so the refusal must come from the path.
    auto escaped = create_file_comment_thread(*state, {workspace_id, "src/escape.rs",
                                                       anchor_on("secret\n", "src/escape.rs"), "peek"});
    EXPECT_EQ(escaped.error(), THREAD_FILE_FAILED);
}

TEST_F(CommentStore, CommandsAnswerTheJsonForms)
{
    // The fields are given by position, and this request has the anchor first and the workspace
    // last, unlike the store's own call in create.
    auto created = create_workspace_file_comment(*state,
                                                 {anchor_on("fn main() {}\n"), "hello", "src/lib.rs", workspace_id});
    ASSERT_TRUE(created);
    auto written = record::write(*created);
    // A reference into written, which must stay alive and unchanged while the keys are read.
    const auto& thread = written.as_object();
    std::vector<std::string> keys;
    for (const auto& entry : thread)
        keys.emplace_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"anchor", "anchorState", "confidence", "createdAt", "id", "messages",
                                              "relativePath", "status", "updatedAt", "workspaceId"}));
    auto listed = list_workspace_file_comments(*state, {std::nullopt, "src/lib.rs", workspace_id});
    ASSERT_TRUE(listed);
    // The list form holds the very same thread form that create answered with.
    EXPECT_EQ(record::write(*listed), boost::json::value(boost::json::array{written}));
    // An array is read as the fields in order, and a wrong length is named in the error. The path
    // itself is not reached.
    auto list_request = record::read<ListWorkspaceFileCommentsRequest>(boost::json::parse(R"([null,"src/a"])"));
    EXPECT_EQ(list_request.error(),
              "invalid length 2, expected struct ListWorkspaceFileCommentsRequest with 3 elements");
    // A fraction is not taken as a limit, and below, a limit key beside the three text fields
    // makes the thread request fail.
    EXPECT_FALSE(record::read<ListWorkspaceFileCommentsRequest>(
        boost::json::parse(R"({"limit":2.5,"relativePath":"a","workspaceId":"w"})")));
    EXPECT_FALSE(record::read<WorkspaceFileCommentThreadRequest>(
        boost::json::parse(R"({"expectedUpdatedAt":"t","threadId":"x","workspaceId":"w","limit":1})")));
}

}  // namespace
}  // namespace qm
