#include "timeline/timeline_commands.h"

#include "timeline/timeline_fixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace qm::testing {
namespace {

class TimelineCommands : public TimelineStore {
protected:
    boost::json::value list(PhaseTenBlackboxTimelineRequest request)
    {
        auto page = phase_ten_list_blackbox_timeline(*state, request);
        EXPECT_TRUE(page) << (page ? "" : page.error().code);
        return page ? *page : boost::json::value();
    }

    std::vector<std::int64_t> sequences(const boost::json::value& page)
    {
        std::vector<std::int64_t> out;
        for (const auto& event : page.at("events").as_array())
            out.push_back(event.at("sequence").as_int64());
        return out;
    }
};

TEST_F(TimelineCommands, PagesRunBackwardsAndEachPageIsOldestFirst)
{
    for (int sequence = 1; sequence <= 5; ++sequence)
        insert_event(sequence, sequence % 2 ? std::optional<std::string>("ws-a") : std::nullopt, 1, "task.created");
    auto first = list({.limit = 2});
    EXPECT_EQ(sequences(first), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(first.at("hasMore"), true);
    EXPECT_EQ(first.at("nextBeforeSequence"), 4);
    EXPECT_EQ(first.at("total"), 5);
    auto last = list({.before_sequence = 3, .limit = 2});
    EXPECT_EQ(sequences(last), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(last.at("hasMore"), false);
    auto empty = list({.before_sequence = 1});
    EXPECT_EQ(empty.at("events").as_array().size(), 0u);
    EXPECT_TRUE(empty.at("nextBeforeSequence").is_null());
    EXPECT_EQ(empty.at("total"), 5);
    EXPECT_EQ(sequences(list({.workspace_id = "ws-a"})), (std::vector<std::int64_t>{1, 3, 5}));

    auto event = list({.limit = 1}).at("events").at(0);
    std::vector<std::string> keys;
    for (const auto& member : event.as_object())
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sequence", "occurredAt", "payload", "source", "summary", "type",
                                              "workspaceId"}));
    EXPECT_EQ(event.at("workspaceId"), "ws-a");
}

