/*
 * Checks what opening a store does to a database laid down under an earlier schema: which columns,
 * tables, indexes and triggers it gains, and how its rows are repaired. Most tests seed a
 * temporary directory through `open_legacy`, which writes the old schema with the test's own SQL
 * and then opens the store, so the upgrade has run by the time a query reads back the result. The
 * event tests put a different stage of the search tables on top of the old `events` table, then
 * change events to see whether the triggers keep the counts in step. The path test seeds a current
 * store and opens it a second time, and the last test calls `migrate_schema` directly.
 */
#include "storage/migrations/upgrades.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace qm {
namespace {

using testing::query;
using testing::query_value;
using testing::SqliteFile;
using testing::TempDir;

// The events table as stores kept it before the timeline's indexes and search.
const char* const EVENTS_TABLE = R"sql(
      CREATE TABLE events (id TEXT PRIMARY KEY, workspace_id TEXT, sequence INTEGER NOT NULL,
        occurred_at TEXT NOT NULL, type TEXT NOT NULL, source TEXT NOT NULL, summary TEXT NOT NULL,
        payload_json TEXT NOT NULL DEFAULT '{}');
      CREATE INDEX events_sequence_idx ON events(sequence DESC);
)sql";

// `rows` is appended to the legacy schema as plain SQL, so it may hold table and trigger
// definitions as well as inserts. It is written before the open, which is why the upgrade sees it.
// The caller keeps `temp` alive for as long as it uses the database, and checks the returned
// pointer before dereferencing it.
std::shared_ptr<Database> open_legacy(TempDir& temp, const std::string& rows)
{
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) + rows);
    return testing::open_test_store(temp.path());
}

// Upgrades a legacy store with no rows and compares it, table by table, with one created from
// nothing. A column given only to new stores, or only to upgraded ones, makes the two sets differ.
TEST(SchemaUpgrade, OlderTablesGainEveryLaterColumn)
{
    TempDir legacy;
    ASSERT_TRUE(open_legacy(legacy, ""));
    TempDir fresh;
    ASSERT_TRUE(open_store(fresh.path()));

    // Neither store handle above outlives its assertion, so both files are read here through
    // connections of their own.
    SqliteFile upgraded(legacy / DATABASE_FILE_NAME);
    SqliteFile current(fresh / DATABASE_FILE_NAME);
    for (const auto& table : current.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        auto upgraded_columns = testing::column_names(upgraded, *table[0]);
        auto current_columns = testing::column_names(current, *table[0]);
        // Compared as sets because the order may differ: an added column goes to the end of an
        // existing table, while a new table can declare it in the middle. The `workspaces` checks
        // below show such a difference.
        EXPECT_EQ(std::set<std::string>(upgraded_columns.begin(), upgraded_columns.end()),
                  std::set<std::string>(current_columns.begin(), current_columns.end()))
            << *table[0];
    }
    // `project_id` is in no CREATE statement: always the last column.
    EXPECT_EQ(testing::column_names(current, "workspaces").back(), "project_id");
    EXPECT_EQ(testing::column_names(upgraded, "workspaces").back(), "is_visible");
}

// The same insert gives a different `has_user_input` depending on the store's history: 1 where the
// table existed before the column, 0 where the store is new.
TEST(SchemaUpgrade, TranscriptsOlderThanTheColumnCountAsHavingUserInput)
{
    TempDir legacy;
    auto database = open_legacy(legacy, R"sql(
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('w', '/w', 'w', 'm', 'c', 'x');
      INSERT INTO terminal_transcripts (workspace_id, terminal_id, output, updated_at) VALUES ('w', 'old', '', 'x');
    )sql");
    ASSERT_TRUE(database);
    // Inserted after the upgrade and without naming `has_user_input`. It reads 1 as well, so the
    // value comes from the added column's default and not from a single update of the rows present
    // at the time.
    testing::exec(*database, "INSERT INTO terminal_transcripts (workspace_id, terminal_id, output, updated_at) "
                             "VALUES ('w', 'new', '', 'x')");
    EXPECT_EQ(query(*database, "SELECT terminal_id, has_user_input FROM terminal_transcripts ORDER BY terminal_id"),
              (std::vector<testing::Row>{{"new", "1"}, {"old", "1"}}));

    // In a new store the same column defaults to 0, so a transcript counts as having user input
    // only when a writer says so.
    TempDir fresh;
    auto store = open_store(fresh.path());
    ASSERT_TRUE(store);
    testing::exec(*store->database, R"sql(
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('w', '/w', 'w', 'm', 'c', 'x');
      INSERT INTO terminal_transcripts (workspace_id, terminal_id, output, updated_at) VALUES ('w', 'new', '', 'x');
    )sql");
    EXPECT_EQ(query_value(*store->database, "SELECT has_user_input FROM terminal_transcripts"), "0");
}

