/*
 * Exercises the storage layer against a SQLite store on disk: locking, prepared and cached
 * statements, transactions, and reading when there are no reader connections. Tests that need the
 * raw connection borrow it with lock_storage and hand it back when the guard's scope ends. Calls
 * that take the store itself then show what was kept. Failures arrive as values carrying a
 * StorageError, so the tests look at the result before they use its content or its error.
 */
#include "storage/database.h"

#include "storage/runtime_meta.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace qm {
namespace {

using testing::TempDir;

using DatabaseTest = testing::StoreTest;

TEST_F(DatabaseTest, AHolderThatEndsAbnormallyLeavesTheStoreBusy)
{
    // The guard is destroyed while the exception unwinds this block, not by a normal scope exit.
    // The store tells the two apart: the next attempt to lock gets Busy instead of the connection.
    try {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto again = lock_storage(*database_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StorageError::Kind::Busy);
    // Calls that take the store directly are refused as well, and the same error maps to the
    // command code STORAGE_BUSY.
    auto written = write_runtime_meta(*database_, "k", "v");
    ASSERT_FALSE(written);
    EXPECT_STREQ(to_command_error(written.error()).code, "STORAGE_BUSY");
}

TEST_F(DatabaseTest, AnotherConnectionsWriteLockEndsInBusyAfterTheTimeout)
{
    testing::SqliteFile other(temp_ / DATABASE_FILE_NAME);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
    // store's own write below meets a lock held by a foreign connection.
    other.exec("BEGIN IMMEDIATE");
    auto started = std::chrono::steady_clock::now();
    auto written = write_runtime_meta(*database_, "k", "v");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), StorageError::Kind::Busy);
    // Only a lower bound is checked: the write has to keep trying for at least four seconds before
    // it gives up, while a slow machine may take longer.
    EXPECT_GE(waited, std::chrono::seconds(4));
    other.exec("ROLLBACK");
    // The same write succeeds once the lock is gone, so a timeout does not leave the store Busy
    // the way an abnormal end of a holder does.
    EXPECT_TRUE(write_runtime_meta(*database_, "k", "v"));
}

TEST_F(DatabaseTest, StatementMisuseIsASqliteError)
{
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto& connection = **guard;

    auto bad_sql = connection.prepare("SELEC 1");
    ASSERT_FALSE(bad_sql);
    EXPECT_EQ(bad_sql.error().kind(), StorageError::Kind::Sqlite);

    auto statement = connection.prepare("SELECT ?");
    ASSERT_TRUE(statement);
    // The statement has one parameter, so index 2 does not exist. bind gives no result to check
    // here; the failure is held back and comes out of step.
    statement->bind(2, "out of range");
    auto stepped = statement->step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().sqlite_failure()->primary_code(), 25);  // SQLITE_RANGE

    auto number = connection.prepare("SELECT 42");
    ASSERT_TRUE(number);
    ASSERT_TRUE(number->step().value());
    EXPECT_EQ(number->int64(0).value(), 42);
    // The column holds an integer, and text refuses it instead of converting it to "42". The error
    // still has the SQLite failure form, but with code 0, because no SQLite call failed.
    auto as_text = number->text(0);
    ASSERT_FALSE(as_text);
    EXPECT_EQ(as_text.error().sqlite_failure()->extended_code, 0);
}

TEST_F(DatabaseTest, AnEmptyTextIsBoundAsTextWhateverItsPointer)
{
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto statement = (*guard)->prepare("SELECT typeof(?), typeof(?)");
    ASSERT_TRUE(statement);
    // A default string_view has a null data pointer, and sqlite3_bind_text turns a null pointer
    // into NULL. Without special care the first typeof would give "null" while the second gives
    // "text".
    statement->bind(1, std::string_view()).bind(2, std::string());
    ASSERT_TRUE(statement->step().value());
    EXPECT_EQ(statement->text(0).value(), "text");
    EXPECT_EQ(statement->text(1).value(), "text");
}

TEST_F(DatabaseTest, CachedStatementsAreReusedAndStaySeparateWhileBorrowed)
{
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto& connection = **guard;
    const std::string sql = "SELECT ? + 1";
    sqlite3_stmt* first_handle = nullptr;
    {
        // Both borrowings live in this scope, so their statements are back in the cache before the
        // SQL is asked for again below.
        auto first = connection.prepare_cached(sql);
        ASSERT_TRUE(first);
        first_handle = first->handle();
        first->bind(1, 1);
        ASSERT_TRUE(first->step().value());
        // The first statement is still borrowed and stands on a row, so the same SQL must yield a
        // second handle. Sharing one would let the bind of 10 disturb the result 1 + 1 = 2 that is
        // read afterwards.
        auto second = connection.prepare_cached(sql);
        ASSERT_TRUE(second);
        EXPECT_NE(second->handle(), first_handle);
        second->bind(1, 10);
        ASSERT_TRUE(second->step().value());
        EXPECT_EQ(first->int64(0).value(), 2);
        EXPECT_EQ(second->int64(0).value(), 11);
    }
    auto again = connection.prepare_cached(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first_handle);
    // Released statements come back rewound and unbound.
    ASSERT_TRUE(again->step().value());
    // An unbound parameter is NULL, and NULL + 1 is NULL. Had the earlier binding of 1 survived,
    // the column would hold 2.
    EXPECT_TRUE(again->is_null(0));
}

