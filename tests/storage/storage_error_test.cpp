#include "storage/storage_error.h"

#include "common/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qm {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(StorageError, SqliteFailuresConvertByTheirPrimaryCode)
{
    struct Case {
        int extended_code;
        StorageError::Kind expected;
    };
    const Case cases[] = {
        {SQLITE_BUSY, StorageError::Kind::Busy},
        {SQLITE_LOCKED, StorageError::Kind::Busy},
        {SQLITE_BUSY_SNAPSHOT, StorageError::Kind::Busy},
        {SQLITE_BUSY_RECOVERY, StorageError::Kind::Busy},
        {SQLITE_LOCKED_SHAREDCACHE, StorageError::Kind::Busy},
        {SQLITE_ERROR, StorageError::Kind::Sqlite},
        {SQLITE_CONSTRAINT_UNIQUE, StorageError::Kind::Sqlite},
        {SQLITE_CANTOPEN, StorageError::Kind::Sqlite},
        {SQLITE_NOTADB, StorageError::Kind::Sqlite},
    };
    for (const auto& c : cases) {
        auto error = storage_error_from_sqlite(SqliteFailure{c.extended_code, "m"});
        EXPECT_EQ(error.kind(), c.expected) << c.extended_code;
    }
    auto constraint = storage_error_from_sqlite(SqliteFailure{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed"});
    ASSERT_NE(constraint.sqlite_failure(), nullptr);
    EXPECT_EQ(constraint.sqlite_failure()->extended_code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(constraint.sqlite_failure()->primary_code(), SQLITE_CONSTRAINT);
}

TEST(StorageError, DisplayTextIsFixedAndTheCauseIsKeptApart)
{
    struct Case {
        StorageError error;
        const char* message;
        const char* debug_prefix;
        bool has_cause;
    };
    const Case cases[] = {
        {storage_error_from_sqlite(SqliteFailure{SQLITE_ERROR, "no such table: x"}), "storage is unavailable",
         "Sqlite(no such table: x", true},
        {storage_access_error("query returned no rows"), "storage is unavailable", "Sqlite(query returned no rows)",
         true},
        {StorageError::json("expected value at line 1"), "storage data is invalid", "Json(expected value at line 1)",
         true},
        {StorageError::io(std::make_error_code(std::errc::permission_denied)),
         "storage directory could not be prepared", "Io(", true},
        {StorageError::migration(), "storage migration failed", "Migration", false},
        {StorageError::validation(), "storage input is invalid", "Validation", false},
        {StorageError::busy(), "storage is busy", "Busy", false},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug_string().rfind(c.debug_prefix, 0), 0u) << c.error.debug_string();
        EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << c.message;
        if (c.error.cause()) {
            EXPECT_EQ(std::string(c.message).find(*c.error.cause()), std::string::npos);
        }
    }
}

TEST(StorageError, CommandErrorsShareOneSentence)
{
    const char* sentence = "Persistent workspace storage could not be updated.";
    struct Case {
        StorageError error;
        const char* code;
    };
    const Case cases[] = {
        {StorageError::busy(), "STORAGE_BUSY"},
        {StorageError::validation(), "INVALID_ARGUMENT"},
        {storage_error_from_sqlite(SqliteFailure{SQLITE_ERROR, "x"}), "STORAGE_FAILED"},
        {StorageError::json("x"), "STORAGE_FAILED"},
        {StorageError::io(std::make_error_code(std::errc::io_error)), "STORAGE_FAILED"},
        {StorageError::migration(), "STORAGE_FAILED"},
    };
    for (const auto& c : cases) {
        auto command_error = to_command_error(c.error);
        EXPECT_STREQ(command_error.code, c.code);
        EXPECT_STREQ(command_error.message, sentence);
    }
}

TEST(StorageError, TheSentenceOfABareAnswerHidesTheCauseThatTheLogKeeps)
{
    TempDir logs;
    ASSERT_TRUE(log::open_log_file(logs.path()));
    auto failure = storage_error_from_sqlite(SqliteFailure{SQLITE_ERROR, "no such table: plugin_connections"});
    EXPECT_EQ(storage_failure_sentence(failure, "connectors"), "storage is unavailable");
    EXPECT_EQ(storage_failure_sentence(StorageError::busy(), "routines"), "storage is busy");
    auto logged = read_file(logs / std::string(log::LOG_FILE_NAME));
    EXPECT_NE(logged.find("connectors: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("no such table: plugin_connections"), std::string::npos) << logged;
    EXPECT_NE(logged.find("routines: "), std::string::npos) << logged;
}

}  // namespace
}  // namespace qm
