/*
 * Adds up runs and reported tokens per agent and quarter hour, and holds the kept form of those
 * figures to the freshly computed one. The tests store rows with plain SQL and read them back for
 * a start time through two helpers, each of which takes the storage lock for its own call. The
 * first test fixes what counts and into which slot it falls. The second uses the direct load as
 * its measure: after each change the kept values must equal those made from a new load.
 */
#include "run_records/agent_usage.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

class AgentUsage : public testing::StoreTest {
protected:
    void sql(const std::string& text) { testing::exec(*database_, text); }

    boost::json::array kept(const char* time)
    {
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        auto values = recent_agent_usage_values(database_, **guard, parse_rfc3339(time)->time);
        EXPECT_TRUE(values);
        return values ? *values : boost::json::array{};
    }

    std::vector<AgentUsageSlot> since(const char* time)
    {
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        auto slots = load_agent_usage(**guard, parse_rfc3339(time)->time);
        EXPECT_TRUE(slots);
        return slots ? *slots : std::vector<AgentUsageSlot>{};
    }
};

TEST_F(AgentUsage, RunsAndTheirReportedTokensAddUpPerAgentAndQuarterHour)
{
    sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
        "('t1', 'w', 'p', 'running', '2026-12-10T09:00:00.000Z', 'x'), "
        "('t2', 'w', 'p', 'queued', '2026-12-10T09:15:00.000Z', 'x')");
    // r1 and r2 fall into the slot that starts at 09:00, r2 by one millisecond; r5 and r6 share
    // the one that starts at midnight.
    sql("INSERT INTO agent_runs (id, task_id, agent, status, started_at) VALUES "
        "('r1', 't1', 'claude', 'completed', '2026-12-10T09:05:00.000Z'), "
        "('r2', 't1', 'claude', 'running', '2026-12-10T09:14:59.999Z'), "
        // Not started yet: it counts from its task's creation.
        "('r3', 't2', 'codex', 'queued', NULL), "
        // Before the time asked for.
        "('r4', 't1', 'claude', 'completed', '2026-11-30T23:59:59.999Z'), "
        "('r5', 't1', 'opencode', 'completed', '2026-12-11T00:00:00.000Z'), "
        "('r6', 't1', 'opencode', 'completed', '2026-12-11T00:14:00.000Z')");
    // For claude e1 gives 100 + 20 and its cachedTokens add nothing, e2 gives 5 since its output
    // count is text, and e5 gives 10 with the negative input taken as 0: 135. The other event kind
    // and the payload that is not JSON add nothing. The two opencode reports sum to 1.8e19, past
    // the 64-bit limit, so that total stops at INT64_MAX.
    sql("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) VALUES "
        "('e1', 'r1', 1, 'x', 'usage-updated', '{\"inputTokens\":100,\"outputTokens\":20,\"cachedTokens\":7}'), "
        "('e2', 'r1', 2, 'x', 'usage-updated', '{\"inputTokens\":5,\"outputTokens\":\"many\"}'), "
        "('e3', 'r1', 3, 'x', 'turn-completed', '{\"inputTokens\":1000}'), "
        "('e4', 'r1', 4, 'x', 'usage-updated', 'not json'), "
        "('e5', 'r2', 1, 'x', 'usage-updated', '{\"inputTokens\":-50,\"outputTokens\":10}'), "
        "('e6', 'r4', 1, 'x', 'usage-updated', '{\"inputTokens\":1}'), "
        "('e7', 'r5', 1, 'x', 'usage-updated', '{\"outputTokens\":9000000000000000000}'), "
        "('e8', 'r6', 1, 'x', 'usage-updated', '{\"outputTokens\":9000000000000000000}')");

    EXPECT_EQ(since("2026-12-01T00:00:00Z"), (std::vector<AgentUsageSlot>{
                                                 {"claude", "2026-12-10T09:00:00Z", 2, 135},
                                                 {"codex", "2026-12-10T09:15:00Z", 1, 0},
                                                 {"opencode", "2026-12-11T00:00:00Z", 2, INT64_MAX},
                                             }));
    EXPECT_EQ(since("2026-12-10T09:14:59.999Z").size(), 3u);
    // The start time is inclusive: r3 counts from 09:15 exactly, while claude's runs before it are
    // gone.
    EXPECT_EQ(since("2026-12-10T09:15:00Z").front().agent, "codex");
    EXPECT_TRUE(since("2026-12-12T00:00:00Z").empty());
}