// Letting the store's caches go finalizes the statements its free
// connections kept, but not one still borrowed; both run again afterwards.
TEST_F(DatabaseTest, ReleasedCachesFinalizeKeptStatementsButNotABorrowedOne)
{
    // This test's statements alive on the connection.
    auto statements = [](Connection& connection) {
        // "SELECT 1" and its siblings are eight characters long; the length test keeps longer
        // SELECT statements on the same connection out of the count.
        int count = 0;
        for (auto* s = sqlite3_next_stmt(connection.handle(), nullptr); s;
             s = sqlite3_next_stmt(connection.handle(), s))
            count += std::string_view(sqlite3_sql(s)).starts_with("SELECT ") &&
                     std::string_view(sqlite3_sql(s)).size() == 8;
        return count;
    };
    {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        // The borrowed statement is a temporary, so it returns to the cache at the end of this
        // line and stays alive there, which the count of 2 confirms.
        ASSERT_TRUE((*guard)->prepare_cached("SELECT 1")->run());
        ASSERT_TRUE((*guard)->prepare_cached("SELECT 2")->run());
        EXPECT_EQ(statements(**guard), 2);
    }
    // The guard's scope has ended by now, so the connection is free and its kept statements can be
    // finalized.
    release_store_caches(*database_);
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto& connection = **guard;
    EXPECT_EQ(statements(connection), 0);

    auto borrowed = connection.prepare_cached("SELECT 3");
    ASSERT_TRUE(borrowed);
    ASSERT_TRUE(connection.prepare_cached("SELECT 1")->run());
    // At this point "SELECT 3" is borrowed and "SELECT 1" lies in the cache. Dropping the cache
    // finalizes only the latter, which leaves a count of 1.
    connection.drop_statement_cache();
    EXPECT_EQ(statements(connection), 1);
    ASSERT_TRUE(borrowed->step().value());
    EXPECT_EQ(borrowed->int64(0).value(), 3);
    auto again = connection.prepare_cached("SELECT 1");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->int64(0).value(), 1);
}

TEST_F(DatabaseTest, TransactionsRollBackOnFailureAndCommitOtherwise)
{
    {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        auto& connection = **guard;
        // The second insert repeats the key 'a' and fails. The first had succeeded, so finding no
        // 'a' later proves that the whole transaction was undone and not just its last statement.
        auto failed = with_transaction(connection, [](Connection& c) -> Result<void, StorageError> {
            TRY(c.execute("INSERT INTO runtime_meta (key, value) VALUES ('a', '1')"));
            return c.execute("INSERT INTO runtime_meta (key, value) VALUES ('a', '2')");
        });
        ASSERT_FALSE(failed);
        EXPECT_FALSE(connection.in_transaction());
        auto committed = with_transaction(connection, [](Connection& c) {
            return c.execute("INSERT INTO runtime_meta (key, value) VALUES ('b', '1')");
        });
        ASSERT_TRUE(committed);
        EXPECT_FALSE(connection.in_transaction());
    }
    EXPECT_EQ(read_runtime_meta(*database_, "a").value(), std::nullopt);
    EXPECT_EQ(read_runtime_meta(*database_, "b").value(), "1");
}

TEST_F(DatabaseTest, AFailedCommitLeavesNoTransactionOpen)
{
    {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        auto& connection = **guard;
        // A deferred foreign key is checked only at commit, which then fails.
        ASSERT_TRUE(connection.execute("PRAGMA defer_foreign_keys = ON"));
        ASSERT_TRUE(connection.begin_immediate());
        ASSERT_TRUE(connection.execute("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                                       "VALUES ('t', 'missing', 'p', 'queued', 'x', 'x')"));
        // SQLite keeps a transaction open when COMMIT fails on a deferred foreign key.
        // finish_transaction therefore has to roll back itself, or the connection would go back to
        // the store in mid-transaction.
        auto finished = connection.finish_transaction();
        ASSERT_FALSE(finished);
        EXPECT_FALSE(connection.in_transaction());
    }
    EXPECT_EQ(testing::query_value(*database_, "SELECT COUNT(*) FROM tasks"), "0");
}

// Without readers a read transaction goes through the writer: it reads the
// store there, and keeps nothing written through it.
TEST_F(DatabaseTest, AStoreWithoutReadersReadsThroughItsWriterAndKeepsNoWrite)
{
    // A Database built from a single connection has no readers. It opens the same file as the
    // fixture's store but is used here on its own.
    auto connection = open_connection(temp_.path() / DATABASE_FILE_NAME);
    ASSERT_TRUE(connection) << connection.error().debug_string();
    Database alone(std::move(*connection));
    ASSERT_TRUE(write_runtime_meta(alone, "kept", "1"));
    {
        auto reading = begin_reading(alone);
        ASSERT_TRUE(reading) << reading.error().debug_string();
        EXPECT_EQ(read_runtime_meta(reading->connection(), "kept").value(), "1");
        // The insert itself succeeds, since the connection is the writer. It disappears when
        // reading leaves its scope, because the read transaction is not committed.
        ASSERT_TRUE(reading->connection().execute("INSERT INTO runtime_meta (key, value) VALUES ('stray', 'x')"));
    }
    EXPECT_EQ(read_runtime_meta(alone, "stray").value(), std::nullopt);
    auto guard = lock_storage(alone);
    ASSERT_TRUE(guard);
    EXPECT_FALSE((*guard)->in_transaction());
}

}  // namespace
}  // namespace qm
