/*
 * Checks how threads and their events are stored, read back and written as JSON, and which titles,
 * ids and arguments are accepted. Most tests insert the one sample thread, change it through the
 * record functions or raw SQL, and read it back with load(), which looks up THREAD_ID. Raw SQL is
 * used for column values the tests do not write through those functions, such as an unknown
 * status. The needs_input flag is only ever observed, after a status write or an appended event.
 */
#include "threads/thread_events.h"
#include "threads/thread_records.h"

#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "storage/storage_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

constexpr const char* THREAD_ID = "11111111-2222-4333-8444-555555555555";

class ThreadRecordsTest : public StoreTest {
protected:
    // Fixed times and ids make two samples equal, so a loaded row can be compared with a fresh
    // sample as a whole.
    WorkspaceThread sample(const std::string& id = THREAD_ID)
    {
        WorkspaceThread thread;
        thread.id = id;
        thread.workspace_id = "w";
        thread.tab_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        thread.agent = AgentKind::codex;
        thread.title = "New thread";
        thread.worktree_path = "/wt";
        thread.branch_name = "quillmarrow/11111111/codex";
        thread.base_commit = "abc";
        thread.created_at = "2026-01-01T00:00:00.000Z";
        thread.updated_at = thread.created_at;
        return thread;
    }

    WorkspaceThreadEvent event(CanonicalEventKind kind, const std::string& at,
                               std::optional<std::string> role = std::nullopt)
    {
        auto made = new_thread_event(THREAD_ID, kind);
        EXPECT_TRUE(made);
        // Replaces the time set on creation, so the stored event does not depend on the clock.
        made->occurred_at = at;
        made->role = std::move(role);
        return *made;
    }

    WorkspaceThread load()
    {
        auto thread = load_workspace_thread(*database_, THREAD_ID);
        EXPECT_TRUE(thread && *thread);
        return **thread;
    }
};

TEST_F(ThreadRecordsTest, NewThreadRoundTripsAndWritesEveryKey)
{
    ASSERT_TRUE(insert_workspace_thread(*database_, sample()));
    auto thread = load();
    // Comparing the whole struct catches a column that is lost on the way; the text below also
    // fixes the key order and shows that absent values are written as null.
    EXPECT_EQ(thread, sample());
    EXPECT_EQ(boost::json::serialize(write_workspace_thread_json(thread)),
              R"({"needsInput":false,"agent":"codex","appliedAt":null,"archivedAt":null,"baseCommit":"abc",)"
              R"("branchName":"quillmarrow/11111111/codex","createdAt":"2026-01-01T00:00:00.000Z","effort":null,)"
              R"("folderId":null,"id":"11111111-2222-4333-8444-555555555555","lastError":null,)"
              R"("lastEventSequence":0,"model":null,"permissionMode":"standard","providerId":null,)"
              R"("providerSessionId":null,"status":"idle","tabId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
              R"("title":"New thread","unread":false,"updatedAt":"2026-01-01T00:00:00.000Z","workspaceId":"w",)"
              R"("worktreePath":"/wt"})");
}

TEST_F(ThreadRecordsTest, InsertRefusesAnIdThatIsNotAUuid)
{
    auto inserted = insert_workspace_thread(*database_, sample("not-a-uuid"));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), StorageError::Kind::Validation);
    // The refusal must leave no row behind, not merely report an error.
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM workspace_threads"), "0");
}

TEST_F(ThreadRecordsTest, EnumerationColumnsReadQuotedOrBareAndUnknownNamesFail)
{
    ASSERT_TRUE(insert_workspace_thread(*database_, sample()));
    // The status keeps its JSON quotes here and the provider is an object whose key names the
    // agent; both forms must still be read.
    exec(*database_, "UPDATE workspace_threads SET status = '\"running\"', provider = '{\"claude\":null}'");
    auto thread = load();
    EXPECT_EQ(thread.status, WorkspaceThreadStatus::running);
    EXPECT_EQ(thread.agent, AgentKind::claude);
    // An unknown name fails the whole load instead of falling back to a default, and the command
    // layer reports it as a storage failure.
    exec(*database_, "UPDATE workspace_threads SET status = 'sleeping'");
    auto failed = load_workspace_thread(*database_, THREAD_ID);
    ASSERT_FALSE(failed);
    EXPECT_EQ(thread_command_error(failed.error()), THREAD_STORAGE_FAILED);
}

