/*
 * Runs SQL straight against a freshly opened store to pin down what the tables themselves enforce:
 * which inserts are refused, what a delete takes with it, and that the schema batch can be applied
 * again. The fixture first plants one parent row of each kind, and the tests hang their own rows
 * from those. Statements go through the store's own connection, so its settings, foreign keys
 * among them, are under test as well. Results are then read back with separate queries.
 */
#include "storage/schema.h"

#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qm {
namespace {

using testing::query_value;

// Adds parent rows to the workspace 'w' that the base fixture inserts, and reduces the outcome of
// a statement to a plain result code that can be listed in a table of cases.
class SchemaTest : public testing::StoreTest {
protected:
    void SetUp() override
    {
        // Must come first: it opens the store and inserts workspace 'w', which the task, thread,
        // comment thread and folder below refer to.
        StoreTest::SetUp();
        // Parents are inserted before their children: task 't' before its run 'r'. Workspace 'v'
        // gets nothing here, so a test can hang rows from it and delete it without touching what
        // belongs to 'w'.
        testing::exec(*database_, R"sql(
          INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('v', '/v', 'v', 'm', 'c', 'x');
          INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES ('t', 'w', 'p', 'queued', 'x', 'x');
          INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('r', 't', 'codex', 'queued');
          INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status,
            worktree_path, branch_name, base_commit, created_at, updated_at)
            VALUES ('th', 'w', 'tab', 'codex', 't', 'standard', 'idle', '', '', '', 'x', 'x');
          INSERT INTO workspace_file_comment_threads (id, workspace_id, relative_path, status, anchor_state, confidence,
            anchor_json, created_at, updated_at) VALUES ('ct', 'w', 'a.rs', 'open', 'active', 'exact', '{}', 'x', 'x');
          INSERT INTO workspace_thread_folders (id, workspace_id, name, created_at, updated_at)
            VALUES ('f', 'w', 'review', 'x', 'x');
          INSERT INTO teams (id, name, definition_json, created_at, updated_at) VALUES ('team', 'a', '{}', 'x', 'x');
        )sql");
    }

    // SQLite's primary result code of running `sql` on the store.
    int run(const std::string& sql)
    {
        // The guard is held until this method returns, so a query_value after it can take the lock
        // for itself.
        auto guard = lock_storage(*database_);
        EXPECT_TRUE(guard);
        auto done = (*guard)->execute(sql.c_str());
        // The primary code is the low byte of the extended one: a UNIQUE failure, 2067, becomes
        // 2067 & 255 = 19, SQLITE_CONSTRAINT. Unique, check and foreign key refusals therefore all
        // compare equal here. The error must come from SQLite itself, since its failure record is
        // read without a test for null.
        return done ? SQLITE_OK : done.error().sqlite_failure()->primary_code();
    }
};

