// The check of the whole store after the start, on real database files:
// a page damaged as a failing disk leaves it is found, said once in the
// log and handed on; a sound store says nothing; a check stopped before it
// began, or cut short, claims nothing.
#include "storage/store_check.h"

#include "common/log_capture.h"
#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "storage/store.h"
#include "support/damaged_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qm {
namespace {

using testing::TempDir;

// A store made by the start, then closed.
std::filesystem::path closed_store(const TempDir& data)
{
    {
        auto store = open_store(data.path());
        EXPECT_TRUE(store) << store.error().debug_string();
    }
    return data / DATABASE_FILE_NAME;
}

struct Heard {
    std::mutex mutex;
    std::vector<std::string> problems;
    std::function<void(const std::string&)> listener()
    {
        return [this](const std::string& problem) {
            std::lock_guard lock(mutex);
            problems.push_back(problem);
        };
    }
};

TEST(StoreCheck, ADamagedPageIsFoundAfterTheStartAndSaidOnce)
{
    TempDir data;
    auto file = closed_store(data);
    ASSERT_TRUE(testing::damage_a_page_of(file));
    // The start itself does not read the whole store any more.
    {
        log::LineCapture logged;
        auto store = open_store(data.path());
        ASSERT_TRUE(store) << store.error().debug_string();
        EXPECT_EQ(store->notice, std::nullopt);

        Heard heard;
        StoreCheck check(file, std::chrono::milliseconds(0), heard.listener());
        check.wait();
        ASSERT_EQ(heard.problems.size(), 1u) << "the damaged page went unnoticed";
        auto text = logged.text();
        auto said = text.find(STORE_DAMAGED_MESSAGE);
        EXPECT_NE(said, std::string::npos) << text;
        EXPECT_EQ(text.find(STORE_DAMAGED_MESSAGE, said + 1), std::string::npos) << "said more than once";
        EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    }

    // A check past its deadline claims nothing.
    auto connection = open_connection(file);
    ASSERT_TRUE(connection);
    auto unfinished = find_store_damage(*connection, std::chrono::steady_clock::now());
    ASSERT_TRUE(unfinished) << unfinished.error().debug_string();
    EXPECT_EQ(*unfinished, std::nullopt);
}

TEST(StoreCheck, ASoundStoreSaysNothingAndAStoppedCheckClaimsNothing)
{
    TempDir data;
    auto file = closed_store(data);
    {
        log::LineCapture logged;
        Heard heard;
        StoreCheck check(file, std::chrono::milliseconds(0), heard.listener());
        check.wait();
        EXPECT_TRUE(heard.problems.empty());
        EXPECT_EQ(logged.text().find("damaged"), std::string::npos) << logged.text();
    }

    ASSERT_TRUE(testing::damage_a_page_of(file));
    Heard heard;
    {
        // Stopped while it still waits for the start to settle.
        StoreCheck check(file, std::chrono::hours(1), heard.listener());
        check.stop();
    }
    EXPECT_TRUE(heard.problems.empty());
}

}  // namespace
}  // namespace qm
