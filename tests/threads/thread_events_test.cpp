/*
 * Checks how thread events are numbered, stored, paged and turned into JSON. SetUp inserts two
 * threads, and most tests add events through the append helper, then compare the returned event,
 * the reloaded thread or a loaded page. Appending also updates the thread row: its last sequence
 * moves with each event, its activity time only with some. Two tests go around the store with raw
 * SQL, to count rows or to plant payloads that append would not produce.
 */
#include "threads/thread_events.h"
#include "threads/thread_updates.h"

#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "storage/storage_fixture.h"
#include "threads/thread_errors.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

constexpr const char* THREAD_A = "11111111-2222-4333-8444-555555555555";
constexpr const char* THREAD_B = "22222222-2222-4333-8444-555555555555";

class ThreadEventsTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // Two threads are needed to show that one thread's numbering is unaffected by the other's.
        // Both start with updated_at equal to created_at, the baseline for the activity time
        // checks.
        for (const char* id : {THREAD_A, THREAD_B}) {
            WorkspaceThread thread;
            thread.id = id;
            thread.workspace_id = "w";
            thread.tab_id = "t";
            thread.title = "New thread";
            thread.worktree_path = "/wt";
            thread.branch_name = "b";
            thread.base_commit = "c";
            thread.created_at = "2026-01-01T00:00:00.000Z";
            thread.updated_at = thread.created_at;
            ASSERT_TRUE(insert_workspace_thread(*database_, thread));
        }
    }

    WorkspaceThreadEvent append(const char* thread_id, CanonicalEventKind kind, const std::string& at,
                                std::optional<std::string> role = std::nullopt)
    {
        auto event = new_thread_event(thread_id, kind);
        EXPECT_TRUE(event);
        event->occurred_at = at;
        event->role = std::move(role);
        // A deliberately wrong number: the store assigns its own sequence, so a test that sees 999
        // means the caller's value leaked through.
        event->sequence = 999;
        auto stored = append_workspace_thread_event(*database_, *event);
        EXPECT_TRUE(stored) << stored.error().debug_string();
        return *stored;
    }

    // Unwraps the load result and then the thread inside it without checking either, so pass only
    // an id inserted by SetUp.
    WorkspaceThread thread(const char* id) { return **load_workspace_thread(*database_, id); }
};

TEST_F(ThreadEventsTest, SequencesAreDensePerThread)
{
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(append(THREAD_A, CanonicalEventKind::assistant_message, "2026-01-01T00:00:01.000Z").sequence, i);
        // Interleaved with the other thread: a counter shared by both would give this thread 1, 3,
        // 5 instead of 1, 2, 3.
        append(THREAD_B, CanonicalEventKind::runtime, "2026-01-01T00:00:01.000Z");
    }
    EXPECT_EQ(thread(THREAD_A).last_event_sequence, 10);
}