TEST_F(AgentUsage, KeptUsageIsComputedAgainOnceWhatItCountsHasChanged)
{
    sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
        "('t1', 'w', 'p', 'running', '2026-12-10T09:00:00.000Z', 'x')");
    sql("INSERT INTO agent_runs (id, task_id, agent, status, started_at) VALUES "
        "('r1', 't1', 'claude', 'running', '2026-12-10T09:05:00.000Z'), "
        "('r2', 't1', 'codex', 'running', '2026-12-10T10:05:00.000Z')");
    struct Case {
        const char* change;
        const char* sql;
        const char* since;
    };
    // The cases build on one another, so their order matters: the pruned report is the one stored
    // by the second case, and the task's creation moves the unstarted r3 from 09:00 to 09:30. The
    // last two write nothing and only move the start time, 09:20 leaving out r1 of 09:05.
    const Case cases[] = {
        {"nothing", "", "2026-12-01T00:00:00Z"},
        {"a usage report",
         "INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) "
         "VALUES ('e1', 'r1', 1, 'x', 'usage-updated', '{\"inputTokens\":7}')",
         "2026-12-01T00:00:00Z"},
        {"a new run", "INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('r3', 't1', 'opencode', 'queued')",
         "2026-12-01T00:00:00Z"},
        {"a run's start", "UPDATE agent_runs SET started_at = '2026-12-10T11:00:00.000Z' WHERE id = 'r2'",
         "2026-12-01T00:00:00Z"},
        {"a task's creation", "UPDATE tasks SET created_at = '2026-12-10T09:30:00.000Z'", "2026-12-01T00:00:00Z"},
        {"a pruned report", "DELETE FROM agent_run_events WHERE id = 'e1'", "2026-12-01T00:00:00Z"},
        {"time, up to the earliest slot", "", "2026-12-10T09:00:00Z"},
        {"time, past the earliest run", "", "2026-12-10T09:20:00Z"},
    };
    for (const auto& c : cases) {
        if (*c.sql)
            sql(c.sql);
        EXPECT_EQ(kept(c.since), agent_usage_values(since(c.since))) << c.change;
    }

    // Another connection's write raises the revision as well.
    auto other = open_connection(temp_.path() / DATABASE_FILE_NAME);
    ASSERT_TRUE(other);
    // r2 starts at 11:00 since the cases above, so its change of agent moves it from codex to
    // claude within the time asked for.
    ASSERT_TRUE(other->execute("UPDATE agent_runs SET agent = 'claude' WHERE id = 'r2'"));
    EXPECT_EQ(kept("2026-12-10T09:20:00Z"), agent_usage_values(since("2026-12-10T09:20:00Z")));

    // A report's payload is never edited: its edit shows that the kept
    // figures are answered while nothing they count has changed.
    sql("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) "
        "VALUES ('e2', 'r2', 1, 'x', 'usage-updated', '{\"inputTokens\":5}')");
    auto before = kept("2026-12-10T09:20:00Z");
    sql("UPDATE agent_run_events SET payload_json = '{\"inputTokens\":9}' WHERE id = 'e2'");
    EXPECT_EQ(kept("2026-12-10T09:20:00Z"), before);
    // Shows that the edit does alter a fresh count, from 5 tokens to 9; without it the equality
    // above would prove nothing.
    EXPECT_NE(agent_usage_values(since("2026-12-10T09:20:00Z")), before);
}

}  // namespace
}  // namespace qm
