/*
 * Checks who copies a full write-ahead log into the database file: the checkpointer's thread while
 * it runs, and the writer's own commits after it is gone.
 */
#include "storage/log_checkpointer.h"

#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

// About 1,300 pages: more than the log holds before a copy is due.
constexpr const char* FILL_LOG = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
                                 "INSERT INTO filler SELECT randomblob(4000) FROM n";

TEST(LogCheckpointer, CopiesAFullLogIntoTheFileOnItsThreadAndGivesTheCopiesBackAsItEnds)
{
    testing::TempDir temp;
    auto database = testing::open_test_store(temp.path());
    ASSERT_TRUE(database);
    const auto file = temp.path() / DATABASE_FILE_NAME;
    testing::exec(*database, "CREATE TABLE filler (data BLOB)");
    auto checkpointer = LogCheckpointer::start(database, file);
    ASSERT_TRUE(checkpointer) << checkpointer.error().debug_string();
    const auto before = std::filesystem::file_size(file);

    testing::exec(*database, FILL_LOG);
    EXPECT_TRUE(testing::wait_until([&] { return (*checkpointer)->copies() >= 1; }));
    // 1300 rows of 4000 bytes make 5,200,000 bytes, and the file grows by that much only once the
    // log's pages are copied into it.
    EXPECT_GE(std::filesystem::file_size(file), before + 1300 * 4000);

    // Without it the writer copies a full log as it commits.
    checkpointer->reset();
    // Measured after the reset, so the growth below can come only from the writer's commit.
    const auto copied = std::filesystem::file_size(file);
    testing::exec(*database, FILL_LOG);
    EXPECT_GE(std::filesystem::file_size(file), copied + 1300 * 4000);
}

}  // namespace
}  // namespace qm
