// The run output store on a real store file: sequences, the per-run bounds,
// one transaction per call, the credential scan of raw output, the
// attention flags and the task roll-up.

#include "run_output/run_output_store.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// Each test starts with task 't' and its single running run 'r'. The task is inserted first
// because the run names it in task_id.
class RunOutputStoreTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        exec(*database_, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
                         "('t', 'w', 'p', 'queued', 'x', 'x');"
                         "INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('r', 't', 'claude', 'running');");
    }

    Database& db() { return *database_; }

    // Gives the text "NULL" when the query has no value to return. The tests join several columns
    // into one string, so that one comparison covers them together.
    std::string value(const std::string& sql) { return query_value(db(), sql).value_or("NULL"); }

    // The caller picks the id, so a test can repeat one or leave it empty. The sequence is not set
    // here, since numbering is the store's work.
    CanonicalEvent event(std::string id)
    {
        auto made = new_canonical_event("r", "2026-12-12T08:31:15.123Z", CanonicalEventKind::assistant_message,
                                        "assistant");
        made.id = std::move(id);
        made.text = "hello";
        return made;
    }
};

TEST_F(RunOutputStoreTest, ChunksAreNumberedOnAndTheNewest300Stay)
{
    for (int i = 1; i <= 301; ++i) {
        auto stored = append_run_output(db(), "r", RunOutputStream::stdout, "line " + std::to_string(i) + "\n",
                                        "2026-12-12T08:31:15.123Z");
        ASSERT_TRUE(stored) << stored.error().debug_string();
        EXPECT_EQ(stored->sequence, i);
    }
    // Reads as lowest-highest/count. Of 301 chunks the first is dropped, and the others keep their
    // numbers instead of being renumbered from 1.
    EXPECT_EQ(value("SELECT MIN(sequence) || '-' || MAX(sequence) || '/' || COUNT(*) FROM run_output"), "2-301/300");
}

TEST_F(RunOutputStoreTest, ChunksAreCutAtACharacterBoundaryAndKeptWithinTheByteBudget)
{
    // 300 KiB is 307,200 bytes, over the 262,144 that one chunk may hold. The excess is cut off
    // and the call still succeeds.
    auto ascii = append_run_output(db(), "r", RunOutputStream::stdout, std::string(300 * 1024, 'a'));
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->text.size(), RUN_OUTPUT_CHUNK_BYTES);
    // "é" is two bytes: the one whose second byte would be byte 262,145 goes.
    std::string text = "a";
    for (int i = 0; i < 140'000; ++i)
        text += "\xC3\xA9";
    auto wide = append_run_output(db(), "r", RunOutputStream::stdout, text);
    ASSERT_TRUE(wide);
    // After the one-byte "a" each pair starts at an even byte, so byte 262,144 is the first half
    // of a character. What stays is "a" and 131,071 whole characters, 262,143 bytes.
    EXPECT_EQ(wide->text.size(), RUN_OUTPUT_CHUNK_BYTES - 1);

    // With the table empty, numbering starts at 1 again, so the seventeen full chunks below get 1
    // to 17.
    exec(db(), "DELETE FROM run_output");
    const std::string full(RUN_OUTPUT_CHUNK_BYTES, 'x');
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(append_run_output(db(), "r", RunOutputStream::stdout, full));
    // Sixteen chunks are exactly the budget.
    EXPECT_EQ(value("SELECT COUNT(*) || '/' || MIN(sequence) || '/' || SUM(length(text)) FROM run_output"),
              "16/2/4194304");
    // One byte more puts the total over the budget, and the oldest chunk goes as a whole. Fifteen
    // full chunks and the "y" remain, numbered 3 to 18.
    ASSERT_TRUE(append_run_output(db(), "r", RunOutputStream::stdout, "y"));
    EXPECT_EQ(value("SELECT COUNT(*) || '/' || MIN(sequence) || '/' || MAX(sequence) FROM run_output"), "16/3/18");
}