TEST_F(ThreadRecordsTest, RuntimeWritesSetStatusErrorAndSession)
{
    ASSERT_TRUE(insert_workspace_thread(*database_, sample()));
    // The star unwraps the storage result; the bool inside tells whether a thread was changed. The
    // unknown id at the end of the test therefore gives false and not an error.
    EXPECT_TRUE(*set_workspace_thread_status(*database_, THREAD_ID, WorkspaceThreadStatus::waiting_input));
    EXPECT_TRUE(*set_workspace_thread_error(*database_, THREAD_ID, std::string("boom")));
    EXPECT_TRUE(*set_workspace_thread_provider_session(*database_, THREAD_ID, std::string("s-1")));
    auto thread = load();
    EXPECT_EQ(thread.status, WorkspaceThreadStatus::waiting_input);
    EXPECT_TRUE(thread.needs_input);
    EXPECT_EQ(thread.last_error, "boom");
    EXPECT_EQ(thread.provider_session_id, "s-1");
    // New writes use the bare, hyphenated name without quotes.
    EXPECT_EQ(query_value(*database_, "SELECT status FROM workspace_threads"), "waiting-input");

    // An empty text and one of 1025 characters are both refused, so an error is cleared with
    // nullopt and not with an empty string.
    for (auto bad : {std::string(), std::string(1025, 'x')})
        EXPECT_EQ(set_workspace_thread_error(*database_, THREAD_ID, bad).error().kind(),
                  StorageError::Kind::Validation);
    EXPECT_TRUE(*set_workspace_thread_error(*database_, THREAD_ID, std::nullopt));
    EXPECT_EQ(load().last_error, std::nullopt);
    EXPECT_FALSE(
        *set_workspace_thread_status(*database_, "22222222-2222-4333-8444-555555555555", WorkspaceThreadStatus::idle));
}

TEST_F(ThreadRecordsTest, NeedsInputFollowsUnansweredRequests)
{
    ASSERT_TRUE(insert_workspace_thread(*database_, sample()));
    auto append = [&](CanonicalEventKind kind, boost::json::object payload, std::optional<std::string> item = {}) {
        // Each event gets the same time, so a request and its answer cannot be put in order by
        // occurred_at.
        auto e = event(kind, "2026-01-01T00:00:01.000Z");
        e.payload = std::move(payload);
        e.item_id = std::move(item);
        ASSERT_TRUE(append_workspace_thread_event(*database_, e));
    };
    append(CanonicalEventKind::approval_requested, {{"requestId", "r1"}});
    EXPECT_TRUE(load().needs_input);
    // An answer to another request leaves r1 open; only the matching id closes it.
    append(CanonicalEventKind::approval_resolved, {{"requestId", "other"}});
    EXPECT_TRUE(load().needs_input);
    append(CanonicalEventKind::approval_resolved, {{"requestId", "r1"}});
    EXPECT_FALSE(load().needs_input);

    // With no request id in the payload, the item id pairs the question with its answer.
    append(CanonicalEventKind::question_requested, {}, "item-1");
    EXPECT_TRUE(load().needs_input);
    append(CanonicalEventKind::question_resolved, {}, "item-1");
    EXPECT_FALSE(load().needs_input);

    // Neither request id nor item: only a new message or a completed turn clears it.
    append(CanonicalEventKind::question_requested, {});
    append(CanonicalEventKind::question_resolved, {});
    EXPECT_TRUE(load().needs_input);
    // This breaks the payload of every event stored so far. The load must still succeed and keep
    // the flag set, and the completed turn then clears it without reading those payloads' ids.
    exec(*database_, "UPDATE workspace_thread_events SET payload_json = 'not json'");
    EXPECT_TRUE(load().needs_input);
    append(CanonicalEventKind::turn_completed, {});
    EXPECT_FALSE(load().needs_input);

    append(CanonicalEventKind::approval_requested, {{"requestId", "r2"}});
    // Request r2 is still unanswered, but an archived thread does not ask for input. The text 'x'
    // is enough, so the column only has to be filled.
    exec(*database_, "UPDATE workspace_threads SET archived_at = 'x'");
    EXPECT_FALSE(load().needs_input);
}