// The cases run in order on one store, so accepted rows stay for the later ones. A refused
// statement leaves nothing behind, not even the first row of a two-row insert. That is why message
// 'm' can be refused twice and then accepted under the same id.
TEST_F(SchemaTest, ConstraintsRefuseWhatTheirRulesForbid)
{
    struct Case {
        const char* sql;
        int expected;
    };
    // Where a case inserts two rows, they repeat the values that must be unique together, such as
    // run and sequence, while most differ in id. Cases expected to pass mark the edge of a rule:
    // folder 'Review' clashes with the fixture's 'review' in workspace 'w' but is accepted in 'v',
    // so names are compared without regard to case and within one workspace. The 'no-such-run'
    // case is refused only while the connection enforces foreign keys, which SQLite leaves off by
    // default.
    const Case cases[] = {
        {"INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) VALUES "
         "('o1', 'r', 1, 'x', 'stdout', ''), ('o2', 'r', 1, 'x', 'stdout', '')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind) VALUES "
         "('e1', 'r', 1, 'x', 'k'), ('e2', 'r', 1, 'x', 'k')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_file_comment_threads (id, workspace_id, relative_path, status, anchor_state, "
         "confidence, anchor_json, created_at, updated_at) VALUES ('c2', 'w', 'a', 'closed', 'active', 'exact', '{}', "
         "'x', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_file_comment_threads (id, workspace_id, relative_path, status, anchor_state, "
         "confidence, anchor_json, created_at, updated_at) VALUES ('c2', 'w', 'a', 'open', 'moved', 'exact', '{}', "
         "'x', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_file_comment_threads (id, workspace_id, relative_path, status, anchor_state, "
         "confidence, anchor_json, created_at, updated_at) VALUES ('c2', 'w', 'a', 'open', 'stale', 'certain', '{}', "
         "'x', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at) VALUES "
         "('m', 'ct', -1, 'user', 'b', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at) VALUES "
         "('m', 'ct', 0, 'bot', 'b', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at) VALUES "
         "('m', 'ct', 0, 'assistant', 'b', 'x')",
         SQLITE_OK},
        {"INSERT INTO workspace_index_files (workspace_id, relative_path, revision, size, parser_version, status, "
         "updated_at) VALUES ('w', 'a', 'r', 1, 'p', 'pending', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_thread_folders (id, workspace_id, name, created_at, updated_at) VALUES "
         "('f2', 'w', 'Review', 'x', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO workspace_thread_folders (id, workspace_id, name, created_at, updated_at) VALUES "
         "('f3', 'v', 'Review', 'x', 'x')",
         SQLITE_OK},
        {"INSERT INTO workspace_thread_apply_operations (id, thread_id, workspace_id, pre_apply_checkpoint_id, "
         "applied_checkpoint_id, created_at) VALUES ('a1', 'th', 'w', 'c1', 'c2', 'x'), "
         "('a2', 'th', 'w', 'c1', 'c2', 'x')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('no-such-run', 'running', 'f')",
         SQLITE_CONSTRAINT},
        {"INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status) VALUES "
         "('r', 'c', 'l', 'make', 1, 'passed'), ('r', 'c', 'l', 'make', 1, 'passed')",
         SQLITE_CONSTRAINT},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the streamed SQL tells which one
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.sql), c.expected) << c.sql;
}

