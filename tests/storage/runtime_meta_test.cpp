/*
 * Checks the key/value metadata functions against a fresh store in a temporary directory, with
 * direct SQL beside them to count the rows they leave and to plant a value they would not write.
 */
#include "storage/runtime_meta.h"

#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RuntimeMeta, ReadsNoneUntilWrittenAndKeepsOneRowPerKey)
{
    testing::TempDir temp;
    auto store = testing::open_test_store(temp.path());
    ASSERT_TRUE(store);
    auto& database = *store;

    // A missing key is a successful read that holds nullopt, not an error, so value() can unwrap
    // it.
    EXPECT_EQ(read_runtime_meta(database, "workspace_order").value(), std::nullopt);
    ASSERT_TRUE(write_runtime_meta(database, "workspace_order", "[\"a\"]"));
    ASSERT_TRUE(write_runtime_meta(database, "workspace_order", "[\"b\",\"a\"]"));
    EXPECT_EQ(read_runtime_meta(database, "workspace_order").value(), "[\"b\",\"a\"]");
    EXPECT_EQ(testing::query_value(database, "SELECT COUNT(*) FROM runtime_meta WHERE key = 'workspace_order'"), "1");

    // Keys and values are bound, never spliced into the statement.
    const std::string hostile = "x'); DROP TABLE runtime_meta; --";
    ASSERT_TRUE(write_runtime_meta(database, hostile, hostile));
    EXPECT_EQ(read_runtime_meta(database, hostile).value(), hostile);
}

TEST(RuntimeMeta, AValueThatIsNotTextIsASqliteError)
{
    testing::TempDir temp;
    auto store = testing::open_test_store(temp.path());
    ASSERT_TRUE(store);
    // X'05' is a blob literal, which SQLite keeps as a blob even in a TEXT column, so the row
    // exists but its value has the wrong type.
    testing::exec(*store, "INSERT INTO runtime_meta (key, value) VALUES ('n', X'05')");
    auto read = read_runtime_meta(*store, "n");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), StorageError::Kind::Sqlite);
}

}  // namespace
}  // namespace qm