TEST_F(ThreadRecordsTest, DerivedTitles)
{
    struct Case {
        std::string text;
        std::string title;
    };
    // The first line that is not blank gives the title, trimmed. 81 letters are cut to 80 plus an
    // ellipsis, while exactly 80 stay as they are; a tab becomes a space, and blank text falls
    // back to the default title.
    const std::vector<Case> cases{
        {"\n  \n   Fix the login flow  \nmore", "Fix the login flow"},
        {std::string(81, 'a'), std::string(80, 'a') + "\u2026"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {"Fix\tthe tab", "Fix the tab"},
        {"   ", "New thread"},
    };
    for (const auto& c : cases) {
        auto title = derive_thread_title(c.text);
        EXPECT_EQ(title, c.title) << c.text;
        EXPECT_TRUE(valid_stored_thread_title(title)) << c.text;
    }
}

TEST_F(ThreadRecordsTest, DerivedTitleLeavesCustomTitlesAlone)
{
    ASSERT_TRUE(insert_workspace_thread(*database_, sample()));
    EXPECT_TRUE(*store_derived_thread_title(*database_, THREAD_ID, " Hello "));
    EXPECT_EQ(load().title, "Hello");
    exec(*database_, "UPDATE workspace_threads SET title_is_custom = 1");
    // A custom title is kept and reported as false, not as an error. The text is validated all the
    // same: the tab in the next call fails although the title is still custom.
    EXPECT_FALSE(*store_derived_thread_title(*database_, THREAD_ID, "Other"));
    EXPECT_EQ(store_derived_thread_title(*database_, THREAD_ID, "a\tb").error().kind(), StorageError::Kind::Validation);
}

TEST_F(ThreadRecordsTest, SharedChecks)
{
    EXPECT_TRUE(valid_thread_workspace_id("w"));
    for (auto bad :
         {std::string(), std::string(201, 'w'), std::string("a/b"), std::string("a\tb"), std::string("a\\b")})
        EXPECT_FALSE(valid_thread_workspace_id(bad)) << bad;
    // An absent text passes. Five characters fit a limit of five and six do not, and a text of
    // spaces alone is refused even though it is short enough.
    EXPECT_TRUE(valid_thread_text(std::nullopt, 5));
    EXPECT_TRUE(valid_thread_text(std::string(" abc "), 5));
    EXPECT_FALSE(valid_thread_text(std::string("   "), 5));
    EXPECT_FALSE(valid_thread_text(std::string("abcdef"), 5));

    EXPECT_TRUE(validate_thread_model_and_effort(AgentKind::codex, std::string("gpt-5"), std::string("high")));
    EXPECT_FALSE(validate_thread_model_and_effort(AgentKind::codex, std::string("a b"), std::nullopt));
    EXPECT_FALSE(validate_thread_model_and_effort(AgentKind::codex, std::nullopt, std::string("hi!")));
    // Refused with neither a model nor an effort given, so here the agent kind alone decides.
    EXPECT_FALSE(validate_thread_model_and_effort(AgentKind::gemini, std::nullopt, std::nullopt));
    EXPECT_EQ(thread_command_error(StorageError::busy()), THREAD_STORAGE_BUSY);
    EXPECT_EQ(thread_command_error(StorageError::validation()), THREAD_INVALID_ARGUMENT);
}

TEST(ThreadPreviewOwner, KeepsTheFirstTenBytesAndChangesEachOfTheLastSix)
{
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto owner = thread_preview_owner(id);
    ASSERT_TRUE(owner);
    auto thread = *parse_uuid(id);
    // Bytes 0 to 9 are the first four groups of the id and must be equal; bytes 10 to 15 are the
    // last group, and each one must differ. Comparing the equality with i < 10 checks both halves
    // in one line.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(owner->bytes[i] == thread.bytes[i], i < 10) << i;
    // The braced spelling names the same id, so it must give the same owner.
    EXPECT_EQ(thread_preview_owner("{" + id + "}").value(), *owner);
    EXPECT_EQ(thread_preview_owner("not a uuid").error(), THREAD_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace qm::testing
