/*
 * Gives the storage tests two ways into a database: a raw SQLite connection to a file, for
 * building or inspecting one from outside, and helpers that work through the store's own locked
 * connection. Both return rows as optional strings, with nullopt for NULL, so results compare
 * easily. On top of these sit a full text dump for before-and-after comparisons, a schema for
 * building older stores, and functions that edit database and log files byte by byte. Helpers
 * report trouble as test failures rather than by throwing.
 */
#include "storage/storage_fixture.h"

#include "storage/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace qm::testing {

SqliteFile::SqliteFile(const std::filesystem::path& file)
{
    // Even a failed open normally yields a handle, which is what makes sqlite3_errmsg usable here
    // and why the destructor closes it in either case.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    // With no busy timeout, a statement that meets another connection's lock returns SQLITE_BUSY
    // at once, so a test can observe the lock without waiting.
    sqlite3_busy_timeout(db_, 0);
}

SqliteFile::~SqliteFile() { sqlite3_close_v2(db_); }

void SqliteFile::exec(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        ADD_FAILURE() << "SQL failed: " << (message ? message : "") << "\n" << sql;
    // SQLite allocates the message, so it must be released with sqlite3_free, which accepts null
    // when there was no error.
    sqlite3_free(message);
}

// Returns the result code and records no test failure, for statements that are expected to be
// refused.
int SqliteFile::try_exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

// Every value is read as text, so an integer 5 comes back as "5". If the statement cannot be
// prepared, the test is marked failed and the result is empty.
std::vector<Row> SqliteFile::rows(const std::string& sql)
{
    std::vector<Row> result;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
        return result;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The type is asked for before the text because sqlite3_column_text may convert the
            // value, after which its type is undefined. NULL becomes nullopt and so stays distinct
            // from an empty string.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
                row.emplace_back();
            else
                row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
        result.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return result;
}

std::optional<std::string> SqliteFile::value(const std::string& sql)
{
    auto found = rows(sql);
    // No row and a NULL in the first cell both give nullopt, so a caller who needs to tell them
    // apart has to count the rows.
    if (found.empty() || found.front().empty())
        return std::nullopt;
    return found.front().front();
}

// Like SqliteFile::rows, but over the store's own connection. The lock is held until the last row
// is read, so the caller must not be holding it already.
std::vector<Row> query(Database& database, const std::string& sql)
{
    std::vector<Row> result;
    auto guard = lock_storage(database);
    if (!guard) {
        ADD_FAILURE() << guard.error().debug_string();
        return result;
    }
    auto statement = (*guard)->prepare(sql);
    if (!statement) {
        ADD_FAILURE() << statement.error().debug_string() << "\n" << sql;
        return result;
    }
    while (true) {
        // The result has two layers: the outer one says whether the step failed, the inner one
        // whether there is a row. Only an inner false is the normal end, and rows read before a
        // failure are still returned.
        auto stepped = statement->step();
        if (!stepped) {
            ADD_FAILURE() << stepped.error().debug_string();
            break;
        }
        if (!*stepped)
            break;
        Row row;
        for (int i = 0; i < sqlite3_column_count(statement->handle()); ++i) {
            if (statement->is_null(i))
                row.emplace_back();
            else
                row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement->handle(), i)));
        }
        result.push_back(std::move(row));
    }
    return result;
}

std::optional<std::string> query_value(Database& database, const std::string& sql)
{
    auto found = query(database, sql);
    if (found.empty() || found.front().empty())
        return std::nullopt;
    return found.front().front();
}

void exec(Database& database, const std::string& sql)
{
    auto guard = lock_storage(database);
    // A failed ASSERT leaves only this function. The caller goes on with its next line, though the
    // test is marked as failed.
    ASSERT_TRUE(guard);
    auto done = (*guard)->execute(sql.c_str());
    ASSERT_TRUE(done) << done.error().debug_string() << "\n" << sql;
}

// Writes out the schema and then every table's rows in a fixed order, so two dumps are equal
// exactly when what they print is. The file is read through a separate connection.
std::string database_content(const std::filesystem::path& file)
{
    SqliteFile db(file);
    std::ostringstream out;
    // The sql column is NULL for indexes SQLite makes by itself for UNIQUE and PRIMARY KEY, hence
    // the empty default.
    for (const auto& entry : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
        out << entry[0].value_or("") << ' ' << entry[1].value_or("") << ' ' << entry[3].value_or("") << '\n';
    for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        out << "-- " << *table[0] << '\n';
        // A WITHOUT ROWID table has no rowid to sort by, and the ordered query would fail to
        // prepare. Such a table is stored in primary key order, so a plain scan is used for it.
        bool without_rowid =
            db.value("SELECT 1 FROM pragma_table_list WHERE name = '" + *table[0] + "' AND wr = 1").has_value();
        std::string order = without_rowid ? "" : " ORDER BY rowid";
        for (const auto& row : db.rows("SELECT * FROM \"" + *table[0] + "\"" + order)) {
            // Values are quoted and NULL is not, so the text 'NULL' and a missing value differ: a
            // row of a and NULL prints as 'a'|NULL|.
            for (const auto& cell : row)
                out << (cell ? "'" + *cell + "'" : "NULL") << '|';
            out << '\n';
        }
    }
    return out.str();
}

