/*
 * Exercises open_store on real directories and SQLite files, judging the result it returns as well
 * as what it leaves on disk. Each test works in its own TempDir, so no state passes from one to
 * another. The upgrade tests first write a database with the legacy schema, open it, and then look
 * at the file and its backup through a separate SqliteFile or testing::database_content. The
 * failure tests record the content beforehand, provoke the fault, lift it, and compare. The last
 * three tests go through an opened store's guards instead, where lock_storage gives the writer and
 * read_storage or begin_reading gives a reader.
 */
#include "storage/store.h"

#include "common/log_capture.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/storage_command_errors.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <thread>

namespace qm {
namespace {

using testing::SqliteFile;
using testing::TempDir;

// Uses lstat, so a symbolic link is judged by its own mode and not by its target's. The mask drops
// the file type and keeps the setuid, setgid and sticky bits, so a stray one of those also breaks
// an equality with 0700 or 0600. If lstat fails, the zeroed struct makes the result 0, which
// matches neither expected mode.
int mode_of(const std::filesystem::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return static_cast<int>(status.st_mode & 07777);
}

// Appended to testing::LEGACY_SCHEMA, so the rows carry no project_id. The tests rely on there
// being two rows with different paths: the backup must list "w1,w2" and the upgrade must yield two
// projects.
const char* const LEGACY_WITH_WORKSPACES = R"sql(
INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at)
  VALUES ('w1', '/src/api', 'api', 'main', 'abc', '2024-01-01T00:00:00.000Z'),
         ('w2', '/src/web', 'web', 'dev', 'def', '2024-02-01T00:00:00.000Z');
)sql";