TEST(SchemaUpgrade, RepositoryPathIsFilledFromThePathWhenAdded)
{
    // The legacy row is inserted without a `repository_path`, and after the open it holds the
    // row's own `path`, not NULL or an empty string.
    TempDir legacy;
    auto database = open_legacy(legacy, R"sql(
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('w', '/src/w', 'w', 'm', 'c', 'x');
    )sql");
    ASSERT_TRUE(database);
    EXPECT_EQ(query_value(*database, "SELECT repository_path FROM workspaces"), "/src/w");
}

// The backfill takes the latest event that counts as activity. For `busy` that is e2 on
// 2024-03-05: e1 is earlier, while e3 has the system role and e4 is a status event, so their later
// dates are passed over. `quiet` has only a system message and a completed turn, so it gets
// 2024-01-02, the date in both its `created_at` and `updated_at`.
TEST(SchemaUpgrade, LastActivityIsBackfilledFromActivityEvents)
{
    TempDir legacy;
    auto database = open_legacy(legacy, R"sql(
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('w', '/w', 'w', 'm', 'c', 'x');
      INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status,
        worktree_path, branch_name, base_commit, created_at, updated_at)
        VALUES ('busy', 'w', 't', 'codex', 'x', 'standard', 'idle', '', '', '', '2024-01-01', '2024-01-01'),
               ('quiet', 'w', 't', 'codex', 'x', 'standard', 'idle', '', '', '', '2024-01-02', '2024-01-02');
      INSERT INTO workspace_thread_events (id, thread_id, sequence, occurred_at, kind, role) VALUES
        ('e1', 'busy', 1, '2024-03-01', 'user-message', NULL),
        ('e2', 'busy', 2, '2024-03-05', 'assistant-message', 'assistant'),
        ('e3', 'busy', 3, '2024-03-09', 'assistant-message', 'system'),
        ('e4', 'busy', 4, '2024-03-10', 'status', NULL),
        ('e5', 'quiet', 1, '2024-04-01', 'assistant-message', 'system'),
        ('e6', 'quiet', 2, '2024-04-02', 'turn-completed', NULL);
    )sql");
    ASSERT_TRUE(database);
    EXPECT_EQ(query(*database, "SELECT id, last_activity_at FROM workspace_threads ORDER BY id"),
              (std::vector<testing::Row>{{"busy", "2024-03-05"}, {"quiet", "2024-01-02"}}));
}