TEST_F(TimelineCommands, FiltersByRunTaskAndText)
{
    const std::string run = "7f3a0c2e-8d4b-4f6a-9b1c-2d3e4f5a6b7c";
    const std::string other_run = "11111111-2222-4333-8444-555555555555";
    const std::string task = "99999999-2222-4333-8444-555555555555";
    insert_event(1, "ws-a", 1, "agent.run.started", R"({"runId":")" + run + R"("})");
    insert_event(2, "ws-a", 1, "agent.run.retried", R"({"previousRunId":")" + run + R"(","replacementRunId":"x"})");
    insert_event(3, "ws-a", 1, "agent.run.started", R"({"runId":")" + other_run + R"("})", "Ünïcode SUMMARY");
    insert_event(4, "ws-a", 1, "task.created", R"({"taskId":")" + task + R"("})");
    insert_event(5, std::nullopt, 1, "odd", "not json");
    {
        auto guard = lock_storage(database());
        ASSERT_TRUE((*guard)->execute(("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES "
                                       "('" + task + "','ws-a','p','running','t','t');"
                                       "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('" +
                                       other_run + "','" + task + "','codex','running')")
                                          .c_str()));
    }
    EXPECT_EQ(sequences(list({.run_id = run})), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(sequences(list({.task_id = task})), (std::vector<std::int64_t>{3, 4}));
    // A run filter wins over a task filter; other spellings of the id match nothing.
    EXPECT_EQ(sequences(list({.run_id = run, .task_id = task})), (std::vector<std::int64_t>{1, 2}));
    std::string upper = run;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(sequences(list({.run_id = upper})), (std::vector<std::int64_t>{}));
    EXPECT_EQ(sequences(list({.query = "  RETRIED "})), (std::vector<std::int64_t>{2}));
    // The raw payload text is searched, keys included.
    EXPECT_EQ(sequences(list({.query = "runid"})), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(sequences(list({.query = "   "})).size(), 5u);
    // lower() in SQLite folds ASCII only, so a stored upper-case non-ASCII letter is not found.
    EXPECT_EQ(sequences(list({.query = "ünïcode summary"})), (std::vector<std::int64_t>{}));
    EXPECT_EQ(sequences(list({.query = "NÏCODE"})), (std::vector<std::int64_t>{3}));
    auto odd = list({.query = "odd"});
    EXPECT_EQ(boost::json::serialize(odd.at("events").at(0).at("payload")), "{}");
}

TEST_F(TimelineCommands, RefusesRequestsOutsideTheirBounds)
{
    const PhaseTenBlackboxTimelineRequest refused[] = {
        {.limit = 0},
        {.limit = -1},
        {.limit = 201},
        {.before_sequence = 0},
        {.query = std::string(201, 'q')},
        {.run_id = "run-1"},
        {.task_id = "task"},
        {.run_id = "7f3a0c2e-8d4b-4f6a-9b1c-2d3e4f5a6b7c", .task_id = "bad"},
        {.workspace_id = "a/b"},
    };
    for (const auto& request : refused) {
        auto page = phase_ten_list_blackbox_timeline(*state, request);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message, std::string("The desktop request is invalid."));
    }
    EXPECT_TRUE(phase_ten_list_blackbox_timeline(*state, {.limit = 200, .query = "  " + std::string(200, 'q') + " "}));
    EXPECT_FALSE(record::read<PhaseTenBlackboxTimelineRequest>(boost::json::parse(R"({"limit":null})")));
    EXPECT_EQ(record::read<PhaseTenBlackboxTimelineRequest>(boost::json::parse("{}"))->limit, 120);
    EXPECT_FALSE(record::read<PhaseTenEmptyRequest>(boost::json::parse(R"({"x":1})")));
}

TEST_F(TimelineCommands, DiagnosticsAndCleanUpFollowTheRetention)
{
    auto empty = phase_ten_get_blackbox_storage_diagnostics(*state, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(boost::json::serialize(*empty),
              R"({"eligibleBytes":0,"eligibleEventCount":0,"estimatedBytes":0,"eventCount":0,"lastCleanupAt":null,)"
              R"("newestAt":null,"oldestAt":null,"retentionDays":null,"workspaceUsage":[]})");
    insert_event(1, "ws-b", 40, "task.created");
    insert_event(2, std::nullopt, 31, "task.created");
    insert_event(3, "ws-a", 29, "task.created");
    insert_event(4, "ws-b", 1, "task.created");
    insert_event(5, std::nullopt, 1, "task.created");

    auto kept = phase_ten_cleanup_blackbox_history(*state, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->at("deletedEvents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_meta WHERE key = 'blackbox_last_cleanup_at'"), 0);

    auto usage = phase_ten_get_blackbox_storage_diagnostics(*state, {})->at("workspaceUsage").as_array();
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_TRUE(usage[0].at("workspaceId").is_null());
    EXPECT_EQ(usage[1].at("workspaceId"), "ws-b");
    EXPECT_EQ(usage[2].at("workspaceId"), "ws-a");

    set_blackbox(R"({"retentionDays":30})");
    auto before = phase_ten_get_blackbox_storage_diagnostics(*state, {});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->at("retentionDays"), 30);
    EXPECT_EQ(before->at("eligibleEventCount"), 2);
    auto cleaned = phase_ten_cleanup_blackbox_history(*state, {});
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->at("deletedEvents"), 2);
    EXPECT_EQ(cleaned->at("estimatedBytesReclaimed"), before->at("eligibleBytes"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
    EXPECT_EQ(phase_ten_get_blackbox_storage_diagnostics(*state, {})->at("lastCleanupAt"), cleaned->at("finishedAt"));

    set_blackbox(R"({"retentionDays":-5})");
    EXPECT_EQ(phase_ten_cleanup_blackbox_history(*state, {})->at("deletedEvents"), 3);
    set_blackbox(R"({"retentionDays":9000000000})");
    insert_event(1, std::nullopt, 1, "task.created");
    EXPECT_EQ(phase_ten_cleanup_blackbox_history(*state, {})->at("deletedEvents"), 0);
}

}  // namespace
}  // namespace qm::testing