TEST_F(RunOutputStoreTest, RawOutputPassesTheCredentialScan)
{
    auto stored = append_run_output(db(), "r", RunOutputStream::stdout,
                                    "curl -H 'Authorization: Bearer abcdef123456' https://example.test\r\n");
    ASSERT_TRUE(stored);
    // The returned chunk and the stored row are checked separately, because a caller may show the
    // first without reading the second.
    EXPECT_EQ(stored->text.find("abcdef123456"), std::string::npos) << stored->text;
    EXPECT_NE(stored->text.find("[redacted]"), std::string::npos);
    EXPECT_EQ(value("SELECT instr(text, 'abcdef') FROM run_output"), "0");
}

TEST_F(RunOutputStoreTest, EventsKeepTheNewest500AndNeverReuseASequence)
{
    std::vector<CanonicalEvent> batch;
    for (int i = 1; i <= 501; ++i)
        batch.push_back(event("e" + std::to_string(i)));
    // nullopt stands for a read that brought events but no output text.
    auto stored = append_run_read(db(), "r", std::nullopt, batch);
    ASSERT_TRUE(stored) << stored.error().debug_string();
    // The returned events carry their numbers up to 501, even though the first of them is trimmed
    // from the table by the same call.
    EXPECT_EQ(stored->events.back().sequence, 501);
    EXPECT_EQ(value("SELECT MIN(sequence) || '-' || MAX(sequence) || '/' || COUNT(*) FROM agent_run_events"),
              "2-501/500");
    // Trimming removes the oldest rows, so the highest number is still there to count on from.
    auto next = append_agent_run_event(db(), event("e502"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sequence, 502);
}

// Stores the same read for run 'r' in one transaction and for run 's' part by part, then compares
// the returned numbers and the rows left in both tables.
TEST_F(RunOutputStoreTest, AReadStoredInPartsKeepsAndNumbersWhatItWouldStoreWhole)
{
    exec(db(), "INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('s', 't', 'claude', 'running')");
    // More events than a run keeps, more chunks and events than one part
    // holds, stored after rows that are there already.
    auto read_of = [&](const std::string& run) {
        std::vector<RunOutputText> chunks;
        for (int i = 0; i < 3; ++i)
            chunks.push_back({RunOutputStream::stdout, "chunk " + std::to_string(i) + "\n", "t"});
        std::vector<CanonicalEvent> events;
        for (int i = 0; i < 700; ++i) {
            auto made = event(run + std::to_string(i));
            made.run_id = run;
            made.text = "event " + std::to_string(i);
            events.push_back(std::move(made));
        }
        auto read = prepare_run_read(run, std::move(chunks), std::move(events));
        // EXPECT instead of ASSERT, since ASSERT returns without a value and this lambda has to
        // return one.
        EXPECT_TRUE(read);
        return std::move(*read);
    };
    // Both runs get one event and one chunk beforehand, so the read has to be numbered from 2 in
    // each table.
    auto earlier = event("before");
    earlier.run_id = "s";
    ASSERT_TRUE(append_agent_run_event(db(), earlier));
    earlier.id = "before-r";
    earlier.run_id = "r";
    ASSERT_TRUE(append_agent_run_event(db(), earlier));
    ASSERT_TRUE(append_run_output(db(), "r", RunOutputStream::stdout, "first\n"));
    ASSERT_TRUE(append_run_output(db(), "s", RunOutputStream::stdout, "first\n"));

    std::string whole_sequences;
    {
        // The guard ends with this block, so the lock is free again before the parts below take it
        // one at a time.
        auto guard = lock_storage(db());
        ASSERT_TRUE(guard);
        auto stored = with_transaction(**guard, [&](Connection& c) { return store_run_read(c, read_of("r")); });
        ASSERT_TRUE(stored) << stored.error().debug_string();
        for (const auto& e : stored->events)
            whole_sequences += std::to_string(e.sequence) + ",";
    }
    auto parts = run_read_parts(read_of("s"));
    // With at most one chunk in a part, three chunks already need three parts; more than three
    // shows that the events are divided as well.
    EXPECT_GT(parts.size(), 3u);
    std::string part_sequences;
    for (auto& part : parts) {
        EXPECT_LE(part.chunks.size(), 1u);
        // Events counted in unwritten_events do not use up the part's limit. The part is checked
        // before storing because store_run_read takes it over by move.
        EXPECT_LE(part.events.size() - part.unwritten_events, RUN_READ_PART_EVENTS);
        auto guard = lock_storage(db());
        ASSERT_TRUE(guard);
        auto stored = with_transaction(**guard, [&](Connection& c) { return store_run_read(c, std::move(part)); });
        ASSERT_TRUE(stored) << stored.error().debug_string();
        for (const auto& e : stored->events)
            part_sequences += std::to_string(e.sequence) + ",";
    }
    // Numbers are compared for the returned events too, including those that trimming has kept out
    // of the table.
    EXPECT_EQ(part_sequences, whole_sequences);
    // The inner SELECT sorts the rows before group_concat joins them, so that equal contents give
    // equal strings.
    auto rows = [&](const std::string& run) {
        return value("SELECT group_concat(sequence || ':' || COALESCE(text, ''), '|') FROM (SELECT sequence, text FROM "
                     "agent_run_events WHERE run_id = '" +
                     run + "' ORDER BY sequence)") +
               "/" +
               value("SELECT group_concat(sequence || ':' || text, '|') FROM (SELECT sequence, text FROM run_output "
                     "WHERE run_id = '" +
                     run + "' ORDER BY sequence)");
    };
    EXPECT_EQ(rows("s"), rows("r"));
    // One earlier event and 700 new ones make 701. The newest 500 are kept, so 201 are gone and
    // 202 is the lowest number.
    EXPECT_EQ(value("SELECT MIN(sequence) || '-' || MAX(sequence) || '/' || COUNT(*) FROM agent_run_events WHERE "
                    "run_id = 's'"),
              "202-701/500");
}

TEST_F(RunOutputStoreTest, TitlesAndTextsAreCutInCharactersAndAbsentOnesStayNull)
{
    auto titled = event("a");
    // The title has 600 characters in 900 bytes. Cut at 512 characters it keeps 300 "x" and 212
    // two-byte ones; a cut at 512 bytes would leave only 406 characters, and SQLite's length()
    // counts characters.
    titled.title = std::string(300, 'x');
    for (int i = 0; i < 300; ++i)
        *titled.title += "\xC3\xA9";
    auto untitled = event("b");
    untitled.text.reset();
    auto stored = append_run_read(db(), "r", std::nullopt, {titled, untitled});
    ASSERT_TRUE(stored);
    EXPECT_EQ(value("SELECT length(title) FROM agent_run_events WHERE id = 'a'"), "512");
    // COALESCE is needed because joining NULL with || makes the whole result NULL. An absent title
    // or text has to stay NULL and not become an empty string.
    EXPECT_EQ(value("SELECT COALESCE(title, 'NULL') || '/' || COALESCE(text, 'NULL') FROM agent_run_events WHERE "
                    "id = 'b'"),
              "NULL/NULL");
}

TEST_F(RunOutputStoreTest, OneReadIsStoredWholeOrNotAtAll)
{
    // An event without an id is refused before anything is written.
    auto refused = append_run_read(db(), "r", RunOutputText{RunOutputStream::stdout, "text", "t"}, {event("")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::Validation);
    // An event without a run is refused in the same way as one without an id.
    auto no_run = event("x");
    no_run.run_id.clear();
    EXPECT_FALSE(append_agent_run_event(db(), no_run));
    // A failing insert (a repeated event id) rolls the chunk and the earlier
    // events of the same read back.
    ASSERT_TRUE(append_agent_run_event(db(), event("taken")));
    auto failed = append_run_read(db(), "r", RunOutputText{RunOutputStream::stdout, "text", "t"},
                                  {event("fresh"), event("taken")});
    ASSERT_FALSE(failed);
    // The count covers both failed reads above, as each of them also brought a chunk of text.
    EXPECT_EQ(value("SELECT COUNT(*) FROM run_output"), "0");
    EXPECT_EQ(value("SELECT group_concat(id) FROM agent_run_events"), "taken");
    // The next read numbers on from what is stored.
    auto stored = append_run_read(db(), "r", RunOutputText{RunOutputStream::stdout, "text", "t"}, {event("fresh")});
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->chunks.size(), 1u);
    EXPECT_EQ(stored->chunks.front().sequence, 1);
    // "taken" holds number 1, so "fresh" gets 2: the rolled back attempt has not used up a number.
    EXPECT_EQ(stored->events.front().sequence, 2);
}

TEST_F(RunOutputStoreTest, DeletingARunRemovesItsOutputAndEvents)
{
    ASSERT_TRUE(append_run_read(db(), "r", RunOutputText{RunOutputStream::system, "note", "t"}, {event("e")}));
    // Plain SQL deletes only the run, so the rows in the other two tables have to be removed by
    // the database itself. The sum is 0 only if both are empty.
    exec(db(), "DELETE FROM agent_runs WHERE id = 'r'");
    EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM run_output) + (SELECT COUNT(*) FROM agent_run_events)"), "0");
}

