#pragma once
// Shared pieces of the storage tests: a plain SQLite handle for building and
// inspecting database files, and a schema as an older release left it.

#include "storage/database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

using Row = std::vector<std::optional<std::string>>;

// A second, independent connection to a database file, as another process
// (or an older release) would hold it.
class SqliteFile {
public:
    explicit SqliteFile(const std::filesystem::path& file);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    // Runs statements; fails the test on error.
    void exec(const std::string& sql);
    // Runs statements; returns SQLite's result code.
    int try_exec(const std::string& sql);
    std::vector<Row> rows(const std::string& sql);
    // The first column of the first row; none for no row or NULL.
    std::optional<std::string> value(const std::string& sql);

private:
    struct sqlite3* db_ = nullptr;
};

// Rows of a statement run on the store's own connection.
std::vector<Row> query(Database& database, const std::string& sql);
std::optional<std::string> query_value(Database& database, const std::string& sql);
void exec(Database& database, const std::string& sql);

// Every row of every table and every schema entry's text, in a stable order:
// equal content gives equal text.
std::string database_content(const std::filesystem::path& file);

// The names of the columns of `table`, in order.
std::vector<std::string> column_names(SqliteFile& file, const std::string& table);

// A task of workspace "w" in `status`, created and updated "old", with one
// Codex run in each of `run_statuses` (ids "<id>-0", "<id>-1", …).
void insert_task_with_runs(Database& database, const std::string& id, const std::string& status,
                           const std::vector<std::string>& run_statuses);

// Opens the store in `directory`; fails the test and gives null when it cannot.
std::shared_ptr<Database> open_test_store(const std::filesystem::path& directory);

// A current store in a temporary data directory, holding one workspace "w".
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;

    TempDir temp_;
    std::shared_ptr<Database> database_;
};

// The tables an early release created: no projects link, no tab layout, and
// none of the columns that later releases added.
extern const char* const LEGACY_SCHEMA;

// Writes `bytes` over the file's own at offset `at`.
void overwrite(const std::filesystem::path& file, std::size_t at, const std::string& bytes);

// The whole frames of a write-ahead log of 4096-byte pages, and where frame
// `number` (from 1) starts.
std::size_t log_frames_in(const std::filesystem::path& log);
inline std::size_t log_frame_at(std::size_t number) { return 32 + (number - 1) * (24 + 4096); }

// Gives a write-ahead log's header other salts and the checksum that
// matches them, as SQLite writes it when it starts the log over: every
// frame in the log then belongs to an earlier generation.
void give_log_header_new_salts(const std::filesystem::path& log);

// Writes `sql` into a new database file `<directory>/quillmarrow.sqlite`.
void write_legacy_database(const std::filesystem::path& directory, const std::string& sql);

}  // namespace qm::testing