// Seeds one team with runs in two workspaces and one team with none, plus two board cards, one of
// them pointing at a run that has no row.
TEST(SchemaUpgrade, TeamsAndBoardCardsAreRepaired)
{
    TempDir legacy;
    auto database = open_legacy(legacy, R"sql(
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES
        ('w1', '/w1', 'w', 'm', 'c', 'x'), ('w2', '/w2', 'w', 'm', 'c', 'x'), ('w3', '/w3', 'w', 'm', 'c', 'x');
      INSERT INTO teams (id, name, definition_json, created_at, updated_at) VALUES
        ('with-runs', 'a', '{}', 'x', 'x'), ('no-runs', 'b', '{}', 'x', 'x');
      INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, created_at, updated_at)
        VALUES ('old', 'with-runs', 'w1', 'p', 'completed', '{}', '2024-01-01', 'x'),
               ('new', 'with-runs', 'w2', 'p', 'completed', '{}', '2024-02-01', 'x');
      INSERT INTO team_board_items (id, team_id, title, column_name, run_id) VALUES
        ('kept', 'with-runs', 'x', 'todo', 'new'), ('gone', 'with-runs', 'x', 'todo', 'deleted-run');
    )sql");
    ASSERT_TRUE(database);
    // `with-runs` takes w2, the workspace of its newest run by `created_at` (2024-02-01 against
    // 2024-01-01). `no-runs` has nothing to derive a workspace from and still gets one: w3, which
    // is both the last inserted and the highest id of three workspaces with equal
    // `last_opened_at`.
    EXPECT_EQ(query(*database, "SELECT id, workspace_id FROM teams ORDER BY id"),
              (std::vector<testing::Row>{{"no-runs", "w3"}, {"with-runs", "w2"}}));
    // The card whose run does not exist stays on the board and only loses its reference, while a
    // card with an existing run keeps it.
    EXPECT_EQ(query(*database, "SELECT id, run_id FROM team_board_items ORDER BY id"),
              (std::vector<testing::Row>{{"gone", std::nullopt}, {"kept", "new"}}));
    // Cards are keyed by team and item after the upgrade: another team may
    // hold a card with the same item id.
    testing::exec(*database,
                  "INSERT INTO team_board_items (id, team_id, title, column_name) VALUES ('kept', 'no-runs', 'x', "
                  "'todo')");
    EXPECT_EQ(query_value(*database, "SELECT COUNT(*) FROM team_board_items WHERE id = 'kept'"), "2");
}

// With no runs and no workspaces there is nothing to assign. The store must still open, and the
// team stays with a NULL workspace, so readers of `teams` have to allow for NULL.
TEST(SchemaUpgrade, TeamsWithoutAnyWorkspaceKeepNull)
{
    TempDir legacy;
    auto database = open_legacy(
        legacy,
        "INSERT INTO teams (id, name, definition_json, created_at, updated_at) VALUES ('t', 'a', '{}', 'x', 'x');");
    ASSERT_TRUE(database);
    EXPECT_EQ(query_value(*database, "SELECT workspace_id FROM teams"), std::nullopt);
}

// The rows go into a store that already has the current schema, and the prefixes are gone after
// the next open. The cleanup therefore does not depend on the tables being old.
TEST(SchemaUpgrade, ExtendedLengthPathPrefixesAreRemoved)
{
    struct Case {
        const char* stored;
        const char* expected;
    };
    // The two prefixed forms are cut differently. A drive path just loses `\\?\`, but for a
    // network path `\\?\UNC\` has to become `\\`, or the result would no longer name a server. The
    // last two rows carry no prefix and must come back unchanged, including the plain network path
    // that also starts with two backslashes.
    const Case cases[] = {
        {R"(\\?\UNC\server\share\repo)", R"(\\server\share\repo)"},
        {R"(\\?\C:\src\repo)", R"(C:\src\repo)"},
        {R"(\\server\share)", R"(\\server\share)"},
        {"/home/me/repo", "/home/me/repo"},
    };
    TempDir temp;
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    int n = 0;
    for (const auto& c : cases) {
        auto id = std::to_string(n++);
        // The guard belongs to one pass of the loop, so the lock is released before the next pass
        // takes it again and before the database is closed below.
        auto guard = lock_storage(*store->database);
        ASSERT_TRUE(guard);
        auto insert = (*guard)->prepare("INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at, "
                                        "repository_path) VALUES (?, ?, 'w', 'm', 'c', 'x', ?)");
        ASSERT_TRUE(insert);
        // Parameters count from 1. The same text goes into `path` and `repository_path`, so one
        // expected value covers both columns.
        insert->bind(1, id).bind(2, c.stored).bind(3, c.stored);
        ASSERT_TRUE(insert->run());
        auto project = (*guard)->prepare(
            "INSERT INTO projects (id, path, name, repository_path, created_at) VALUES (?, ?, 'p', ?, 'x')");
        ASSERT_TRUE(project);
        project->bind(1, id).bind(2, c.stored).bind(3, c.stored);
        ASSERT_TRUE(project->run());
    }
    // The right-hand side of the assignment below runs before the old store is replaced. Without
    // this reset the file would be opened again while the first handle was still held.
    store->database.reset();
    store = open_store(temp.path());
    ASSERT_TRUE(store);
    // Counting restarts at 0 so that each case finds the rows inserted under its own id.
    n = 0;
    for (const auto& c : cases) {
        auto id = std::to_string(n++);
        EXPECT_EQ(query(*store->database, "SELECT path, repository_path FROM workspaces WHERE id = '" + id + "'"),
                  (std::vector<testing::Row>{{c.expected, c.expected}}))
            << c.stored;
        EXPECT_EQ(query(*store->database, "SELECT path, repository_path FROM projects WHERE id = '" + id + "'"),
                  (std::vector<testing::Row>{{c.expected, c.expected}}))
            << c.stored;
    }
}

