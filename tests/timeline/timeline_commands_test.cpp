/*
 * Runs the timeline's listing, diagnostics and clean-up commands on a real store and checks the
 * replies as the JSON the interface receives. The fixture's helpers call a command, report a
 * failure and convert the reply; events come from insert_event, while tasks and runs are added
 * with raw SQL. The largest test generates a mixed history and compares every page and total with
 * ScannedListing, which computes the same answer by plain scanning. The remaining tests cover
 * paging, filters, request bounds, totals that follow changes, and retention.
 */
#include "timeline/timeline_commands.h"

#include "timeline/timeline_fixture.h"

#include "common/json/record.h"
#include "common/text.h"
#include "storage/store.h"
#include "workspace_files/search_text.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>

namespace qm::testing {
namespace {

// Each helper turns a failed command into a recorded failure and a JSON null, so the test goes on
// to its next access instead of reading an absent reply.
class TimelineCommands : public TimelineStore {
protected:
    boost::json::value list(ListTimelineRequest request)
    {
        auto page = list_blackbox_timeline(*state, request);
        EXPECT_TRUE(page) << (page ? "" : page.error().code);
        return page ? record::write(*page) : boost::json::value();
    }

    boost::json::value diagnostics()
    {
        auto reply = get_blackbox_storage_diagnostics(*state, {});
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().code);
        return reply ? record::write(*reply) : boost::json::value();
    }

    boost::json::value clean_up()
    {
        auto reply = cleanup_blackbox_history(*state, {});
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().code);
        return reply ? record::write(*reply) : boost::json::value();
    }