TEST_F(RunOutputStoreTest, RaisingNeedsInputMarksTheRunUnreadAndLoweringKeepsIt)
{
    struct Step {
        bool needs_input;
        const char* preset_unread;
        const char* expected;
    };
    // Expected values read needs_input/unread. Raising the flag turns unread from 0 to 1; lowering
    // it leaves unread as it was, whether 1 or 0.
    const Step steps[] = {
        {true, "0", "1/1"},
        {false, "1", "0/1"},
        {false, "0", "0/0"},
    };
    for (const auto& step : steps) {
        exec(db(), std::string("UPDATE agent_runs SET unread = ") + step.preset_unread);
        auto changed = set_run_needs_input(db(), "r", step.needs_input);
        ASSERT_TRUE(changed);
        // The third step lowers a flag that is already down and still gets true, so the result
        // says that the run was found, not that its value changed.
        EXPECT_TRUE(*changed);
        EXPECT_EQ(value("SELECT needs_input || '/' || unread FROM agent_runs"), step.expected);
    }
    // An unknown run gives false and not an error, which is why the result can be dereferenced
    // directly.
    EXPECT_FALSE(*set_run_needs_input(db(), "missing", true));
}

TEST_F(RunOutputStoreTest, RefreshingATaskStoresItsRollUpAndLeavesATaskWithoutRunsAlone)
{
    exec(db(), "INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('r2', 't', 'codex', 'completed')");
    auto status = refresh_task_status(db(), "t");
    ASSERT_TRUE(status);
    // One running and one completed run make a running task.
    EXPECT_EQ(*status, TaskStatus::running);
    // A status the program does not know counts as failed. Beside the completed run it makes the
    // whole task failed.
    exec(db(), "UPDATE agent_runs SET status = 'Weird' WHERE id = 'r'");
    EXPECT_EQ(*refresh_task_status(db(), "t"), TaskStatus::failed);
    EXPECT_EQ(value("SELECT status FROM tasks"), "failed");

    // updated_at is set back to 'x' so that a write by the refresh would show.
    exec(db(), "DELETE FROM agent_runs; UPDATE tasks SET status = 'queued', updated_at = 'x'");
    status = refresh_task_status(db(), "t");
    ASSERT_TRUE(status);
    // The call succeeds but holds no status: without runs there is nothing to roll up, and the
    // task row is left untouched.
    EXPECT_FALSE(*status);
    EXPECT_EQ(value("SELECT status || '/' || updated_at FROM tasks"), "queued/x");
}

}  // namespace
}  // namespace qm::testing