// Running, starting and needs-review runs count as in flight here, and one of them is kept for
// each routine. For `a` that is a-new, dated a day after a-old; a-done is newer still but
// completed, so it neither competes nor is removed. For `b` both runs have the same `created_at`,
// and the one that stays is b-second, which was inserted later and has the higher id.
TEST(SchemaUpgrade, OnlyTheNewestInFlightRunOfARoutineRemains)
{
    TempDir legacy;
    auto database = open_legacy(legacy, R"sql(
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('w', '/w', 'w', 'm', 'c', 'x');
      INSERT INTO routines (id, name, prompt, workspace_id, agent, schedule_kind, schedule_value, timezone, created_at,
        updated_at) VALUES ('a', 'a', 'p', 'w', 'codex', 'cron', '*', 'UTC', 'x', 'x'),
                           ('b', 'b', 'p', 'w', 'codex', 'cron', '*', 'UTC', 'x', 'x');
      INSERT INTO routine_runs (id, routine_id, scheduled_at, status, trigger_reason, created_at) VALUES
        ('a-old', 'a', 'x', 'running', 'schedule', '2024-01-01'),
        ('a-new', 'a', 'x', 'starting', 'schedule', '2024-01-02'),
        ('a-done', 'a', 'x', 'completed', 'schedule', '2024-01-03'),
        ('b-first', 'b', 'x', 'needs-review', 'schedule', '2024-01-01'),
        ('b-second', 'b', 'x', 'running', 'schedule', '2024-01-01');
    )sql");
    ASSERT_TRUE(database);
    EXPECT_EQ(query(*database, "SELECT id FROM routine_runs ORDER BY id"),
              (std::vector<testing::Row>{{"a-done"}, {"a-new"}, {"b-second"}}));

    // The rule also holds for later writes: b-second is still running, so the database refuses
    // another in-flight run for `b`. The refusal comes back as a failed result that carries the
    // SQLite code.
    auto guard = lock_storage(*database);
    ASSERT_TRUE(guard);
    auto second = (*guard)->execute("INSERT INTO routine_runs (id, routine_id, scheduled_at, status, trigger_reason, "
                                    "created_at) VALUES ('b-third', 'b', 'x', 'starting', 'schedule', 'x')");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().sqlite_failure()->primary_code(), 19);  // constraint
}