    // Keeps the order of the page, so comparing with a list checks the order as well as the
    // contents.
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
    // The newest two of five events are 4 and 5, shown oldest first. The cursor for the next page
    // is the lowest sequence shown, 4, and the total counts all five events, not the page.
    auto first = list({.limit = 2});
    EXPECT_EQ(sequences(first), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(first.at("hasMore"), true);
    EXPECT_EQ(first.at("nextBeforeSequence"), 4);
    EXPECT_EQ(first.at("total"), 5);
    // The cursor is exclusive: before 3 leaves 1 and 2. The page is full, yet hasMore is false, so
    // a full page alone does not mean that more follow.
    auto last = list({.before_sequence = 3, .limit = 2});
    EXPECT_EQ(sequences(last), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(last.at("hasMore"), false);
    // Nothing lies before sequence 1, so there is no cursor to hand on, but the total is still
    // that of the whole history.
    auto empty = list({.before_sequence = 1});
    EXPECT_EQ(empty.at("events").as_array().size(), 0u);
    EXPECT_TRUE(empty.at("nextBeforeSequence").is_null());
    EXPECT_EQ(empty.at("total"), 5);
    EXPECT_EQ(sequences(list({.workspace_id = "ws-a"})), (std::vector<std::int64_t>{1, 3, 5}));

    // One event is enough to fix the member names and their order: id and sequence first, the rest
    // alphabetical.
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
    // The five events each reach a filter by another way: 1 names the run directly, 2 as the
    // previous run, 3 belongs to the task only through a row in agent_runs, 4 names the task
    // itself, and 5 has a payload that is not JSON.
    insert_event(1, "ws-a", 1, "agent.run.started", R"({"runId":")" + run + R"("})");
    insert_event(2, "ws-a", 1, "agent.run.retried", R"({"previousRunId":")" + run + R"(","replacementRunId":"x"})");
    insert_event(3, "ws-a", 1, "agent.run.started", R"({"runId":")" + other_run + R"("})", "Ünïcode SUMMARY");
    insert_event(4, "ws-a", 1, "task.created", R"({"taskId":")" + task + R"("})");
    insert_event(5, std::nullopt, 1, "odd", "not json");
    {
        // The braces end the storage lock before the listings below need the store.
        auto guard = lock_storage(database());
        ASSERT_TRUE((*guard)->execute(("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES "
                                       "('" +
                                       task +
                                       "','ws-a','p','running','t','t');"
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
    // The query is trimmed and lowercased, and matches the type agent.run.retried, not the summary
    // alone.
    EXPECT_EQ(sequences(list({.query = "  RETRIED "})), (std::vector<std::int64_t>{2}));
    // The raw payload text is searched, keys included.
    EXPECT_EQ(sequences(list({.query = "runid"})), (std::vector<std::int64_t>{1, 2, 3}));
    // A query of spaces alone is trimmed to nothing and filters nothing.
    EXPECT_EQ(sequences(list({.query = "   "})).size(), 5u);
    // lower() in SQLite folds ASCII only, so a stored upper-case non-ASCII letter is not found.
    EXPECT_EQ(sequences(list({.query = "ünïcode summary"})), (std::vector<std::int64_t>{}));
    // The query's Ï is folded to ï before the search, and the stored summary already has the small
    // ï, so event 3 is found. The search above fails on its first letter, since the stored Ü stays
    // a capital.
    EXPECT_EQ(sequences(list({.query = "NÏCODE"})), (std::vector<std::int64_t>{3}));
    auto odd = list({.query = "odd"});
    // A payload that is not JSON is reported as an empty object, though its raw text can still be
    // searched.
    EXPECT_EQ(boost::json::serialize(odd.at("events").at(0).at("payload")), "{}");
}

// The listing's SQL as it read before the indexes: every filter computed
// row by row. The pages and totals of the indexed listing must equal its.
class ScannedListing {
public:
    explicit ScannedListing(Database& database) : database_(database) {}

    // Returns the page's sequences oldest first, and the number of events that match on all pages
    // together. Conditions and values are built side by side: placeholders are bound by position,
    // so a value must be added in the same order as its condition.
    std::pair<std::vector<std::int64_t>, std::int64_t> page(const ListTimelineRequest& request)
    {
        // json_extract raises an error on malformed JSON, so the CASE turns such a payload into
        // NULL, which equals no id. The table prefix names the outer events row when the
        // expression stands inside the subquery on agent_runs.
        auto field = [](const std::string& key, const std::string& table = "") {
            auto column = table + "payload_json";
            return "(CASE WHEN json_valid(" + column + ") THEN json_extract(" + column + ", '$." + key + "') END)";
        };
        std::vector<std::string> conditions;
        std::vector<std::string> values;
        if (request.workspace_id) {
            conditions.push_back("workspace_id = ?");
            values.push_back(*request.workspace_id);
        }
        if (request.run_id) {
            conditions.push_back("(" + field("runId") + " = ? OR " + field("previousRunId") + " = ? OR " +
                                 field("replacementRunId") + " = ?)");
            // The id is bound once for each of the three payload fields.
            values.insert(values.end(), 3, *request.run_id);
        } else if (request.task_id) {
            // An event belongs to a task if it names the task, or if a run it names in any of the
            // three fields is one of the task's runs. The id is bound twice, once for each way.
            conditions.push_back(
                "(" + field("taskId") + " = ? OR EXISTS (SELECT 1 FROM agent_runs WHERE agent_runs.task_id = ? AND (" +
                field("runId", "events.") + " = agent_runs.id OR " + field("previousRunId", "events.") +
                " = agent_runs.id OR " + field("replacementRunId", "events.") + " = agent_runs.id)))");
            values.insert(values.end(), 2, *request.task_id);
        }
        auto query = request.query ? std::string(trim(*request.query)) : std::string();
        if (!query.empty()) {
            // Uses instr and not LIKE, so % and _ in a query are ordinary characters. The fields
            // are joined with single spaces, so a match may begin in the summary and end in the
            // payload.
            conditions.push_back("instr(lower(summary || ' ' || type || ' ' || source || ' ' || payload_json), ?) > 0");
            values.push_back(lowercase_text(query));
        }
        auto where = [](const std::vector<std::string>& parts) {
            std::string text;
            for (const auto& part : parts)
                text += (text.empty() ? " WHERE " : " AND ") + part;
            return text;
        };
        // The total must not depend on the cursor, so only this copy receives it.
        auto page_conditions = conditions;
        // The cursor is written into the text without a placeholder, which lets both statements
        // share one numbering of bound values even though the cursor comes first.
        if (request.before_sequence)
            page_conditions.insert(page_conditions.begin(), "sequence < " + std::to_string(*request.before_sequence));
        // One lock covers both statements, so the page and the total describe the same rows.
        auto guard = lock_storage(database_);
        auto rows = (*guard)->prepare("SELECT sequence FROM events" + where(page_conditions) +
                                      " ORDER BY sequence DESC LIMIT " + std::to_string(request.limit));
        auto total = (*guard)->prepare("SELECT COUNT(*) FROM events" + where(conditions));
        // SQLite numbers bound parameters from 1, hence i + 1.
        for (std::size_t i = 0; i < values.size(); ++i) {
            rows->bind(static_cast<int>(i + 1), values[i]);
            total->bind(static_cast<int>(i + 1), values[i]);
        }
        std::vector<std::int64_t> sequences;
        // Rows arrive newest first because the limit must keep the newest; inserting at the front
        // turns the page oldest first.
        while (rows->step().value())
            sequences.insert(sequences.begin(), rows->int64(0).value());
        EXPECT_TRUE(total->step().value());
        return {sequences, total->int64(0).value()};
    }

private:
    Database& database_;
};

TEST_F(TimelineCommands, IndexedPagesAndTotalsEqualTheRowByRowListing)
{
    // A generated history: runs of tasks referenced in every payload field
    // the filters read, payloads that are not JSON, summaries in mixed case
    // with non-ASCII letters and quotes.
    auto uuid = [](int n) {
        // The text is 36 characters plus the terminator, so 40 bytes hold it. For example uuid(3)
        // ends in 000000000003.
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return std::string(text);
    };
    const char* const SUMMARIES[] = {"Ran command",
                                     "Edited file",
                                     "Deploy ROLLBACK requested",
                                     "Ünïcode Ärger",
                                     "Said \"hello\" to the user",
                                     "Agent run started",
                                     "x"};
    const char* const TYPES[] = {"agent.tool.completed", "agent.run.started", "agent.run.retried", "task.created"};
    {
        auto guard = lock_storage(database());
        // One transaction for more than a thousand inserts, which spares a commit for each of
        // them.
        ASSERT_TRUE((*guard)->execute("BEGIN"));
        // Task uuid(1000 + t) owns the runs 5t to 5t + 4, so uuid(1000) owns 0 to 4 and uuid(1002)
        // owns 10 to 14.
        for (int task = 0; task < 4; ++task) {
            ASSERT_TRUE((*guard)->execute(("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) "
                                           "VALUES ('" +
                                           uuid(1000 + task) + "','ws-a','p','running','t','t')")
                                              .c_str()));
            for (int run = task * 5; run < task * 5 + 5; ++run)
                ASSERT_TRUE((*guard)->execute(("INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('" +
                                               uuid(run) + "','" + uuid(1000 + task) + "','codex','running')")
                                                  .c_str()));
        }
        // A task with more runs than are compared as a list.
        for (int run = 2'000; run < 3'000; ++run)
            ASSERT_TRUE((*guard)->execute(("INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('" + uuid(run) +
                                           "','" + uuid(1003) + "','codex','running')")
                                              .c_str()));
        ASSERT_TRUE((*guard)->execute("COMMIT"));
    }
    for (int i = 1; i <= 1'500; ++i) {
        // Every payload ends with a "state" member, "settled" in even
        // events and "pending" in odd ones (the text that is not JSON holds
        // one too, cut the same way).
        std::string state = std::string(R"("state":")") + (i % 2 ? "pending" : "settled") + "\"";
        std::string payload;
        // The remainder picks one of six payload forms. Runs go up to uuid(22) although the loop
        // above stored only 0 to 19 in that range, and tasks go up to uuid(1004), so some events
        // name a run or a task that has no row.
        switch (i % 6) {
        case 0: payload = R"({"runId":")" + uuid(i % 23) + R"(","status":"completed",)" + state + "}"; break;
        case 1:
            payload = R"({"previousRunId":")" + uuid(i % 23) + R"(","replacementRunId":")" + uuid(i % 19) + R"(",)" +
                      state + "}";
            break;
        // "settled" twice in one event, in two members.
        case 2:
            payload = R"({"taskId":")" + uuid(1000 + i % 5) + R"(","tool":"Bash","note":"settled twice",)" + state +
                      "}";
            break;
        // Holds a run id in text that is not JSON: a search for the text must find it, while a run
        // filter must not.
        case 3: payload = "not json," + state + " runId " + uuid(i % 23); break;
        // Here the run id is a number, so no run filter matches it, but a search for the key does.
        case 4: payload = R"({"runId":42,"note":"ROLLBACK ärger",)" + state + "}"; break;
        default: payload = R"({"n":1,)" + state + "}";
        }
        // Remainder 1 goes to ws-a, 2 to ws-b and 0 to no workspace. Seven summaries share no
        // factor with the six payload forms, so over 1,500 events each summary meets each form.
        insert_event(i, i % 3 ? std::optional<std::string>(i % 3 == 1 ? "ws-a" : "ws-b") : std::nullopt, 1,
                     TYPES[i % 4], payload, SUMMARIES[i % 7]);
    }
    // Some events go, as a clean-up would remove them; the search forgets them.
    // Some move to another workspace, some get another summary.
    {
        auto guard = lock_storage(database());
        // Each statement touches 30 of the 1,500 events, which leaves 1,470. They run after the
        // inserts, so whatever the listing keeps beside the events has to follow deletions, moves
        // and changed summaries too.
        ASSERT_TRUE((*guard)->execute("DELETE FROM events WHERE sequence % 50 = 7;"
                                      "UPDATE events SET workspace_id = 'ws-b' WHERE sequence % 50 = 11;"
                                      "UPDATE events SET workspace_id = NULL WHERE sequence % 50 = 13;"
                                      "UPDATE events SET summary = 'Ran command' WHERE sequence % 50 = 17;"));
    }

    std::vector<ListTimelineRequest> requests;
    for (auto workspace : {std::optional<std::string>(), std::optional<std::string>("ws-b"),
                           std::optional<std::string>("ws-a"), std::optional<std::string>("ws-empty")}) {
        // Filter 0 sets neither a run nor a task, 1 a run that events name, 2 and 3 tasks with
        // five runs each, 4 a run that no event names, and 5 the task with more than a thousand
        // runs.
        for (int filter = 0; filter < 6; ++filter) {
            for (std::optional<std::string> query :
                 {std::optional<std::string>(), std::optional<std::string>("ran command"),
                  std::optional<std::string>("ROLLBACK"), std::optional<std::string>("rä"),
                  std::optional<std::string>("Ärger"), std::optional<std::string>("ärger"),
                  std::optional<std::string>("\"hello\""), std::optional<std::string>("runid"),
                  std::optional<std::string>("x"), std::optional<std::string>("no such words"),
                  // Rare enough to be found through the index with no other filter.
                  std::optional<std::string>("8000-000000000003"),
                  // Begun in the head and run on into the payload: from one
                  // head (through the heads' index), from a few, from all.
                  std::optional<std::string>("x task.created orchestrator not json"),
                  std::optional<std::string>("ran command agent.tool.completed orchestrator {\"runid\""),
                  std::optional<std::string>("started orchestrator not json"),
                  std::optional<std::string>("orchestrator {\"runid\""),
                  // In every event, in half, in half and twice in some, in a
                  // head and a payload, and across two members.
                  std::optional<std::string>("\"state\""), std::optional<std::string>("pending"),
                  std::optional<std::string>("settled"), std::optional<std::string>("completed"),
                  std::optional<std::string>("bash\",\"note"),
                  // In many events, none of them in a workspace.
                  std::optional<std::string>("not json")}) {
                ListTimelineRequest request;
                request.workspace_id = workspace;
                request.query = query;
                // Small enough to force paging: with no filter the 1,470 events take 37 pages, the
                // last of 30.
                request.limit = 40;
                if (filter == 1)
                    request.run_id = uuid(3);
                if (filter == 2)
                    request.task_id = uuid(1000);
                if (filter == 3)
                    request.task_id = uuid(1002);
                if (filter == 4)
                    request.run_id = uuid(99);
                // The row-by-row listing checks the thousand runs in each
                // event: one text is enough there.
                if (filter == 5 && (workspace || query != "completed"))
                    continue;
                // Reached once, without a workspace and with the query "completed". Together with
                // the 21 queries under 4 workspaces and 5 filters that makes 421 requests.
                if (filter == 5)
                    request.task_id = uuid(1003);
                requests.push_back(request);
            }
        }
    }
    ScannedListing scanned(database());
    int nonempty = 0;
    // Taken by value, because the loop below moves the cursor in its own copy.
    for (auto request : requests) {
        // Every page back to the start.
        for (;;) {
            // The expected total is computed again for each page, so a total that shifted with the
            // cursor would be caught.
            auto [expected_rows, expected_total] = scanned.page(request);
            auto page = list(request);
            auto label = request.query.value_or("-") + " run " + request.run_id.value_or("-") + " task " +
                         request.task_id.value_or("-") + " ws " + request.workspace_id.value_or("-");
            ASSERT_EQ(sequences(page), expected_rows) << label;
            ASSERT_EQ(page.at("total").as_int64(), expected_total) << label;
            // Two empty pages also compare as equal, so the pages that hold rows are counted; the
            // check at the end fails if the history or the filters stop producing matches.
            nonempty += expected_rows.empty() ? 0 : 1;
            if (!page.at("hasMore").as_bool())
                break;
            // The cursor is read only when more pages follow, since it is null on an empty page.
            request.before_sequence = page.at("nextBeforeSequence").as_int64();
        }
    }
    EXPECT_GT(nonempty, 100);
}

TEST_F(TimelineCommands, RefusesRequestsOutsideTheirBounds)
{
    // Together with the accepted request below this fixes the limit at 1 to 200. The pair with a
    // valid run and a bad task shows that the task id is checked even though the run filter would
    // win.
    const ListTimelineRequest refused[] = {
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
        auto page = list_blackbox_timeline(*state, request);
        ASSERT_FALSE(page);
        // Each refusal carries the same general text, which does not say which field was wrong.
        EXPECT_EQ(page.error().message, std::string("The desktop request is invalid."));
    }
    // The length is measured after trimming: this query has 203 characters, of which 200 remain.
    EXPECT_TRUE(list_blackbox_timeline(*state, {.limit = 200, .query = "  " + std::string(200, 'q') + " "}));
    // An explicit null is refused, whereas an absent limit takes the default of 120 checked below.
    EXPECT_FALSE(record::read<ListTimelineRequest>(boost::json::parse(R"({"limit":null})")));
    // Refused by the name the interface knows the request by.
    EXPECT_EQ(record::read<ListTimelineRequest>(boost::json::parse("null")).error(),
              "invalid type: null, expected struct PhaseTenBlackboxTimelineRequest");
    EXPECT_EQ(record::read<ListTimelineRequest>(boost::json::parse("{}"))->limit, 120);
    // A command without arguments still refuses a member it does not know.
    EXPECT_FALSE(record::read<PhaseTenEmptyRequest>(boost::json::parse(R"({"x":1})")));
}

TEST_F(TimelineCommands, TheTotalFollowsEveryChangeBetweenPages)
{
    for (int sequence = 1; sequence <= 5; ++sequence)
        insert_event(sequence, "ws-a", 1, "task.created");
    // Both listings run before any change, so a total remembered from here would show up as stale
    // in the checks below.
    EXPECT_EQ(list({.limit = 2}).at("total"), 5);
    EXPECT_EQ(list({.limit = 2, .workspace_id = "ws-a"}).at("total"), 5);
    // Recorded through the application's connection.
    insert_event(6, "ws-b", 1, "task.created");
    // All six events are counted although the cursor hides the newest three from this page.
    EXPECT_EQ(list({.before_sequence = 4, .limit = 2}).at("total"), 6);
    // The new event belongs to ws-b, so the total for ws-a must stay at 5.
    EXPECT_EQ(list({.limit = 2, .workspace_id = "ws-a"}).at("total"), 5);
    // Written by another connection to the same file.
    auto other = open_connection(temp.path() / "data" / DATABASE_FILE_NAME);
    ASSERT_TRUE(other) << other.error().debug_string();
    // This write does not pass through the application's own connection, so a total kept up only
    // by the application's writes would miss it.
    ASSERT_TRUE(other->execute("DELETE FROM events WHERE sequence = 1"));
    // Event 1 was in ws-a, so both totals fall by one: from 6 to 5 overall and from 5 to 4 in that
    // workspace.
    EXPECT_EQ(list({.before_sequence = 4, .limit = 2}).at("total"), 5);
    EXPECT_EQ(list({.limit = 2, .workspace_id = "ws-a"}).at("total"), 4);
}

TEST_F(TimelineCommands, DiagnosticsAndCleanUpFollowTheRetention)
{
    // An empty store answers with zeros, nulls and an empty list instead of an error, and
    // retentionDays is null because no preference is set.
    auto empty = diagnostics();
    EXPECT_EQ(boost::json::serialize(empty),
              R"({"eligibleBytes":0,"eligibleEventCount":0,"estimatedBytes":0,"eventCount":0,"lastCleanupAt":null,)"
              R"("newestAt":null,"oldestAt":null,"retentionDays":null,"workspaceUsage":[]})");
    // The third argument is the age in days. With a retention of 30 days, set later, the events
    // aged 40 and 31 are past it and the one aged 29 is just inside.
    insert_event(1, "ws-b", 40, "task.created");
    insert_event(2, std::nullopt, 31, "task.created");
    insert_event(3, "ws-a", 29, "task.created");
    insert_event(4, "ws-b", 1, "task.created");
    insert_event(5, std::nullopt, 1, "task.created");

    // Without a retention nothing is deleted, however old, and no clean-up time is recorded; the
    // reply still has all three of its members.
    auto kept = clean_up();
    EXPECT_EQ(kept.at("deletedEvents"), 0);
    EXPECT_EQ(kept.at("estimatedBytesReclaimed"), 0);
    EXPECT_EQ(kept.as_object().size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_meta WHERE key = 'blackbox_last_cleanup_at'"), 0);

    auto usage = diagnostics().at("workspaceUsage").as_array();
    ASSERT_EQ(usage.size(), 3u);
    // Events without a workspace have a row of their own with a null id. ws-b comes before ws-a,
    // so the rows are not sorted by name; ws-a, with a single event, is last.
    EXPECT_TRUE(usage[0].at("workspaceId").is_null());
    EXPECT_EQ(usage[1].at("workspaceId"), "ws-b");
    EXPECT_EQ(usage[2].at("workspaceId"), "ws-a");
    EXPECT_EQ(usage[2].at("eventCount"), 1);
    // With only one event the newest and the oldest time are the same.
    EXPECT_EQ(usage[2].at("newestAt"), usage[2].at("oldestAt"));
    EXPECT_EQ(usage[2].as_object().size(), 5u);
    // The totals are the workspaces' figures added up.
    auto all = diagnostics();
    std::int64_t bytes = 0;
    for (const auto& row : usage)
        bytes += row.at("estimatedBytes").as_int64();
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(all.at("estimatedBytes"), bytes);
    EXPECT_EQ(all.at("eventCount"), 5);
    EXPECT_EQ(all.at("oldestAt").as_string(), text("SELECT MIN(occurred_at) FROM events"));
    EXPECT_EQ(all.at("newestAt").as_string(), text("SELECT MAX(occurred_at) FROM events"));

    set_timeline_preferences(R"({"retentionDays":30})");
    // Taken before the clean-up, because the bytes it calls eligible are compared with the bytes
    // reported as reclaimed.
    auto before = diagnostics();
    EXPECT_EQ(before.at("retentionDays"), 30);
    EXPECT_EQ(before.at("eligibleEventCount"), 2);
    auto cleaned = clean_up();
    EXPECT_EQ(cleaned.at("deletedEvents"), 2);
    EXPECT_EQ(cleaned.at("estimatedBytesReclaimed"), before.at("eligibleBytes"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
    // The recorded time is the very one the reply gave, so the two can be compared as they stand.
    EXPECT_EQ(diagnostics().at("lastCleanupAt"), cleaned.at("finishedAt"));

    // A negative retention is not treated as unset: it removes all three events that remain, those
    // only a day old included.
    set_timeline_preferences(R"({"retentionDays":-5})");
    EXPECT_EQ(clean_up().at("deletedEvents"), 3);
    // Nine thousand million days do not fit in 32 bits and reach back far beyond any stored date.
    // The clean-up must still succeed and keep the event; sequence 1 can be used again because the
    // table is empty by now.
    set_timeline_preferences(R"({"retentionDays":9000000000})");
    insert_event(1, std::nullopt, 1, "task.created");
    EXPECT_EQ(clean_up().at("deletedEvents"), 0);
}

}  // namespace
}  // namespace qm::testing
