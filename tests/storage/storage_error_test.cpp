/*
 * Follows a storage failure from its origin to what a caller is shown. SQLite codes, I/O errors
 * and other failures become a StorageError, which offers a fixed message, a debug text and an
 * optional cause, and from which each command family derives its own answer. Most tests build
 * errors by hand and walk through a table of cases, while one provokes a real failure on a small
 * disk. Throughout, the detail belongs in the debug text or the log and not in the message.
 */
#include "storage/storage_error.h"

#include "common/log.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/storage_command_errors.h"
#include "storage/store.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qm {
namespace {

using testing::read_file;
using testing::TempDir;

// Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 255 = 5, SQLITE_BUSY. A conversion that compared whole codes would miss these variants and
// report contention as a general failure.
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
    // Conversion must not flatten the code: the extended one still tells a unique violation from
    // other constraints, while primary_code() gives the broad class.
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
        // rfind with position 0 can match only at the start, so this is a prefix test. A prefix is
        // enough because the rest, such as the system's wording after "Io(", is not fixed.
        EXPECT_EQ(c.error.debug_string().rfind(c.debug_prefix, 0), 0u) << c.error.debug_string();
        EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << c.message;
        // The message may not contain the cause, so text such as "no such table: x" cannot reach a
        // user through it.
        if (c.error.cause()) {
            EXPECT_EQ(std::string(c.message).find(*c.error.cause()), std::string::npos);
        }
    }
}

// Callers tell the failures apart by code alone, because the sentence is the same for all of them.
// Busy and validation have codes of their own, and the other kinds share STORAGE_FAILED.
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

// A full disk can arrive as an SQLite code, as an I/O error, as an exceeded quota (EDQUOT), or as
// the cause of another error. In the last case the outer kind is Migration, so disk_full() has to
// look at the cause as well as at the error itself.
TEST(StorageError, AFullDiskIsNamedInEveryFamilyWhateverTheKind)
{
    const StorageError cases[] = {
        storage_error_from_sqlite(SqliteFailure{SQLITE_FULL, "database or disk is full"}),
        StorageError::io(std::make_error_code(std::errc::no_space_on_device)),
        StorageError::io(std::error_code(EDQUOT, std::system_category())),
        StorageError::migration().caused_by(storage_error_from_sqlite(SqliteFailure{SQLITE_FULL, "full"})),
    };
    for (const auto& error : cases) {
        EXPECT_TRUE(error.disk_full()) << error.debug_string();
        EXPECT_STREQ(error.message(), DISK_FULL_MESSAGE);
        EXPECT_EQ(to_command_error(error), WORKSPACE_DISK_FULL);
        EXPECT_EQ(command_error_from_storage_error(error), AGENT_DISK_FULL);
        EXPECT_EQ(thread_command_error(error), THREAD_DISK_FULL);
    }
    // The counterpart: having a cause is not enough, the cause itself must be a full disk.
    EXPECT_FALSE(StorageError::migration().caused_by(StorageError::busy()).disk_full());
    // The workspace family keeps the general code for a full disk, so code that branches on it
    // meets no new value.
    EXPECT_STREQ(WORKSPACE_DISK_FULL.code, "STORAGE_FAILED");
}

TEST(StorageError, ADamagedStoreIsNamedInEveryFamily)
{
    // SQLITE_NOTADB still converts to the general Sqlite kind, so the message has to be chosen by
    // the code and not by the kind. SQLITE_CORRUPT_INDEX, an extended code, checks that the
    // primary code decides here too.
    for (int code : {SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, SQLITE_NOTADB}) {
        auto error = storage_error_from_sqlite(SqliteFailure{code, "database disk image is malformed"});
        EXPECT_STREQ(error.message(), STORE_DAMAGED_MESSAGE);
        EXPECT_EQ(to_command_error(error), WORKSPACE_STORE_DAMAGED);
        EXPECT_EQ(command_error_from_storage_error(error), AGENT_STORE_DAMAGED);
        EXPECT_EQ(thread_command_error(error), THREAD_STORE_DAMAGED);
    }
}

TEST(StorageError, AWriteToAFullDiskIsNamedAsSuch)
{
    testing::SmallDisk disk(4);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    // The store is opened while there is still room, because creating its file and tables needs
    // space. The failure then comes from the write under test and not from opening.
    auto store = open_store(disk.path() / "data");
    ASSERT_TRUE(store) << store.error().debug_string();
    disk.fill();
    // A few small writes may still fit in pages the store holds already.
    std::optional<StorageError> failure;
    // Each key is new, so every write adds a row instead of replacing one, and 8,000 bytes do not
    // fit into a single 4096-byte page. The loop ends at the first failure, and the limit of 500
    // stops it should none come.
    for (int n = 0; n < 500 && !failure; ++n)
        if (auto written = write_runtime_meta(*store->database, "key-" + std::to_string(n), std::string(8'000, 'v'));
            !written)
            failure = written.error();
    ASSERT_TRUE(failure) << "every write found room";
    EXPECT_TRUE(failure->disk_full()) << failure->debug_string();
    EXPECT_EQ(to_command_error(*failure), WORKSPACE_DISK_FULL);
}

TEST(StorageError, TheSentenceOfABareAnswerHidesTheCauseThatTheLogKeeps)
{
    TempDir logs;
    // The log must be open before the sentences are asked for, since asking is what writes the
    // entries read back below.
    ASSERT_TRUE(log::open_log_file(logs.path()));
    auto failure = storage_error_from_sqlite(SqliteFailure{SQLITE_ERROR, "no such table: plugin_connections"});
    // The second argument does not appear in the returned sentence. It becomes the prefix of the
    // log entry, which also keeps the cause.
    EXPECT_EQ(storage_failure_sentence(failure, "connectors"), "storage is unavailable");
    EXPECT_EQ(storage_failure_sentence(StorageError::busy(), "routines"), "storage is busy");
    auto logged = read_file(logs / std::string(log::LOG_FILE_NAME));
    EXPECT_NE(logged.find("connectors: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("no such table: plugin_connections"), std::string::npos) << logged;
    EXPECT_NE(logged.find("routines: "), std::string::npos) << logged;
}

}  // namespace
}  // namespace qm