// Fills the child tables once, then deletes one parent after another and looks at what is left.
// The deletes build on each other, so moving one changes what the later checks start from.
TEST_F(SchemaTest, DeletionsCascadeAlongTheForeignKeys)
{
    // ASSERT matters here: if an insert failed, a child table could be empty from the start and
    // the zero counts below would pass without any cascade.
    ASSERT_EQ(run(R"sql(
      INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) VALUES ('o', 'r', 1, 'x', 's', '');
      INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind) VALUES ('e', 'r', 1, 'x', 'k');
      INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('r', 'passed', 'f');
      INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status)
        VALUES ('r', 'c', 'l', 'make', 1, 'passed');
      INSERT INTO events (id, workspace_id, sequence, occurred_at, type, source, summary)
        VALUES ('h', 'v', 1, 'x', 't', 's', 'sum');
      INSERT INTO team_board_items (id, team_id, title, column_name) VALUES ('card', 'team', 't', 'todo');
      INSERT INTO team_board_sync (team_id) VALUES ('team');
      INSERT INTO team_github_outbox (id, team_id, kind, payload_json, created_at, updated_at)
        VALUES ('out', 'team', 'k', '{}', 'x', 'x');
      INSERT INTO team_github_comments (comment_id, team_id, run_id, processed_at) VALUES ('gc', 'team', 'r', 'x');
      INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, created_at, updated_at)
        VALUES ('tr', 'team', 'w', 'p', 'completed', '{}', 'x', 'x');
      INSERT INTO workspace_index_files (workspace_id, relative_path, revision, size, parser_version, status, updated_at)
        VALUES ('w', 'a.rs', 'r', 1, 'p', 'indexed', 'x');
      INSERT INTO workspace_index_symbols (workspace_id, relative_path, symbol_id, name, kind, start_line, start_column,
        end_line, end_column) VALUES ('w', 'a.rs', 1, 'main', 'fn', 1, 1, 2, 1);
      INSERT INTO workspace_index_imports (workspace_id, relative_path, import_id, kind, source, line)
        VALUES ('w', 'a.rs', 1, 'use', 'std', 1);
      INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at)
        VALUES ('m', 'ct', 0, 'user', 'b', 'x');
      INSERT INTO skills (id, slug, name, created_at, updated_at) VALUES ('s', 'slug', 'n', 'x', 'x');
      INSERT INTO skill_versions (id, skill_id, version, content_digest, skill_markdown, created_at)
        VALUES ('sv', 's', 1, 'd', 'md', 'x');
      INSERT INTO routines (id, name, prompt, workspace_id, agent, schedule_kind, schedule_value, timezone, created_at,
        updated_at) VALUES ('rt', 'n', 'p', 'v', 'codex', 'cron', '*', 'UTC', 'x', 'x');
      INSERT INTO routine_runs (id, routine_id, scheduled_at, status, trigger_reason, created_at)
        VALUES ('rr', 'rt', 'x', 'completed', 'schedule', 'x');
    )sql"),
              SQLITE_OK);

    // Only the run is deleted, and its task stays, so the rows must vanish through the run's own
    // foreign keys.
    ASSERT_EQ(run("DELETE FROM agent_runs WHERE id = 'r'"), SQLITE_OK);
    // The table name is joined to the query as text because SQL parameters can stand for values
    // but not for names.
    for (const char* table : {"run_output", "agent_run_events", "foundry_verifications", "foundry_check_results"})
        EXPECT_EQ(query_value(*database_, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;

    ASSERT_EQ(run("DELETE FROM teams"), SQLITE_OK);
    for (const char* table : {"team_board_items", "team_board_sync", "team_github_outbox", "team_github_comments"})
        EXPECT_EQ(query_value(*database_, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    // A team's run outlives the team. Its row keeps the team's id and a snapshot of the
    // definition, so the delete must neither be refused because of it nor take it along.
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM team_runs"), "1");

    // Symbols and imports name their file by workspace and relative path together, so this checks
    // a cascade over a key of two columns.
    ASSERT_EQ(run("DELETE FROM workspace_index_files"), SQLITE_OK);
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM workspace_index_symbols"), "0");
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM workspace_index_imports"), "0");

    ASSERT_EQ(run("DELETE FROM workspace_file_comment_threads"), SQLITE_OK);
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM workspace_file_comment_messages"), "0");

    ASSERT_EQ(run("DELETE FROM skills"), SQLITE_OK);
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM skill_versions"), "0");

    // The cascade has two steps: the workspace takes its routine 'rt', and the routine takes its
    // run 'rr', which names no workspace itself.
    ASSERT_EQ(run("DELETE FROM workspaces WHERE id = 'v'"), SQLITE_OK);
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM routines"), "0");
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM routine_runs"), "0");
    // The event must stay with its workspace set to NULL. The count has to be checked as well,
    // since query_value gives nullopt both for a NULL cell and for no row at all.
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM events"), "1");
    EXPECT_EQ(query_value(*database_, "SELECT workspace_id FROM events"), std::nullopt);

    ASSERT_EQ(run("DELETE FROM tasks"), SQLITE_OK);
    EXPECT_EQ(query_value(*database_, "SELECT COUNT(*) FROM agent_runs"), "0");
}

// Applies the batch to a store that already has its tables and rows. Comparing full dumps also
// catches a change that raises no error, such as a default row inserted twice or a value reset.
TEST_F(SchemaTest, TheBatchRunsAgainWithoutChangeOrFailure)
{
    // The dump is read from the file through a connection of its own, so it shows what has been
    // committed rather than the state of the store's connection.
    auto before = testing::database_content(temp_ / DATABASE_FILE_NAME);
    EXPECT_EQ(run(SCHEMA_BATCH), SQLITE_OK);
    EXPECT_EQ(testing::database_content(temp_ / DATABASE_FILE_NAME), before);
}

}  // namespace
}  // namespace qm
