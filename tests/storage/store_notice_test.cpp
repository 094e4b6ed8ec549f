// What the start says about the store's files, on real stores: a
// write-ahead log damaged after a kill, and a store emptied in a folder
// that was used before. Each is logged, named in the banner's text and
// kept beside the store before SQLite touches it.
#include "storage/store_notice.h"

#include "common/log_capture.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::size_t LOG_FRAME_BYTES = 24 + 4096;

// The entries of `directory` whose names begin with `prefix`.
std::vector<fs::path> entries_starting(const fs::path& directory, const std::string& prefix)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path());
    return found;
}

int file_mode(const fs::path& path)
{
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return static_cast<int>(status.st_mode & 07777);
}

// A store that took six acknowledged writes and was then killed: its files
// are copied into `into` while the store is still open.
void killed_store_with_six_writes(const fs::path& into)
{
    TempDir running;
    auto store = open_store(running.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(write_runtime_meta(*store->database, "written-" + std::to_string(i), std::string(3000, 'w')));
    fs::copy_file(running / DATABASE_FILE_NAME, into / DATABASE_FILE_NAME);
    fs::copy_file(running / "quillmarrow.sqlite-wal", into / "quillmarrow.sqlite-wal");
}

TEST(StoreNotice, ADamagedWriteAheadLogIsKeptNamedAndLoggedBeforeTheOpen)
{
    TempDir data;
    killed_store_with_six_writes(data.path());
    const auto log_file = data / "quillmarrow.sqlite-wal";
    // 64 bytes of the second frame's page: SQLite replays only the first.
    {
        std::fstream bytes(log_file, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(32 + LOG_FRAME_BYTES + 24 + 512));
        bytes.write(std::string(64, '\x5a').data(), 64);
    }
    const auto damaged_bytes = testing::read_file(log_file);

    log::LineCapture logged;
    auto store = open_store(data.path());
    ASSERT_TRUE(store) << store.error().debug_string();

    auto kept = entries_starting(data.path(), "quillmarrow.sqlite-wal.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testing::read_file(kept[0]), damaged_bytes);
    EXPECT_EQ(file_mode(kept[0]), 0600);
    ASSERT_TRUE(store->notice);
    EXPECT_EQ(*store->notice, damaged_log_notice(kept[0].filename().string()));
    EXPECT_NE(store->notice->find("Quillmarrow's stored data is damaged"), std::string::npos);
    auto text = logged.text();
    EXPECT_NE(text.find(log_file.string() + " is damaged"), std::string::npos) << text;
    EXPECT_NE(text.find(kept[0].string()), std::string::npos) << text;
    // What the notice warns of: the acknowledged writes are gone.
    EXPECT_EQ(read_runtime_meta(*store->database, "written-5").value(), std::nullopt);
}

TEST(StoreNotice, ASoundLogAfterAKillSaysNothing)
{
    TempDir data;
    killed_store_with_six_writes(data.path());
    log::LineCapture logged;
    auto store = open_store(data.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    EXPECT_EQ(store->notice, std::nullopt);
    EXPECT_TRUE(entries_starting(data.path(), "quillmarrow.sqlite-wal.").empty());
    EXPECT_EQ(read_runtime_meta(*store->database, "written-5").value(), std::string(3000, 'w'));
    EXPECT_EQ(logged.text().find("damaged"), std::string::npos) << logged.text();
}

TEST(StoreNotice, AnEmptiedStoreInAUsedFolderIsNamedAndKept)
{
    struct Case {
        const char* sign;  // what an earlier run left, or nothing
        bool named;
    };
    const Case cases[] = {
        {"secrets/companion-identity", true},
        {"worktrees/w/t/codex/README.md", true},
        {"first-run-complete-v1", true},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sign ? c.sign : "a first run");
        TempDir data;
        if (c.sign)
            testing::write_file(data / c.sign, "x");
        std::ofstream(data / DATABASE_FILE_NAME).close();

        log::LineCapture logged;
        auto store = open_store(data.path());
        ASSERT_TRUE(store) << store.error().debug_string();
        auto kept = entries_starting(data.path(), "quillmarrow.sqlite.empty-");
        EXPECT_EQ(store->notice.has_value(), c.named);
        EXPECT_EQ(kept.size(), c.named ? 1u : 0u);
        if (c.named && kept.size() == 1) {
            EXPECT_EQ(*store->notice, emptied_store_notice(kept[0].filename().string()));
            EXPECT_EQ(fs::file_size(kept[0]), 0u);
            EXPECT_NE(logged.text().find(kept[0].string()), std::string::npos) << logged.text();
        }
        // The new store has its schema either way.
        EXPECT_TRUE(read_runtime_meta(*store->database, runtime_meta_keys::TERMINAL_GRID_DEFAULT));
    }
}

TEST(StoreNotice, TheFirstNoticeStaysAndReachesTheListenerOnce)
{
    StoreNotice notice;
    std::vector<std::string> heard;
    notice.set_listener([&](const std::string& text) { heard.push_back(text); });
    EXPECT_EQ(notice.text(), std::nullopt);
    notice.raise("first");
    notice.raise("second");
    EXPECT_EQ(notice.text(), "first");
    EXPECT_EQ(heard, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace qm
