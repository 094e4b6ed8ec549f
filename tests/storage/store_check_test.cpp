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
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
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
    // Due again: no check has run to its end.
    std::filesystem::remove(data / STORE_CHECKED_FILE);
    Heard heard;
    {
        // Stopped while it still waits for the start to settle.
        StoreCheck check(file, std::chrono::hours(1), heard.listener());
        EXPECT_TRUE(check.due());
        check.stop();
    }
    EXPECT_TRUE(heard.problems.empty());
    EXPECT_FALSE(std::filesystem::exists(data / STORE_CHECKED_FILE)) << "a stopped check counted as one";
}

std::string epoch_seconds(std::chrono::system_clock::time_point time)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

TEST(StoreCheck, ItIsDueAfterAnUncleanEndOrADayAfterTheLastOneThatRanToItsEnd)
{
    TempDir data;
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* what;
        bool running_mark;
        std::optional<std::string> checked;
        bool due;
    };
    const Case cases[] = {
        {"never checked", false, std::nullopt, true},
        {"checked an hour ago, then ended in order", false, epoch_seconds(now - std::chrono::hours(1)), false},
        {"checked an hour ago, then killed", true, epoch_seconds(now - std::chrono::hours(1)), true},
        {"checked a day ago", false, epoch_seconds(now - STORE_CHECK_INTERVAL), true},
        {"checked a day ahead: the clock went back", false,
         epoch_seconds(now + STORE_CHECK_INTERVAL + std::chrono::seconds(1)), true},
        {"an unreadable time", false, "yesterday", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(data / STORE_RUNNING_MARK);
        std::filesystem::remove(data / STORE_CHECKED_FILE);
        if (c.running_mark)
            testing::write_file(data / STORE_RUNNING_MARK, "");
        if (c.checked)
            testing::write_file(data / STORE_CHECKED_FILE, *c.checked);
        EXPECT_EQ(store_check_due(data.path(), now), c.due) << c.what;
    }
}

// A start after an orderly end within the day leaves the store unread; a
// run killed before its end leaves its mark, and the next start checks and
// finds the damage, again at each start until it is mended.
TEST(StoreCheck, OnlyAStartAfterAKilledRunOrADayLaterReadsTheStore)
{
    TempDir data;
    auto file = closed_store(data);
    auto start = [&file](Heard& heard) {
        auto check = std::make_unique<StoreCheck>(file, std::chrono::milliseconds(0), heard.listener());
        check->wait();
        return check;
    };
    {
        Heard heard;
        EXPECT_TRUE(start(heard)->due()) << "the first start checks";
    }
    EXPECT_FALSE(std::filesystem::exists(data / STORE_RUNNING_MARK));
    ASSERT_TRUE(testing::damage_a_page_of(file));
    {
        Heard heard;
        auto check = start(heard);
        EXPECT_FALSE(check->due());
        EXPECT_TRUE(std::filesystem::exists(data / STORE_RUNNING_MARK));
        EXPECT_TRUE(heard.problems.empty());
    }

    // A run that ends without unwinding, as a kill ends it.
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        StoreCheck check(file, std::chrono::hours(1), {});
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(std::filesystem::exists(data / STORE_RUNNING_MARK));

    for (int again = 0; again < 2; ++again) {
        Heard heard;
        auto check = start(heard);
        EXPECT_TRUE(check->due()) << again;
        EXPECT_EQ(heard.problems.size(), 1u) << again;
    }
}

// Whether this process has `file` open: the check's connection reads it.
bool is_open_here(const std::filesystem::path& file)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == file)
            return true;
    }
    return false;
}

// A check owed after a killed run, within the day of the last whole check:
// a quit before or while it reads the store leaves it owed to the next
// start; one that ran to its end does not.
TEST(StoreCheck, ADueCheckThatDidNotRunToItsEndStaysDue)
{
    TempDir data;
    auto file = closed_store(data);
    {
        // Enough pages that the check is likely still reading when it is
        // stopped, and few enough that its lowest priority still ends it on
        // a busy machine.
        auto connection = open_connection(file);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute("CREATE TABLE filler (x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT "
                                        "i + 1 FROM c WHERE i < 8000) INSERT INTO filler SELECT randomblob(1000) "
                                        "FROM c; PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    const auto an_hour_ago = epoch_seconds(std::chrono::system_clock::now() - std::chrono::hours(1));
    enum class Stop { waiting, reading, finished };
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;
        Stop stop;
    };
    const Case cases[] = {
        {"stopped before it began", std::chrono::hours(1), Stop::waiting},
        {"stopped while it read the store", std::chrono::milliseconds(0), Stop::reading},
        {"run to its end", std::chrono::milliseconds(0), Stop::finished},
    };
    for (const auto& c : cases) {
        testing::write_file(data / STORE_RUNNING_MARK, "");
        testing::write_file(data / STORE_CHECKED_FILE, an_hour_ago);
        {
            StoreCheck check(file, c.delay, {});
            ASSERT_TRUE(check.due()) << c.what;
            auto noted = [&] { return testing::read_file(data / STORE_CHECKED_FILE) != an_hour_ago; };
            // The check runs at the lowest priority: on a busy machine it may
            // not have begun when it is stopped, which leaves it owed too.
            if (c.stop == Stop::reading)
                (void)testing::wait_until([&] { return is_open_here(file) || noted(); }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(1));
            if (c.stop == Stop::finished)
                check.wait();
            check.stop();
        }
        bool ran_to_end = testing::read_file(data / STORE_CHECKED_FILE) != an_hour_ago;
        // One stopped while it read may still have ended first.
        if (c.stop != Stop::reading) {
            EXPECT_EQ(ran_to_end, c.stop == Stop::finished) << c.what;
        }
        EXPECT_EQ(store_check_due(data.path(), std::chrono::system_clock::now()), !ran_to_end) << c.what;
    }
}

// A quit that comes just as the check has opened the store, before it
// begins reading: the check ends, and the quit with it.
TEST(StoreCheck, AStopAsTheCheckOpensTheStoreEndsIt)
{
    TempDir data;
    const auto file = closed_store(data);
    for (int round = 0; round < 200; ++round) {
        testing::write_file(data / STORE_RUNNING_MARK, "");
        StoreCheck check(file, std::chrono::milliseconds(0), {});
        ASSERT_TRUE(check.due());
        // No sleep between looks: the moment between the open and the read is short.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!is_open_here(file) && std::chrono::steady_clock::now() < until) {
        }
        check.stop();
    }
}

}  // namespace
}  // namespace qm