// The data path is two levels deep and neither level exists yet, so the directory modes below
// cover the created parent as well as the leaf.
TEST(OpenStore, FreshDirectoryGetsThePrivateCurrentSchema)
{
    TempDir temp;
    auto data = temp / "nested" / "data";
    auto store = open_store(data);
    ASSERT_TRUE(store) << store.error().debug_string();
    EXPECT_FALSE(store->background_runner_enabled);

    EXPECT_EQ(mode_of(temp / "nested"), 0700);
    EXPECT_EQ(mode_of(data), 0700);
    // The log and shared-memory files are there to be checked because the store is still open;
    // SQLite normally removes both when the last connection closes.
    for (const char* file : {"quillmarrow.sqlite", "quillmarrow.sqlite-wal", "quillmarrow.sqlite-shm"})
        EXPECT_EQ(mode_of(data / file), 0600) << file;
    EXPECT_FALSE(std::filesystem::exists(data / PRE_PROJECT_BACKUP_FILE_NAME));

    auto& database = *store->database;
    // The journal mode is stored in the database file, but foreign_keys and busy_timeout belong to
    // a connection. They have to be asked of the store's own database, as a second connection
    // would report its own settings.
    EXPECT_EQ(testing::query_value(database, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testing::query_value(database, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(testing::query_value(database, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(testing::query_value(database, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(testing::query(database, "PRAGMA foreign_key_check").empty());
    EXPECT_EQ(read_runtime_meta(database, runtime_meta_keys::TERMINAL_GRID_DEFAULT).value(), "complete");
    EXPECT_EQ(testing::query_value(database, "SELECT COUNT(*) FROM projects"), "0");

    std::vector<std::string> tables;
    // SQLite orders the names by their bytes, so the expected list must be kept in the same order.
    // Tables that SQLite makes for itself are not filtered out: an ANALYZE, for example, would add
    // sqlite_stat1 here.
    for (const auto& row :
         testing::query(database, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
        tables.push_back(*row[0]);
    std::vector<std::string> expected_tables = {
        "agent_run_events", "agent_runs", "capability_bindings", "capability_selections", "events",
        // The timeline search's payload full-text table, its shadow tables
        // and the counts of the events' heads and payload members, in all
        // and per workspace.
        "events_payload_search", "events_payload_search_config", "events_payload_search_data",
        "events_payload_search_docsize", "events_payload_search_idx", "events_search_heads", "events_search_members",
        "events_search_workspace_heads", "events_search_workspace_members", "foundry_check_results",
        "foundry_verifications", "plugin_connections", "projects", "routine_runs", "routines", "run_output",
        "runtime_meta", "skill_versions", "skills", "snapshot_part_revisions", "snapshot_revision",
        "snapshot_task_revisions", "tasks", "team_board_items", "team_board_sync", "team_github_comments",
        "team_github_milestones", "team_github_outbox", "team_runs", "teams", "terminal_transcripts",
        "workspace_change_operations", "workspace_file_comment_messages", "workspace_file_comment_threads",
        "workspace_index_files", "workspace_index_imports", "workspace_index_symbols",
        "workspace_thread_apply_operations", "workspace_thread_events", "workspace_thread_folders", "workspace_threads",
        "workspaces"};
    // The whole lists are compared, so a table added to the schema fails this test until it is
    // entered at its sorted place, and so does one left over from an upgrade step.
    EXPECT_EQ(tables, expected_tables);

    std::vector<std::string> indexes;
    // Indexes that SQLite creates for PRIMARY KEY and UNIQUE constraints have a null sql column;
    // the filter leaves just those made by a CREATE INDEX statement.
    for (const auto& row :
         testing::query(database,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"))
        indexes.push_back(*row[0]);
    std::vector<std::string> expected_indexes = {"agent_run_events_run_sequence_idx",
                                                 "agent_run_events_usage_idx",
                                                 "agent_runs_live_idx",
                                                 "agent_runs_started_idx",
                                                 "agent_runs_task_idx",
                                                 "capability_bindings_target_idx",
                                                 "events_previous_run_id_idx",
                                                 "events_replacement_run_id_idx",
                                                 "events_run_id_idx",
                                                 "events_search_head_idx",
                                                 "events_sequence_idx",
                                                 "events_task_id_idx",
                                                 "events_workspace_idx",
                                                 "plugin_connections_plugin_idx",
                                                 "routine_runs_active_routine_idx",
                                                 "routine_runs_routine_idx",
                                                 "routines_due_idx",
                                                 "run_output_sequence_idx",
                                                 "tasks_created_idx",
                                                 "team_board_team_idx",
                                                 "team_runs_created_idx",
                                                 "team_runs_team_idx",
                                                 "workspace_file_comment_messages_thread_idx",
                                                 "workspace_file_comment_threads_file_idx",
                                                 "workspace_file_comment_threads_status_idx",
                                                 "workspace_index_files_status_idx",
                                                 "workspace_index_imports_source_idx",
                                                 "workspace_index_symbols_name_idx",
                                                 "workspace_thread_apply_operations_lookup_idx",
                                                 "workspace_thread_events_thread_occurred_idx",
                                                 "workspace_thread_events_thread_sequence_idx",
                                                 "workspace_thread_folders_workspace_idx",
                                                 "workspace_threads_workspace_archive_idx",
                                                 "workspace_threads_workspace_tab_idx"};
    EXPECT_EQ(indexes, expected_indexes);
    // The only triggers keep the timeline search in step with the events
    // and count the snapshot's revision.
    std::vector<std::string> triggers;
    // Views are selected along with triggers, so adding a view to the schema would fail the
    // comparison too. The snapshot_revision triggers are left out by prefix and are not checked
    // here.
    for (const auto& row : testing::query(database, "SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger') "
                                                    "AND name NOT LIKE 'snapshot_revision_%' ORDER BY name"))
        triggers.push_back(*row[0]);
    EXPECT_EQ(triggers, (std::vector<std::string>{"events_search_delete", "events_search_insert",
                                                  "events_search_update", "events_search_workspace_members_insert",
                                                  "events_search_workspace_members_update"}));
}

// Opening must be idempotent both after an upgrade and after a fresh creation, so the two paths
// are run separately. In each, the first open does the work and the second must leave the content
// equal.
TEST(OpenStore, SecondStartChangesNoContent)
{
    TempDir temp;
    auto data = temp / "data";
    // A team and a thread are added to the workspaces so that the upgrade has rows to carry in
    // those tables as well, and a second run that rewrote them would show up in the content.
    testing::write_legacy_database(data, std::string(testing::LEGACY_SCHEMA) + LEGACY_WITH_WORKSPACES + R"sql(
      INSERT INTO teams (id, name, definition_json, created_at, updated_at) VALUES ('t1', 'core', '{}', 'x', 'x');
      INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status,
        worktree_path, branch_name, base_commit, created_at, updated_at)
        VALUES ('th1', 'w1', 'tab', 'codex', 'Hello', 'standard', 'idle', '/wt', 'b', 'c', '2024-01-01', '2024-01-01');
    )sql");
    // The returned store is a temporary that is destroyed at the end of this statement, so the
    // content is read with no store held by the test.
    ASSERT_TRUE(open_store(data));
    auto after_first = testing::database_content(data / DATABASE_FILE_NAME);
    ASSERT_TRUE(open_store(data));
    EXPECT_EQ(testing::database_content(data / DATABASE_FILE_NAME), after_first);

    TempDir fresh;
    ASSERT_TRUE(open_store(fresh.path()));
    auto fresh_content = testing::database_content(fresh / DATABASE_FILE_NAME);
    ASSERT_TRUE(open_store(fresh.path()));
    EXPECT_EQ(testing::database_content(fresh / DATABASE_FILE_NAME), fresh_content);
}

// Checks the moment of the copy as well as its existence: it must show the workspaces as they were
// before project_id was added, while the live database has the column filled.
TEST(OpenStore, BackupIsTakenOnceBeforeTheProjectsUpgrade)
{
    TempDir temp;
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) + LEGACY_WITH_WORKSPACES);
    auto store = open_store(temp.path());
    ASSERT_TRUE(store) << store.error().debug_string();

    auto backup = temp / PRE_PROJECT_BACKUP_FILE_NAME;
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(mode_of(backup), 0600);
    // A leftover file with the .partial suffix would mean that the copy was not carried through to
    // its final name.
    EXPECT_FALSE(std::filesystem::exists(temp / (std::string(PRE_PROJECT_BACKUP_FILE_NAME) + ".partial")));
    {
        // The block closes the handle on the backup before its content and write time are recorded
        // below.
        SqliteFile copy(backup);
        EXPECT_EQ(copy.value("SELECT group_concat(id) FROM (SELECT id FROM workspaces ORDER BY id)"), "w1,w2");
        auto columns = testing::column_names(copy, "workspaces");
        // The column's absence dates the copy to before the upgrade; a copy taken afterwards would
        // hold the same two ids and pass the previous check.
        EXPECT_EQ(std::count(columns.begin(), columns.end(), "project_id"), 0);
        EXPECT_EQ(copy.value("PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(testing::query_value(*store->database, "SELECT COUNT(*) FROM workspaces WHERE project_id IS NOT NULL"),
              "2");

    auto backup_content = testing::database_content(backup);
    auto written = std::filesystem::last_write_time(backup);
    // The right-hand side runs before the old value is replaced, so this second open happens while
    // the first store still exists.
    store = open_store(temp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(testing::database_content(backup), backup_content);
    // The write time catches a backup that was taken again with equal content, which the
    // comparison above would let through.
    EXPECT_EQ(std::filesystem::last_write_time(backup), written);
}

// Covers the two cases in which an upgrade goes ahead without writing a backup: there are no
// workspace rows to protect, or the backup's name is already taken.
TEST(OpenStore, NoBackupWithoutWorkspaceRowsOrWhenOneExists)
{
    TempDir empty;
    testing::write_legacy_database(empty.path(), testing::LEGACY_SCHEMA);
    ASSERT_TRUE(open_store(empty.path()));
    EXPECT_FALSE(std::filesystem::exists(empty / PRE_PROJECT_BACKUP_FILE_NAME));

    TempDir earlier;
    testing::write_legacy_database(earlier.path(), std::string(testing::LEGACY_SCHEMA) + LEGACY_WITH_WORKSPACES);
    // The text is no database at all, which shows that an existing file is kept for its name
    // alone. The upgrade must still go through, giving one project for each of the two workspaces.
    testing::write_file(earlier / PRE_PROJECT_BACKUP_FILE_NAME, "an earlier attempt");
    auto store = open_store(earlier.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    EXPECT_EQ(testing::read_file(earlier / PRE_PROJECT_BACKUP_FILE_NAME), "an earlier attempt");
    EXPECT_EQ(testing::query_value(*store->database, "SELECT COUNT(*) FROM projects"), "2");
}

// Makes the backup fail part-way by limiting file size, then checks that neither the final nor the
// partial name is left. A remnant under the final name would be taken for a finished backup at the
// next start, as the test before this one shows.
TEST(OpenStore, ACopyCutShortLeavesNoBackupBehind)
{
    TempDir temp;
    std::string rows;
    // The rows help the database outgrow the 16384-byte limit set below, so that its copy cannot
    // be completed.
    for (int i = 0; i < 300; ++i)
        rows += "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES ('w" +
                std::to_string(i) + "', '/src/" + std::to_string(i) + "', 'name', 'main', 'abc', 'x');";
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) + rows);
    // Keeps the log and shared-memory files in place, so that only the copy
    // needs to grow a file.
    SqliteFile other(temp / DATABASE_FILE_NAME);
    // The SELECT makes the connection read in the new mode, which brings the shared-memory file
    // into being. That file grows in steps of 32768 bytes, so creating it under the limit would
    // fail before the copy was reached.
    other.exec("PRAGMA journal_mode = WAL; SELECT COUNT(*) FROM workspaces;");

    // By default SIGXFSZ ends the process. Ignored, it lets the oversized write fail with EFBIG,
    // which SQLite can report as an ordinary error.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Starts from the current limits and lowers the soft one alone. An unprivileged process may
    // not raise a lowered hard limit, so the restore would otherwise fail.
    rlimit small = previous;
    small.rlim_cur = 16384;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit holds for the whole process, so it spans just this call. It is lifted before the
    // first assertion, since an ASSERT returns from the test at once and would leave it in force
    // for later tests. The signal handler goes back last, when the limit can no longer be hit.
    auto store = open_store(temp.path());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StorageError::Kind::Sqlite) << store.error().debug_string();
    EXPECT_FALSE(std::filesystem::exists(temp / PRE_PROJECT_BACKUP_FILE_NAME));
    EXPECT_FALSE(std::filesystem::exists(temp / (std::string(PRE_PROJECT_BACKUP_FILE_NAME) + ".partial")));

    // With the limit gone the same directory opens normally, and the backup now holds all 300
    // rows: the failed attempt neither blocked the retry nor damaged the source.
    store = open_store(temp.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    SqliteFile copy(temp / PRE_PROJECT_BACKUP_FILE_NAME);
    EXPECT_EQ(copy.value("SELECT COUNT(*) FROM workspaces"), "300");
}

// Shows that an upgrade is all or nothing: once the trigger aborts an update, the schema changes
// already made must be undone along with the row changes.
TEST(OpenStore, FailedUpgradeLeavesTheDatabaseAsItWas)
{
    TempDir temp;
    // Tabs, layouts and projects links all exist except `is_visible`; the
    // trigger refuses the layout migration's row updates half-way through.
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) + R"sql(
      ALTER TABLE workspaces ADD COLUMN repository_path TEXT;
      ALTER TABLE workspaces ADD COLUMN project_id TEXT;
      ALTER TABLE workspaces ADD COLUMN terminal_profiles_json TEXT NOT NULL DEFAULT '[]';
      ALTER TABLE workspaces ADD COLUMN active_tab_id TEXT;
      ALTER TABLE workspaces ADD COLUMN pane_layout_json TEXT;
      INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at)
        VALUES ('w1', '/src/api', 'api', 'main', 'abc', '2024-01-01T00:00:00.000Z');
      CREATE TRIGGER refuse_workspace_updates BEFORE UPDATE ON workspaces
        BEGIN SELECT RAISE(ABORT, 'refused'); END;
    )sql");
    auto file = temp / DATABASE_FILE_NAME;
    // Recorded after the trigger is in place, so the trigger itself is part of the state that must
    // come back unchanged.
    auto before = testing::database_content(file);

    auto store = open_store(temp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StorageError::Kind::Sqlite);
    // The message stays general and does not repeat the trigger's 'refused'.
    EXPECT_STREQ(store.error().message(), "storage is unavailable");
    EXPECT_EQ(testing::database_content(file), before);
    SqliteFile db(file);
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    auto columns = testing::column_names(db, "workspaces");
    // The one missing column must still be missing; if it were there, part of the upgrade would
    // have outlived the failure.
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "is_visible"), 0);
}

// Holds the write lock from a second connection during the open. The error must be Busy and not
// Sqlite, so that a caller can tell a passing conflict from a database that cannot be used.
TEST(OpenStore, AnotherWriterMakesTheOpenBusyAndChangesNothing)
{
    TempDir temp;
    testing::write_legacy_database(temp.path(), std::string(testing::LEGACY_SCHEMA) + LEGACY_WITH_WORKSPACES);
    auto file = temp / DATABASE_FILE_NAME;
    SqliteFile other(file);
    // In WAL mode a writer does not block readers, so the backup can still be read from the
    // database while the lock is held. The mode is switched before the content is recorded, which
    // keeps the switch out of the comparison.
    other.exec("PRAGMA journal_mode = WAL");
    auto before = testing::database_content(file);
    // BEGIN IMMEDIATE takes the write lock straight away without writing anything, so the later
    // ROLLBACK has no content to undo.
    other.exec("BEGIN IMMEDIATE");

    auto store = open_store(temp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StorageError::Kind::Busy);
    EXPECT_STREQ(store.error().message(), "storage is busy");

    // The lock is released before the comparison and before the final open, which needs it for the
    // upgrade.
    other.exec("ROLLBACK");
    EXPECT_EQ(testing::database_content(file), before);
    // The copy was taken before the upgrade was refused; the next start
    // upgrades and keeps that copy.
    EXPECT_TRUE(std::filesystem::exists(temp / PRE_PROJECT_BACKUP_FILE_NAME));
    EXPECT_TRUE(open_store(temp.path()));
}

// Goes through three obstacles in the order in which an open meets them: the directory, the
// database file, and the file's content. The first is reported as Io, the other two as Sqlite.
TEST(OpenStore, UnusableLocationsAreClearErrors)
{
    TempDir temp;
    testing::write_file(temp / "a-file", "x");
    auto not_a_directory = open_store(temp / "a-file");
    ASSERT_FALSE(not_a_directory);
    EXPECT_EQ(not_a_directory.error().kind(), StorageError::Kind::Io);
    EXPECT_STREQ(not_a_directory.error().message(), "storage directory could not be prepared");

    // Here the store's directory is fine, but a directory sits where the database file belongs, so
    // the failure comes from SQLite and not from preparing the location.
    std::filesystem::create_directories(temp / "dir-db" / DATABASE_FILE_NAME);
    auto database_is_a_directory = open_store(temp / "dir-db");
    ASSERT_FALSE(database_is_a_directory);
    EXPECT_EQ(database_is_a_directory.error().kind(), StorageError::Kind::Sqlite);

    // The bytes lack the header that starts a SQLite database, so the file is refused. It must be
    // left byte for byte as it was, not replaced by a new database.
    std::string garbage(8192, '\x5a');
    testing::write_file(temp / "corrupt" / DATABASE_FILE_NAME, garbage);
    auto corrupt = open_store(temp / "corrupt");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind(), StorageError::Kind::Sqlite);
    EXPECT_EQ(testing::read_file(temp / "corrupt" / DATABASE_FILE_NAME), garbage);
}

// These features depend on how the SQLite library was built, so this test fails directly where the
// build lacks one. A result of 0 is SQLITE_OK.
TEST(OpenStore, SqliteHasTheExtensionsTheStoreReliesOn)
{
    TempDir temp;
    SqliteFile db(temp / "x.sqlite");
    EXPECT_EQ(db.try_exec("CREATE VIRTUAL TABLE f USING fts5(body)"), 0);
    EXPECT_EQ(db.try_exec("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)"), 0);
    // JSON path indexes start at zero, so $.a[1] picks the second element of [1,2], which is 2.
    EXPECT_EQ(db.value("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"), "2");
    // The count itself does not matter; having a value at all shows that the dbstat table exists
    // in this build.
    EXPECT_TRUE(db.value("SELECT COUNT(*) FROM dbstat").has_value());
}

// A reader beside an open write transaction: it neither waits for the
// writer's lock nor sees what is not committed, and a read transaction sees
// one commit throughout. Were the reads to go through the writer's lock, the
// reading thread would wait for it forever and the join would never return.
TEST(OpenStore, ReadsBesideAnOpenWriteTransactionNeitherWaitNorSeeIt)
{
    TempDir temp;
    auto store = open_store(temp / "data");
    ASSERT_TRUE(store) << store.error().debug_string();
    auto& database = *store->database;
    // Failures become "unread" or "-1", neither of which can equal a real count, so a read that
    // goes wrong shows up as a mismatch in the comparisons.
    auto count = [](Connection& connection) -> std::string {
        auto statement = connection.prepare("SELECT count(*) FROM runtime_meta");
        if (!statement || !statement->step().value_or(false))
            return "unread";
        return std::to_string(statement->int64(0).value_or(-1));
    };
    std::string before;
    {
        auto guard = lock_storage(database);
        ASSERT_TRUE(guard);
        before = count(**guard);
    }

    auto writer = lock_storage(database);
    ASSERT_TRUE(writer);
    // The insert stays uncommitted until finish_transaction, after the join, so the reading thread
    // runs entirely beside an open write.
    ASSERT_TRUE((*writer)->begin_immediate());
    ASSERT_TRUE((*writer)->execute("INSERT INTO runtime_meta (key, value) VALUES ('reader-test', 'x')"));

    std::string direct, in_transaction_first, in_transaction_second;
    // Both ways of reading are tried, a plain guard and a read transaction. If either cannot be
    // had, its strings stay empty and fail to match the earlier count.
    std::thread reader([&] {
        if (auto guard = read_storage(database))
            direct = count(**guard);
        if (auto reading = begin_reading(database)) {
            in_transaction_first = count(reading->connection());
            in_transaction_second = count(reading->connection());
        }
    });
    reader.join();
    EXPECT_EQ(direct, before);
    EXPECT_EQ(in_transaction_first, before);
    EXPECT_EQ(in_transaction_second, before);
    ASSERT_TRUE((*writer)->finish_transaction());

    // Once committed, the next read sees it, the writer's lock still held.
    std::string after;
    std::thread later([&] {
        if (auto reading = begin_reading(database))
            after = count(reading->connection());
    });
    later.join();
    // One row was inserted, so the count must be exactly one higher: with 3 rows before, "4"
    // after.
    EXPECT_EQ(after, std::to_string(std::stoll(before) + 1));
}

// After a burst of reads every connection keeps its pages cached; letting
// them go empties the caches, and what they held is read again from the
// file.
TEST(OpenStore, ReleasedCachesAreEmptiedAndTheRowsStillRead)
{
    TempDir temp;
    auto store = open_store(temp / "data");
    ASSERT_TRUE(store) << store.error().debug_string();
    auto& database = *store->database;
    {
        auto writer = lock_storage(database);
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->execute("CREATE TABLE filler (body BLOB)"));
        // The recursion yields i from 1 to 2000, and with 1000 random bytes a row the bodies add
        // up to the 2'000'000 that is expected of each read.
        ASSERT_TRUE((*writer)->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                       "INSERT INTO filler SELECT randomblob(1000) FROM n"));
    }
    // Summing over all rows makes the connection go through the whole table, which is what fills
    // its cache. A failure gives -1, which cannot pass for the expected total.
    auto total = [](Connection& connection) -> std::int64_t {
        auto statement = connection.prepare("SELECT sum(length(body)) FROM filler");
        if (!statement || !statement->step().value_or(false))
            return -1;
        return statement->int64(0).value_or(-1);
    };
    {
        // Held together, the guards are one reader each.
        std::vector<StorageGuard> readers;
        for (std::size_t i = 0; i < STORE_READERS; ++i) {
            auto guard = read_storage(database);
            ASSERT_TRUE(guard);
            EXPECT_EQ(total(**guard), 2'000'000);
            // Keeping the guard stops its reader from being handed out again, so the loop reaches
            // STORE_READERS different connections. Were it released each time, one reader might
            // serve all the turns and the other caches would stay cold.
            readers.push_back(std::move(*guard));
        }
    }
    // Measured after the block has returned all the readers, so the bytes counted are what idle
    // connections still hold.
    const auto cached = store_cache_bytes(database);
    // Each reader keeps what its cache holds of the table.
    EXPECT_GT(cached, STORE_READERS * 1'000'000);

    release_store_caches(database);
    // A small remainder is allowed, less than a twentieth: with 8'000'000 bytes cached before, it
    // must be under 400'000.
    EXPECT_LT(store_cache_bytes(database), cached / 20);
    auto guard = read_storage(database);
    ASSERT_TRUE(guard);
    EXPECT_EQ(total(**guard), 2'000'000);
}

// The reading connections refuse every write, their temporary schema's
// too: a write that strays into a read transaction fails where it is made
// instead of committing through a reader, and leaves the store as it was.
TEST(OpenStore, AWriteThroughAReaderFailsAndChangesNothing)
{
    TempDir temp;
    auto store = open_store(temp / "data");
    ASSERT_TRUE(store) << store.error().debug_string();
    auto& database = *store->database;
    // The first statement writes to the main schema; the other two create objects in the
    // connection's temporary schema, which is separate from the store's file and so has to be
    // refused in its own right.
    const char* const writes[] = {
        "INSERT INTO runtime_meta (key, value) VALUES ('reader-test', 'x')",
        "CREATE TEMP TRIGGER reader_test AFTER INSERT ON main.runtime_meta BEGIN SELECT 1; END",
        "CREATE TEMP TABLE reader_test (value TEXT)",
    };
    // The ASSERTs return from this lambda and not from the test, so after a failure the loop goes
    // on to the remaining statements. Checking for SQLITE_READONLY makes sure that the write was
    // refused as a write and did not fail for some other reason, such as a syntax error.
    auto expect_refused = [](Connection& reader, const char* sql) {
        auto written = reader.execute(sql);
        ASSERT_FALSE(written) << sql;
        const auto* sqlite = written.error().sqlite_failure();
        ASSERT_NE(sqlite, nullptr) << sql;
        EXPECT_EQ(sqlite->primary_code(), SQLITE_READONLY) << sql;
    };
    for (const char* sql : writes) {
        {
            auto reader = read_storage(database);
            ASSERT_TRUE(reader);
            expect_refused(**reader, sql);
        }
        auto reading = begin_reading(database);
        ASSERT_TRUE(reading);
        expect_refused(reading->connection(), sql);
    }
    // Looks through the writer, after the readers have been given back, so a row that had slipped
    // in and been committed when a read ended would be counted.
    auto writer = lock_storage(database);
    ASSERT_TRUE(writer);
    auto kept = (*writer)->prepare("SELECT count(*) FROM runtime_meta WHERE key = 'reader-test'");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->step().value_or(false));
    EXPECT_EQ(kept->int64(0).value_or(-1), 0);
}

}  // namespace
}  // namespace qm