// A store from before the timeline's indexes gains them, its stored events
// become searchable once, and later events and deletions follow.
TEST(SchemaUpgrade, StoredEventsGainTheTimelineIndexesAndSearch)
{
    // Two payloads are not JSON, so the upgrade must get through text it cannot parse. The
    // capitals in `ROLLBACK`, `runId` and `Not JSON` show whether the stored text is lowercased
    // before it is indexed and counted.
    const std::string EVENTS = std::string(EVENTS_TABLE) + R"sql(
      INSERT INTO events VALUES ('e1', NULL, 1, 'x', 'agent.run.started', 'orchestrator', 'Deploy ROLLBACK', '{"runId":"r1"}');
      INSERT INTO events VALUES ('e2', NULL, 2, 'x', 'task.created', 'orchestrator', 'Task created', 'not json');
      INSERT INTO events VALUES ('e4', NULL, 4, 'x', 'task.created', 'orchestrator', 'Task created', 'Not JSON either');
    )sql";
    TempDir legacy;
    // `phrase` is a quoted FTS5 phrase in which a quote to be searched for is doubled, so
    // `"""runid"""` looks for `"runid"` with its quotes. It is pasted into an SQL string and so
    // must not contain a single quote. `group_concat` over no rows gives NULL, which becomes
    // "none".
    auto search = [](Database& database, const char* phrase) {
        return query_value(database, std::string("SELECT group_concat(id) FROM events WHERE rowid IN (SELECT rowid "
                                                 "FROM events_payload_search WHERE events_payload_search MATCH '") +
                                         phrase + "')")
            .value_or("none");
    };
    // Writes the table as one string of `head=events` pairs. The inner query sorts the rows, so
    // the string does not depend on the order in which events arrived.
    auto heads = [](Database& database) {
        return query_value(database, "SELECT group_concat(head || '=' || events, ';') FROM (SELECT * FROM "
                                     "events_search_heads ORDER BY head)")
            .value_or("none");
    };
    // Like `heads`, with the occurrence after a `#`: ` not json#1=1` is the first occurrence of
    // that member, held by one event.
    auto members = [](Database& database) {
        return query_value(database, "SELECT group_concat(member || '#' || occurrence || '=' || events, ';') FROM "
                                     "(SELECT * FROM events_search_members ORDER BY member, occurrence)")
            .value_or("none");
    };
    {
        // The block ends this handle's life before the store is opened again below.
        auto database = open_legacy(legacy, EVENTS);
        ASSERT_TRUE(database);
        EXPECT_EQ(search(*database, "\"not json\""), "e2,e4");
        EXPECT_EQ(search(*database, "\"\"\"runid\"\"\""), "e1");
        // The word is only in the summary of e1, and this index holds payloads. Summaries are
        // found through the heads instead.
        EXPECT_EQ(search(*database, "\"rollback\""), "none");
        // A head is the lowercased summary, type and source joined by spaces. e2 and e4 agree in
        // these three and share one row with a count of 2, although their payloads differ.
        EXPECT_EQ(heads(*database), "deploy rollback agent.run.started orchestrator=1;"
                                    "task created task.created orchestrator=2");
        // These payloads have no place to be cut, so each is a single member: the lowercased text
        // with a space in front.
        EXPECT_EQ(members(*database), " not json#1=1; not json either#1=1; {\"runid\":\"r1\"}#1=1");
        EXPECT_EQ(query_value(*database, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                         "('events_run_id_idx', 'events_previous_run_id_idx', "
                                         "'events_replacement_run_id_idx', 'events_task_id_idx', "
                                         "'events_search_head_idx')"),
                  "5");
    }
    // Opened again: the stored events are not indexed a second time.
    auto database = testing::open_test_store(legacy.path());
    ASSERT_TRUE(database);
    EXPECT_EQ(query_value(*database, "SELECT COUNT(*) FROM events_payload_search WHERE events_payload_search MATCH "
                                     "'\"json\"'"),
              "2");
    // One statement for each trigger. The new event adds to the index and the counts, the deletion
    // takes e1 out of both, and the update has to remove what e2 contributed under its old values
    // before adding the new ones.
    testing::exec(*database, "INSERT INTO events VALUES ('e3', NULL, 3, 'x', 'agent.tool.completed', 'orchestrator', "
                             "'Rollback again', '{\"note\":\"rollback\"}');"
                             "DELETE FROM events WHERE id = 'e1';"
                             "UPDATE events SET summary = 'Renamed', payload_json = '{}' WHERE id = 'e2';");
    // e3 is found by the word in its payload. The deleted e1 leaves no head with a count of 0
    // behind, and `task created` falls from 2 to 1 because e2 now counts under `renamed`.
    EXPECT_EQ(search(*database, "\"rollback\""), "e3");
    EXPECT_EQ(search(*database, "\"not json\""), "e4");
    EXPECT_EQ(heads(*database),
              "renamed task.created orchestrator=1;rollback again agent.tool.completed orchestrator=1;"
              "task created task.created orchestrator=1");
    EXPECT_EQ(members(*database), " not json either#1=1; {\"note\":\"rollback\"}#1=1; {}#1=1");
    EXPECT_EQ(query_value(*database, "PRAGMA integrity_check"), "ok");
}