std::vector<std::string> column_names(SqliteFile& file, const std::string& table)
{
    std::vector<std::string> names;
    for (const auto& row : file.rows("SELECT name FROM pragma_table_info('" + table + "')"))
        names.push_back(*row[0]);
    return names;
}

void insert_task_with_runs(Database& database, const std::string& id, const std::string& status,
                           const std::vector<std::string>& run_statuses)
{
    // Workspace 'w' must exist already, as it does under StoreTest, and the task must come before
    // its runs, which refer to it.
    exec(database, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES ('" + id +
                       "', 'w', 'p', '" + status + "', 'old', 'old')");
    // Runs are numbered from 0 in the order given: task "t" with statuses queued and running gets
    // runs "t-0" and "t-1".
    int n = 0;
    for (const auto& run : run_statuses)
        exec(database, "INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('" + id + "-" +
                           std::to_string(n++) + "', '" + id + "', 'codex', '" + run + "')");
}

// Hands out only the database from the opened store, and the shared pointer keeps it alive. On
// failure the result is null and the test is marked failed, so callers check it before
// dereferencing.
std::shared_ptr<Database> open_test_store(const std::filesystem::path& directory)
{
    auto store = open_store(directory);
    if (!store) {
        ADD_FAILURE() << store.error().debug_string();
        return nullptr;
    }
    return store->database;
}

void StoreTest::SetUp()
{
    database_ = open_test_store(temp_.path());
    ASSERT_TRUE(database_);
    // The one workspace that rows in derived fixtures can refer to. Without it, inserting a task
    // for 'w' would break the foreign key.
    exec(*database_, "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                     "VALUES ('w', '/w', 'w', 'm', 'c', 'x')");
}

// The tables of an older store, to be written to a file and then opened by the current code. It
// deliberately differs from the present schema: agent_runs, for example, has no unread column
// here. Bringing it up to date would leave an upgrade with nothing to change and its tests with
// nothing to show.
const char* const LEGACY_SCHEMA = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  repository_path TEXT NOT NULL, default_branch TEXT NOT NULL DEFAULT 'main', created_at TEXT NOT NULL);
CREATE TABLE workspaces (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, branch TEXT NOT NULL,
  dirty_files INTEGER NOT NULL DEFAULT 0, head_commit TEXT NOT NULL, last_opened_at TEXT NOT NULL);
CREATE TABLE tasks (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  prompt TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE agent_runs (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  agent TEXT NOT NULL, status TEXT NOT NULL, branch_name TEXT NOT NULL DEFAULT '',
  worktree_path TEXT NOT NULL DEFAULT '', pid INTEGER, exit_code INTEGER, started_at TEXT, finished_at TEXT);
CREATE TABLE teams (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  definition_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE team_runs (id TEXT PRIMARY KEY, team_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE, prompt TEXT NOT NULL, status TEXT NOT NULL,
  team_snapshot_json TEXT NOT NULL, plan_json TEXT, work_items_json TEXT NOT NULL DEFAULT '[]',
  integration_worktree_path TEXT, final_summary TEXT, error TEXT, revision_round INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, completed_at TEXT);
CREATE TABLE team_board_items (id TEXT PRIMARY KEY, team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  issue_number INTEGER, repository TEXT, title TEXT NOT NULL, body TEXT NOT NULL DEFAULT '', url TEXT,
  column_name TEXT NOT NULL, labels_json TEXT NOT NULL DEFAULT '[]', assignee TEXT,
  source TEXT NOT NULL DEFAULT 'github', run_id TEXT, pending_sync INTEGER NOT NULL DEFAULT 0, github_updated_at TEXT);
CREATE TABLE terminal_transcripts (workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  terminal_id TEXT NOT NULL, output TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (workspace_id, terminal_id));
CREATE TABLE workspace_threads (id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE, tab_id TEXT NOT NULL,
  provider TEXT NOT NULL, title TEXT NOT NULL, model TEXT, provider_id TEXT, effort TEXT,
  permission_mode TEXT NOT NULL, status TEXT NOT NULL, unread INTEGER NOT NULL DEFAULT 0,
  worktree_path TEXT NOT NULL, branch_name TEXT NOT NULL, base_commit TEXT NOT NULL, provider_session_id TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, archived_at TEXT, error TEXT,
  last_event_sequence INTEGER NOT NULL DEFAULT 0);
CREATE TABLE workspace_thread_events (id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES workspace_threads(id) ON DELETE CASCADE, sequence INTEGER NOT NULL,
  occurred_at TEXT NOT NULL, kind TEXT NOT NULL, turn_id TEXT, item_id TEXT, role TEXT, title TEXT, text TEXT,
  status TEXT, payload_json TEXT NOT NULL DEFAULT '{}', UNIQUE(thread_id, sequence));
CREATE TABLE routines (id TEXT PRIMARY KEY, name TEXT NOT NULL, prompt TEXT NOT NULL,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE, agent TEXT NOT NULL, model TEXT,
  effort TEXT, schedule_kind TEXT NOT NULL, schedule_value TEXT NOT NULL, timezone TEXT NOT NULL,
  permission_mode TEXT NOT NULL DEFAULT 'review', overlap_policy TEXT NOT NULL DEFAULT 'skip',
  catchup_policy TEXT NOT NULL DEFAULT 'coalesce', enabled INTEGER NOT NULL DEFAULT 1, next_fire_at TEXT,
  last_fire_at TEXT, consecutive_failures INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE routine_runs (id TEXT PRIMARY KEY, routine_id TEXT NOT NULL REFERENCES routines(id) ON DELETE CASCADE,
  scheduled_at TEXT NOT NULL, started_at TEXT, finished_at TEXT, status TEXT NOT NULL, trigger_reason TEXT NOT NULL,
  task_id TEXT, terminal_id TEXT, error TEXT, snapshot_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL);
)sql";

void write_legacy_database(const std::filesystem::path& directory, const std::string& sql)
{
    std::filesystem::create_directories(directory);
    // The connection closes when the function returns, so the store opened next finds the file
    // free.
    SqliteFile db(directory / DATABASE_FILE_NAME);
    db.exec(sql);
}

void overwrite(const std::filesystem::path& file, std::size_t at, const std::string& bytes)
{
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate the file. The file must exist, and only the bytes from the given position on are
    // replaced.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(at));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::size_t log_frames_in(const std::filesystem::path& log)
{
    // A write-ahead log is a 32-byte header followed by frames, each a 24-byte header and one
    // page, here 4096 bytes. A log of 12392 bytes gives (12392 - 32) / 4120 = 3, and an incomplete
    // last frame is not counted. The log must hold at least its header, since the subtraction is
    // unsigned.
    return (std::filesystem::file_size(log) - 32) / (24 + 4096);
}

// Every frame repeats the salts of the log header, and SQLite accepts only frames whose copy
// matches. Changing the header's salts therefore disowns the frames that follow, while the
// recomputed checksum keeps the header itself valid.
void give_log_header_new_salts(const std::filesystem::path& log)
{
    // The salts are bytes 16 to 23. They are written before the header is read back, because the
    // checksum covers the first 24 bytes and so has to include them.
    overwrite(log, 16, "\x11\x22\x33\x44\x55\x66\x77\x88");
    auto header = read_file(log).substr(0, 24);
    // The magic's low bit names big-endian sums; a little-endian machine
    // sums the words in its own order.
    const bool big = (static_cast<unsigned char>(header[3]) & 1) != 0;
    // Reads four bytes in the order the magic asks for: 01 02 03 04 gives 0x01020304 when
    // big-endian and 0x04030201 otherwise.
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(header[at + (big ? i : 3 - i)]);
        return value;
    };
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    // Takes the 24 bytes as three pairs of words. Each sum feeds the other, so the order of the
    // two lines matters, and the unsigned type supplies the wrap at 32 bits that the checksum
    // relies on.
    for (std::size_t at = 0; at < 24; at += 8) {
        first += word(at) + second;
        second += word(at + 4) + first;
    }
    std::string sums;
    // The sums are stored with the highest byte first whichever order the words were read in, so
    // 0x01020304 is written as 01 02 03 04. Together they fill bytes 24 to 31, the end of the
    // header.
    for (auto sum : {first, second})
        for (int shift = 24; shift >= 0; shift -= 8)
            sums += static_cast<char>(sum >> shift);
    overwrite(log, 24, sums);
}

}  // namespace qm::testing