TEST_F(ThreadEventsTest, OnlyConversationalEventsMoveTheActivityTime)
{
    append(THREAD_A, CanonicalEventKind::usage_updated, "2026-01-01T00:00:05.000Z");
    // An assistant message with the system role does not count as conversation. It still takes a
    // sequence number, hence 2 after these two appends.
    append(THREAD_A, CanonicalEventKind::assistant_message, "2026-01-01T00:00:06.000Z", "system");
    EXPECT_EQ(thread(THREAD_A).updated_at, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(thread(THREAD_A).last_event_sequence, 2);
    append(THREAD_A, CanonicalEventKind::user_message, "2026-01-01T00:00:07.000Z", "user");
    EXPECT_EQ(thread(THREAD_A).updated_at, "2026-01-01T00:00:07.000Z");
    // This message would move the time, but it is dated four seconds before the current value, and
    // the activity time does not go backwards.
    append(THREAD_A, CanonicalEventKind::assistant_message, "2026-01-01T00:00:03.000Z");
    EXPECT_EQ(thread(THREAD_A).updated_at, "2026-01-01T00:00:07.000Z");
}

TEST_F(ThreadEventsTest, AppendRefusesBadIdsAndUnknownThreads)
{
    auto event = *new_thread_event(THREAD_A, CanonicalEventKind::runtime);
    event.thread_id = "nope";
    EXPECT_EQ(append_workspace_thread_event(*database_, event).error().kind(), StorageError::Kind::Validation);
    // Well formed but matching no thread, so it gets past the id check and fails in storage
    // instead.
    event.thread_id = "33333333-2222-4333-8444-555555555555";
    EXPECT_EQ(thread_command_error(append_workspace_thread_event(*database_, event).error()), THREAD_STORAGE_FAILED);
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM workspace_thread_events"), "0");
}

TEST_F(ThreadEventsTest, PagesRunOldestFirstWithACursor)
{
    for (int i = 0; i < 250; ++i)
        append(THREAD_A, CanonicalEventKind::runtime, "2026-01-01T00:00:01.000Z");
    auto first = load_workspace_thread_page(*database_, THREAD_A, std::nullopt, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->events.size(), 200u);
    EXPECT_EQ(first->events.front().sequence, 51);
    EXPECT_EQ(first->events.back().sequence, 250);
    // The cursor is the oldest sequence on the page and is exclusive: asking for events before 51
    // returns 1 to 50, with neither a gap nor a repeat.
    EXPECT_EQ(first->next_before_sequence, 51);
    auto second = load_workspace_thread_page(*database_, THREAD_A, 51, std::nullopt);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->events.size(), 50u);
    EXPECT_EQ(second->events.front().sequence, 1);
    EXPECT_EQ(second->next_before_sequence, std::nullopt);

    EXPECT_TRUE(load_workspace_thread_page(*database_, THREAD_A, std::nullopt, 500));
    // Limits run from 1 to 500, and a cursor of 0 is refused because sequences start at 1.
    for (auto [before, limit] : std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>{
             {std::nullopt, 0}, {std::nullopt, 501}, {0, std::nullopt}})
        EXPECT_EQ(load_workspace_thread_page(*database_, THREAD_A, before, limit).error(), THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(load_workspace_thread_page(*database_, "x", std::nullopt, std::nullopt).error(), THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(load_workspace_thread_page(*database_, "33333333-2222-4333-8444-555555555555", std::nullopt, std::nullopt)
                  .error(),
              THREAD_NOT_FOUND);
}

TEST_F(ThreadEventsTest, ExactlyTwoHundredEventsHaveNoOlderPage)
{
    for (int i = 0; i < 200; ++i)
        append(THREAD_B, CanonicalEventKind::runtime, "2026-01-01T00:00:01.000Z");
    // A full page alone does not prove that older events exist. Here sequence 1 is already on it,
    // so the cursor must be empty.
    auto page = load_workspace_thread_page(*database_, THREAD_B, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->events.size(), 200u);
    EXPECT_EQ(page->next_before_sequence, std::nullopt);
}

TEST_F(ThreadEventsTest, PayloadsThatAreNotObjectsReadAsEmptyAndJsonKeepsItsOrder)
{
    auto stored = append(THREAD_A, CanonicalEventKind::tool_result, "2026-01-01T00:00:01.000Z");
    // Valid JSON of the wrong type. The later 'oops' is not JSON at all; both must read as an
    // empty object without failing the page.
    exec(*database_, "UPDATE workspace_thread_events SET payload_json = '[]'");
    auto page = load_workspace_thread_page(*database_, THREAD_A, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->events.at(0).payload.empty());
    exec(*database_, "UPDATE workspace_thread_events SET payload_json = 'oops'");
    page = load_workspace_thread_page(*database_, THREAD_A, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->events.at(0).payload.empty());
    // Compared as text because key order is part of the contract, and absent fields must be
    // written as null rather than left out.
    EXPECT_EQ(boost::json::serialize(record::write(page->events.at(0))),
              R"({"id":")" + stored.id +
                  R"(","itemId":null,"kind":"tool-result","occurredAt":"2026-01-01T00:00:01.000Z","payload":{},)"
                  R"("role":null,"sequence":1,"status":null,"text":null,"threadId":")" +
                  THREAD_A + R"(","title":null,"turnId":null})");
    auto page_json = record::write(*page).as_object();
    EXPECT_EQ(page_json.begin()->key(), "events");
    // An update puts the thread first, unlike a page, and an empty event list is still written as
    // an array.
    auto update = workspace_thread_update_json(page->thread, {}).as_object();
    EXPECT_EQ(update.begin()->key(), "thread");
    EXPECT_TRUE(update.at("events").as_array().empty());
}

}  // namespace
}  // namespace qm::testing