// A store whose full-text table held the whole searched text gets the
// payload index and the head counts in its place, filled from its events.
TEST(SchemaUpgrade, AWholeTextSearchIndexIsReplaced)
{
    // The old trigger is created before the event, so e1 is indexed the old way, by its summary.
    // With `content=''` the table keeps no copy of the text, so the new index has to be filled
    // from `events` itself.
    const std::string EVENTS = std::string(EVENTS_TABLE) + R"sql(
      CREATE VIRTUAL TABLE events_search USING fts5(text, content='', tokenize='trigram case_sensitive 1');
      CREATE TRIGGER events_search_insert AFTER INSERT ON events BEGIN
        INSERT INTO events_search(rowid, text) VALUES (new.rowid, lower(new.summary)); END;
      INSERT INTO events VALUES ('e1', NULL, 1, 'x', 'agent.run.started', 'orchestrator', 'Ran command', '{"tool":"bash"}');
    )sql";
    TempDir legacy;
    auto database = open_legacy(legacy, EVENTS);
    ASSERT_TRUE(database);
    // FTS5 stores a virtual table in several ordinary tables whose names begin with its own, such
    // as `events_search_data`. The pattern catches those too, so a count of 0 means they went with
    // the old table. The listed names belong to the current schema and need an entry here when
    // another `events_search` object is added.
    EXPECT_EQ(query_value(*database,
                          "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'events_search%' AND name "
                          "NOT IN ('events_search_heads', 'events_search_head_idx', 'events_search_members', "
                          "'events_search_workspace_heads', 'events_search_workspace_members', "
                          "'events_search_workspace_members_insert', 'events_search_workspace_members_update', "
                          "'events_search_insert', 'events_search_delete', 'events_search_update')"),
              "0");
    EXPECT_EQ(query_value(*database, "SELECT group_concat(head || '=' || events) FROM events_search_heads"),
              "ran command agent.run.started orchestrator=1");
    // The current schema uses the trigger name `events_search_insert` again, so the name check
    // above cannot tell the old trigger from the new. This insert can: the old one would write to
    // a table that is gone. The count of 2 below is e1 from the fill and e2 from the trigger.
    testing::exec(*database, "INSERT INTO events VALUES ('e2', NULL, 2, 'x', 'task.created', 'orchestrator', "
                             "'Ran command', '{\"tool\":\"bash\"}')");
    EXPECT_EQ(query_value(*database, "SELECT COUNT(*) FROM events_payload_search WHERE events_payload_search MATCH "
                                     "'\"bash\"'"),
              "2");
    EXPECT_EQ(query_value(*database, "PRAGMA integrity_check"), "ok");
}

// A store that counts heads but not payload members gets the member counts,
// filled from its events, and triggers that keep them: each member once per
// head and slot, repeated members of one event in slots of their own.
TEST(SchemaUpgrade, StoredEventsGainTheMemberCounts)
{
    // A payload is cut after a comma that is followed by a quote. In e1 the comma inside `"a,\"b"`
    // is followed by a backslash and so does not split the string. e3 does contain such a place,
    // before `"q"`, but also a raw line break.
    const std::string EVENTS = std::string(EVENTS_TABLE) + R"sql(
      CREATE TABLE events_search_heads (head TEXT PRIMARY KEY, events INTEGER NOT NULL) WITHOUT ROWID;
      CREATE VIRTUAL TABLE events_payload_search USING fts5(text, content='', tokenize='trigram case_sensitive 1');
      CREATE TRIGGER events_search_insert AFTER INSERT ON events BEGIN
        INSERT INTO events_payload_search(rowid, text) VALUES (new.rowid, ' ' || lower(new.payload_json)); END;
      INSERT INTO events VALUES ('e1', NULL, 1, 'x', 't', 's', 'A', '{"runId":"r1","files":["a,\"b","c","c"]}');
      INSERT INTO events VALUES ('e2', NULL, 2, 'x', 't', 's', 'A', '{"runId":"r1","files":[]}');
      INSERT INTO events VALUES ('e3', NULL, 3, 'x', 't', 's', 'B', 'line one,"q":
line two');
    )sql";
    TempDir legacy;
    auto database = open_legacy(legacy, EVENTS);
    ASSERT_TRUE(database);
    auto members = [&] {
        return query_value(*database, "SELECT group_concat(head || '|' || member || '#' || occurrence || '=' || "
                                      "events, ';') FROM (SELECT * FROM events_search_members ORDER BY head, member, "
                                      "occurrence)")
            .value_or("none");
    };
    // The text with a raw line break is not valid once cut: it stays whole.
    EXPECT_EQ(members(), "a t s| {\"runid\":\"r1\",#1=2;a t s|\"c\",#1=1;a t s|\"c\"]}#2=1;"
                         "a t s|\"files\":[\"a,\\\"b\",#1=1;a t s|\"files\":[]}#1=1;"
                         "b t s| line one,\"q\":\nline two#1=1");
    // The members are counted under their head, so changing only the summary of e2 must move its
    // members from `a t s` to `b t s`. Those that were only in e1 disappear.
    testing::exec(*database, "DELETE FROM events WHERE id = 'e1'; UPDATE events SET summary = 'B' WHERE id = 'e2'");
    EXPECT_EQ(members(), "b t s| line one,\"q\":\nline two#1=1;b t s| {\"runid\":\"r1\",#1=1;"
                         "b t s|\"files\":[]}#1=1");
    testing::exec(*database, "DELETE FROM events");
    EXPECT_EQ(members(), "none");
    EXPECT_EQ(query_value(*database, "PRAGMA integrity_check"), "ok");
}

