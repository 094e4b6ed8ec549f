/*
 * Checks how a run's stored output and events are read back a page at a time, against rows written
 * with plain SQL. The fixture stores one task with two runs, the helpers bulk-fill a run, and
 * page() makes one locked read after a given pair of sequences. A caller pages by handing back the
 * last sequences it received until a page reports that no more follow. The tests cover that loop,
 * the limit on a page's text, and runs that are unknown or have no rows.
 */
#include "run_records/run_rows.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

class RunRows : public testing::StoreTest {
protected:
    void sql(const std::string& text) { testing::exec(*database_, text); }

    void SetUp() override
    {
        // The base class goes first because sql() needs its database_, and the task precedes the
        // runs because both name it.
        StoreTest::SetUp();
        sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
            "('task', 'w', 'p', 'running', 'c', 'u')");
        sql("INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('run', 'task', 'codex', 'running'), "
            "('other', 'task', 'claude', 'running')");
    }

    // Chunks with sequences first..last, each `bytes` long (an even number).
    void add_chunks(const std::string& run_id, int first, int last, std::size_t bytes = 8)
    {
        // hex() writes two digits per zero byte, so 8 becomes four bytes and eight characters. The
        // recursion emits its first number before testing the limit, so at least one row is
        // written.
        sql("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(last) +
            ") INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) SELECT '" + run_id +
            "-o' || i, '" + run_id + "', i, 't', 'stdout', hex(zeroblob(" + std::to_string(bytes / 2) + ")) FROM n");
    }
    // Sequences are doubled: 230 events end at 460, which keeps a cursor distinct from a row
    // count.
    void add_events(const std::string& run_id, int count)
    {
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind) SELECT '" + run_id +
            "-e' || i, '" + run_id + "', i * 2, 't', 'assistant-delta' FROM n");
    }

    // The outer result says whether the read worked, the inner one whether the run exists. Both
    // are expected here, so a test of an unknown run has to read without this helper.
    RunRowsPage page(std::int64_t output_after, std::int64_t events_after, const std::string& run_id = "run")
    {
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        auto read = read_run_rows_page(**guard, run_id, output_after, events_after);
        EXPECT_TRUE(read) << (read ? "" : read.error().message());
        EXPECT_TRUE(read && *read);
        return read && *read ? **read : RunRowsPage{};
    }
};

TEST_F(RunRows, PagesFollowEachOtherAfterTheirLastSequencesUntilNothingIsLeft)
{
    add_chunks("run", 51, 500);
    add_events("run", 230);
    add_chunks("other", 1, 5);

    std::vector<std::int64_t> output;
    std::vector<std::int64_t> events;
    std::int64_t output_after = 0;
    std::int64_t events_after = 0;
    int pages = 0;
    // The cap of ten ends the loop even if more never turns false; the page count below then
    // fails.
    for (bool more = true; more && pages < 10; ++pages) {
        auto next = page(output_after, events_after);
        EXPECT_LE(next.output.size(), RUN_ROWS_PAGE_ROWS);
        EXPECT_LE(next.events.size(), RUN_ROWS_PAGE_ROWS);
        EXPECT_EQ(next.run_id, "run");
        // These figures cover the whole run, so they stay the same on each page wherever the
        // cursors stand.
        EXPECT_EQ(next.stored_rows.output_count, 450);
        EXPECT_EQ(next.stored_rows.last_output_sequence, 500);
        EXPECT_EQ(next.stored_rows.event_count, 230);
        EXPECT_EQ(next.stored_rows.last_event_sequence, 460);
        for (const auto& chunk : next.output)
            output.push_back(chunk.sequence);
        for (const auto& event : next.events) {
            EXPECT_EQ(event.run_id, "run");
            events.push_back(event.sequence);
        }
        // A page can lack rows of one kind while the other continues; that cursor then keeps its
        // place, and back() is not called on an empty vector.
        if (!next.output.empty())
            output_after = next.output.back().sequence;
        if (!next.events.empty())
            events_after = next.events.back().sequence;
        more = next.more;
    }
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(output.size(), 450u);
    ASSERT_EQ(events.size(), 230u);
    for (std::size_t i = 0; i < output.size(); ++i)
        EXPECT_EQ(output[i], 51 + static_cast<std::int64_t>(i));
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i], 2 * (static_cast<std::int64_t>(i) + 1));

    // After a sequence in the middle, and after the last.
    auto tail = page(498, 459);
    // Chunks 499 and 500 follow 498. Event 460 follows 459, which is not a stored sequence itself.
    EXPECT_EQ(tail.output.size(), 2u);
    EXPECT_EQ(tail.events.size(), 1u);
    EXPECT_FALSE(tail.more);
    auto done = page(500, 460);
    EXPECT_TRUE(done.output.empty());
    EXPECT_TRUE(done.events.empty());
    EXPECT_FALSE(done.more);
}

TEST_F(RunRows, APageHoldsAboutAMebibyteOfTextAndAlwaysOneRow)
{
    struct Case {
        std::size_t chunk_bytes;
        int chunks;
        std::size_t first_page;
    };
    // Three chunks of 300 KiB make 921,600 bytes; a fourth would make 1,228,800, past the
    // 1,048,576 of a mebibyte.
    const Case cases[] = {
        {300 * 1024, 5, 3},       // a fourth would pass the page's bytes
        {2 * 1024 * 1024, 2, 1},  // one row larger than a page still goes
        {1024, 150, 150},
    };
    for (const auto& c : cases) {
        // Each case numbers its chunks from 1 again, so the preceding case's rows have to go
        // first.
        sql("DELETE FROM run_output");
        add_chunks("run", 1, c.chunks, c.chunk_bytes);
        auto first = page(0, 0);
        EXPECT_EQ(first.output.size(), c.first_page) << c.chunk_bytes;
        EXPECT_EQ(first.more, c.first_page < static_cast<std::size_t>(c.chunks)) << c.chunk_bytes;
        ASSERT_FALSE(first.output.empty());
        EXPECT_EQ(first.output.front().text.size(), c.chunk_bytes);
    }
}

TEST_F(RunRows, AnUnknownRunHasNoPageAndARunWithoutRowsHasZeroFigures)
{
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto unknown = read_run_rows_page(**guard, "nope", 0, 0);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    auto empty = read_run_rows_page(**guard, "other", 0, 0);
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->output.empty());
    EXPECT_FALSE((*empty)->more);
    EXPECT_EQ((*empty)->stored_rows.output_count, 0);
    EXPECT_EQ((*empty)->stored_rows.last_output_sequence, 0);
}

}  // namespace
}  // namespace qm