// A store that counts heads and members in all gets both counts per
// workspace, filled from its events (those with no workspace under ''), and
// triggers that keep them as events come, go, change or move.
TEST(SchemaUpgrade, StoredEventsGainTheCountsPerWorkspace)
{
    // The totals are seeded by hand because the old trigger fills only the payload index. They
    // agree with the four events: three under `a t s`, two of them with `bash` and one with `git`,
    // and one under `b t s`. The upgrade has to add the counts per workspace beside them.
    const std::string EVENTS = std::string(EVENTS_TABLE) + R"sql(
      CREATE TABLE events_search_heads (head TEXT PRIMARY KEY, events INTEGER NOT NULL) WITHOUT ROWID;
      CREATE VIRTUAL TABLE events_payload_search USING fts5(text, content='', tokenize='trigram case_sensitive 1');
      CREATE TABLE events_search_members (head TEXT NOT NULL, member TEXT NOT NULL, occurrence INTEGER NOT NULL,
        events INTEGER NOT NULL, PRIMARY KEY (head, member, occurrence)) WITHOUT ROWID;
      CREATE TRIGGER events_search_insert AFTER INSERT ON events BEGIN
        INSERT INTO events_payload_search(rowid, text) VALUES (new.rowid, ' ' || lower(new.payload_json)); END;
      INSERT INTO events VALUES ('e1', 'w1', 1, 'x', 't', 's', 'A', '{"runId":"r1","tool":"bash"}');
      INSERT INTO events VALUES ('e2', 'w2', 2, 'x', 't', 's', 'A', '{"runId":"r1","tool":"bash"}');
      INSERT INTO events VALUES ('e3', NULL, 3, 'x', 't', 's', 'B', '{"runId":"r1"}');
      INSERT INTO events VALUES ('e4', 'w1', 4, 'x', 't', 's', 'A', '{"runId":"r1","tool":"git"}');
      INSERT INTO events_search_heads VALUES ('a t s', 3), ('b t s', 1);
      INSERT INTO events_search_members VALUES ('a t s', ' {"runid":"r1",', 1, 3), ('a t s', '"tool":"bash"}', 1, 2),
        ('a t s', '"tool":"git"}', 1, 1), ('b t s', ' {"runid":"r1"}', 1, 1);
    )sql";
    TempDir legacy;
    auto database = open_legacy(legacy, EVENTS);
    ASSERT_TRUE(database);
    auto heads = [&] {
        // Events with no workspace are stored under the empty string, so their entries begin
        // directly with the bar.
        return query_value(*database, "SELECT group_concat(workspace || '|' || head || '=' || events, ';') FROM "
                                      "(SELECT * FROM events_search_workspace_heads ORDER BY workspace, head)")
            .value_or("none");
    };
    // Only the first letter of the head is printed, which is enough to tell `a t s` from `b t s`.
    auto members = [&] {
        return query_value(*database, "SELECT group_concat(workspace || '|' || substr(head, 1, 1) || '|' || member "
                                      "|| '#' || occurrence || '=' || events, ';') FROM (SELECT * FROM "
                                      "events_search_workspace_members ORDER BY workspace, head, member)")
            .value_or("none");
    };
    // Summed over the workspaces, the counts are those in all.
    auto summed = [&] {
        // Yields 1 when both comparisons hold. The heads are compared with `=`, which gives NULL
        // if both sides are empty, so this is meant for a store that still has events and is not
        // called after the final deletion.
        return query_value(*database, "SELECT (SELECT group_concat(head || '=' || events, ';') FROM (SELECT head, "
                                      "SUM(events) AS events FROM events_search_workspace_heads GROUP BY head "
                                      "ORDER BY head)) = (SELECT group_concat(head || '=' || events, ';') FROM "
                                      "(SELECT * FROM events_search_heads ORDER BY head)) AND (SELECT "
                                      "group_concat(member || events, ';') FROM (SELECT head, member, occurrence, "
                                      "SUM(events) AS events FROM events_search_workspace_members GROUP BY 1, 2, 3 "
                                      "ORDER BY 1, 2, 3)) IS (SELECT group_concat(member || events, ';') FROM "
                                      "(SELECT * FROM events_search_members ORDER BY 1, 2, 3))")
            .value_or("none");
    };
    EXPECT_EQ(heads(), "|b t s=1;w1|a t s=2;w2|a t s=1");
    EXPECT_EQ(members(), "|b| {\"runid\":\"r1\"}#1=1;"
                         "w1|a| {\"runid\":\"r1\",#1=2;w1|a|\"tool\":\"bash\"}#1=1;w1|a|\"tool\":\"git\"}#1=1;"
                         "w2|a| {\"runid\":\"r1\",#1=1;w2|a|\"tool\":\"bash\"}#1=1");
    EXPECT_EQ(summed(), "1");
    // Covers an insert, a deletion, a move between workspaces, a move to no workspace together
    // with a new head, and a change of payload alone. Afterwards e2 and e3 have no workspace, e1
    // and e5 are in w2, and w1 is empty, so its rows must be gone.
    testing::exec(*database, "INSERT INTO events VALUES ('e5', 'w2', 5, 'x', 't', 's', 'B', '{\"runId\":\"r1\"}');"
                             "DELETE FROM events WHERE id = 'e4';"
                             "UPDATE events SET workspace_id = 'w2' WHERE id = 'e1';"
                             "UPDATE events SET workspace_id = NULL, summary = 'B' WHERE id = 'e2';"
                             "UPDATE events SET payload_json = '{\"tool\":\"make\"}' WHERE id = 'e3';");
    EXPECT_EQ(heads(), "|b t s=2;w2|a t s=1;w2|b t s=1");
    EXPECT_EQ(members(), "|b| {\"runid\":\"r1\",#1=1;|b| {\"tool\":\"make\"}#1=1;|b|\"tool\":\"bash\"}#1=1;"
                         "w2|a| {\"runid\":\"r1\",#1=1;w2|a|\"tool\":\"bash\"}#1=1;w2|b| {\"runid\":\"r1\"}#1=1");
    EXPECT_EQ(summed(), "1");
    // Only e3 has this word, and it came with the update, so a payload change reaches the
    // full-text index as well as the counts.
    EXPECT_EQ(query_value(*database, "SELECT COUNT(*) FROM events_payload_search WHERE events_payload_search MATCH "
                                     "'\"make\"'"),
              "1");
    // Rows are removed when their count runs out, so an empty `events` table leaves both tables
    // empty.
    testing::exec(*database, "DELETE FROM events");
    EXPECT_EQ(heads(), "none");
    EXPECT_EQ(members(), "none");
    EXPECT_EQ(query_value(*database, "PRAGMA integrity_check"), "ok");
}

// The first call builds the schema in a new file, and the second must find nothing to do, as
// stores are migrated again on later opens. The last check makes sure no transaction is left open
// on the connection for the caller to trip over.
TEST(SchemaUpgrade, MigrateSchemaRunsTwiceWithoutChange)
{
    TempDir temp;
    auto connection = open_connection(temp / "db.sqlite");
    ASSERT_TRUE(connection);
    ASSERT_TRUE(migrate_schema(*connection));
    auto first = testing::database_content(temp / "db.sqlite");
    ASSERT_TRUE(migrate_schema(*connection));
    EXPECT_EQ(testing::database_content(temp / "db.sqlite"), first);
    EXPECT_FALSE(connection->in_transaction());
}

}  // namespace
}  // namespace qm
