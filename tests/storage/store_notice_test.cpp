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
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::overwrite;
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

// Opens the store in `data` in a child process, saves `writes` values
// there (each acknowledged by its commit), runs `then` on its store, and
// kills the child with SIGKILL: the store's files stay as the kill leaves
// them, write-ahead log and index included. False when the child did not
// get that far.
bool kill_a_writer(const fs::path& data, int writes, const std::function<void(Database&)>& then = {})
{
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto store = open_store(data);
        bool written = static_cast<bool>(store);
        for (int i = 0; written && i < writes; ++i)
            written = static_cast<bool>(
                write_runtime_meta(*store->database, "written-" + std::to_string(i), std::string(3000, 'w')));
        if (written && then)
            then(*store->database);
        if (written && ::write(ready[1], "y", 1) == 1)
            for (;;)
                ::pause();
        ::_exit(1);
    }
    ::close(ready[1]);
    char answer = 0;
    bool wrote = child > 0 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return wrote;
}

void checkpoint_passively(Database& database)
{
    auto guard = lock_storage(database);
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute("PRAGMA wal_checkpoint(PASSIVE)"));
}

int values_back(Database& database, int writes)
{
    int back = 0;
    for (int i = 0; i < writes; ++i)
        if (auto value = read_runtime_meta(database, "written-" + std::to_string(i)); value && *value)
            ++back;
    return back;
}

// Damage found after a kill is named in the banner, logged and kept, and
// the copy holds the log as the kill left it; whatever SQLite replays. A
// log no write reached is a first run.
TEST(StoreNotice, EveryLossOfAKilledStoresLogIsNamed)
{
    // The banner's text, from the names of the log's copy and the store's.
    using Notice = std::function<std::string(const std::string& log, const std::string& store)>;
    const Notice lost = [](const std::string& log, const std::string& store) { return damaged_log_notice(log, store); };
    const Notice all_in_store = [](const std::string& log, const std::string& store) {
        return set_aside_log_notice(log, store);
    };
    const Notice torn = [](const std::string& log, const std::string&) { return torn_log_notice(log); };
    struct Case {
        const char* what;
        int writes;
        std::function<void(Database&)> before_the_kill;
        std::function<void(const fs::path& log)> damage;
        Notice notice;        // in the banner, or none
        const char* kept_as;  // the copy's name after the log's, or nothing kept
        bool all_back;
    };
    const Case cases[] = {
        {"64 bytes of the last frame's page",
         5,
         {},
         [](const fs::path& log) {
             overwrite(log, testing::log_frame_at(testing::log_frames_in(log)) + 24 + 512, std::string(64, '\x5a'));
         },
         lost,
         ".damaged-",
         false},
        // The frames before the damage would lay older pages over the ones
        // the checkpoint copied: the log goes aside.
        {"a checkpoint, then 64 bytes of a frame before the last", 8, checkpoint_passively,
         [](const fs::path& log) {
             overwrite(log, testing::log_frame_at(testing::log_frames_in(log) - 6) + 24 + 512, std::string(64, '\x5a'));
         },
         all_in_store, ".damaged-", true},
        {"new salts in the header of a log never copied into the store",
         8,
         {},
         [](const fs::path& log) { testing::give_log_header_new_salts(log); },
         lost,
         ".damaged-",
         false},
        {"the log cut in its last frame",
         5,
         {},
         [](const fs::path& log) { fs::resize_file(log, fs::file_size(log) - 100); },
         torn,
         ".torn-",
         false},
        {"new salts in the header after a checkpoint", 8, checkpoint_passively,
         [](const fs::path& log) { testing::give_log_header_new_salts(log); }, nullptr, nullptr, true},
        {"a sound log", 5, {}, [](const fs::path&) {}, nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        ASSERT_TRUE(kill_a_writer(data.path(), c.writes, c.before_the_kill));
        const auto log_file = data / "quillmarrow.sqlite-wal";
        ASSERT_TRUE(fs::exists(data / "quillmarrow.sqlite-shm"));
        c.damage(log_file);
        const auto left_bytes = testing::read_file(log_file);

        log::LineCapture logged;
        auto store = open_store(data.path());
        ASSERT_TRUE(store) << store.error().debug_string();
        auto text = logged.text();
        auto kept = entries_starting(data.path(), "quillmarrow.sqlite-wal.");
        EXPECT_EQ(kept.size(), c.kept_as ? 1u : 0u) << text;
        if (c.kept_as && kept.size() == 1) {
            EXPECT_TRUE(kept[0].filename().string().starts_with(std::string("quillmarrow.sqlite-wal") + c.kept_as));
            EXPECT_EQ(testing::read_file(kept[0]), left_bytes);
            EXPECT_EQ(file_mode(kept[0]), 0600);
            EXPECT_NE(text.find(log_file.string()), std::string::npos) << text;
            EXPECT_NE(text.find(kept[0].string()), std::string::npos) << text;
        }
        EXPECT_EQ(store->notice.has_value(), c.notice != nullptr) << store->notice.value_or("");
        if (c.notice && kept.size() == 1) {
            auto stores = entries_starting(data.path(), "quillmarrow.sqlite.damaged-");
            EXPECT_EQ(store->notice,
                      c.notice(kept[0].filename().string(), stores.empty() ? "" : stores[0].filename().string()));
        }
        const int back = values_back(*store->database, c.writes);
        if (c.all_back)
            EXPECT_EQ(back, c.writes);
        else
            EXPECT_LT(back, c.writes);
    }
}

// What SQLite replayed decides, not this reader's own walk of the log: a
// log that held more committed frames than the recovery replayed is named
// like any damaged log.
TEST(StoreNotice, WhatTheRecoveryReplayedIsComparedWithWhatTheLogHeld)
{
    TempDir data;
    ASSERT_TRUE(kill_a_writer(data.path(), 2));
    auto inspection = inspect_store_files(data.path());
    ASSERT_TRUE(inspection.log_copy);
    EXPECT_EQ(inspection.notice, std::nullopt);
    ++inspection.committed_log_frames;  // one more than SQLite will find

    log::LineCapture logged;
    auto connection = open_connection(data / DATABASE_FILE_NAME);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("PRAGMA journal_mode = WAL"));
    auto notice = finish_store_file_inspection(inspection, *connection);
    auto kept = entries_starting(data.path(), "quillmarrow.sqlite-wal.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("quillmarrow.sqlite-wal.damaged-"));
    EXPECT_EQ(notice, damaged_log_notice(kept[0].filename().string()));
    EXPECT_NE(logged.text().find("SQLite's recovery replayed"), std::string::npos) << logged.text();
}

TEST(StoreNotice, SqlitesRecoveryOfAKilledStoresLogIsLogged)
{
    TempDir data;
    ASSERT_TRUE(kill_a_writer(data.path(), 2));
    log::LineCapture logged;
    // Only where SQLite was not in use before in this process.
    const bool logged_here = log_sqlite_notices();
    auto store = open_store(data.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    if (logged_here) {
        EXPECT_NE(logged.text().find("SQLite: recovered"), std::string::npos) << logged.text();
    }
    EXPECT_EQ(values_back(*store->database, 2), 2);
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
    auto kept_store = entries_starting(data.path(), "quillmarrow.sqlite.damaged-");
    ASSERT_EQ(kept_store.size(), 1u);
    ASSERT_TRUE(store->notice);
    EXPECT_EQ(*store->notice, damaged_log_notice(kept[0].filename().string(), kept_store[0].filename().string()));
    EXPECT_NE(store->notice->find("Quillmarrow's stored data is damaged"), std::string::npos);
    auto text = logged.text();
    EXPECT_NE(text.find(log_file.string() + " is damaged"), std::string::npos) << text;
    EXPECT_NE(text.find(kept[0].string()), std::string::npos) << text;
    // What the notice warns of: the acknowledged writes are gone.
    EXPECT_EQ(read_runtime_meta(*store->database, "written-5").value(), std::nullopt);
}

// The application made its store and stopped; then a writer saved eight
// values with no checkpoint of its own, a passive checkpoint copied the
// whole log into the file, and the files were copied as a kill leaves them
// (the writer still open). The number of the log's frames.
std::size_t checkpointed_store_with_a_writer_open(const fs::path& into)
{
    TempDir running;
    EXPECT_TRUE(open_store(running.path()));
    testing::SqliteFile writer(running / DATABASE_FILE_NAME);
    writer.exec("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 8; ++i)
        writer.exec("INSERT INTO runtime_meta (key, value) VALUES ('written-" + std::to_string(i) + "', '" +
                    std::string(3000, 'w') + "')");
    const auto frames = std::to_string(testing::log_frames_in(running / "quillmarrow.sqlite-wal"));
    EXPECT_EQ(writer.rows("PRAGMA wal_checkpoint(PASSIVE)"), (std::vector<testing::Row>{{"0", frames, frames}}));
    for (const char* name : {"quillmarrow.sqlite", "quillmarrow.sqlite-wal", "quillmarrow.sqlite-shm"})
        fs::copy_file(running / name, into / name);
    return testing::log_frames_in(into / "quillmarrow.sqlite-wal");
}

// A checkpoint had copied the whole log when its frame 6 was damaged:
// replaying the frames before it would put older pages over the file's
// newer ones. The log is moved aside and kept, the store and its index are
// kept as they were found, and the file opens alone, whole.
TEST(StoreNotice, ADamagedLogThatACheckpointCopiedIsMovedAsideAndTheStoreKeepsItsChanges)
{
    TempDir data;
    ASSERT_GT(checkpointed_store_with_a_writer_open(data.path()), 6u);
    const auto log_file = data / "quillmarrow.sqlite-wal";
    overwrite(log_file, testing::log_frame_at(6) + 24 + 512, std::string(64, '\x5a'));
    const auto found = std::map<std::string, std::string>{
        {"quillmarrow.sqlite-wal.damaged-", testing::read_file(log_file)},
        {"quillmarrow.sqlite.damaged-", testing::read_file(data / DATABASE_FILE_NAME)},
        {"quillmarrow.sqlite-shm.damaged-", testing::read_file(data / "quillmarrow.sqlite-shm")},
    };
    // The file alone is whole and holds every change (read in a copy: the
    // log beside it would be replayed).
    auto whole = [](const fs::path& file) {
        testing::SqliteFile store(file);
        EXPECT_EQ(store.value("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(store.value("SELECT count(*) FROM runtime_meta WHERE key LIKE 'written-%'"), "8");
    };
    TempDir alone;
    fs::copy_file(data / DATABASE_FILE_NAME, alone / DATABASE_FILE_NAME);
    whole(alone / DATABASE_FILE_NAME);

    {
        log::LineCapture logged;
        auto store = open_store(data.path());
        ASSERT_TRUE(store) << store.error().debug_string() << logged.text();
        EXPECT_EQ(values_back(*store->database, 8), 8);
        for (const auto& [prefix, bytes] : found) {
            SCOPED_TRACE(prefix);
            auto kept = entries_starting(data.path(), prefix);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(testing::read_file(kept[0]), bytes);
            EXPECT_EQ(file_mode(kept[0]), 0600);
            EXPECT_NE(logged.text().find(kept[0].string()), std::string::npos) << logged.text();
        }
        const auto name_of = [&](const char* prefix) {
            return entries_starting(data.path(), prefix).at(0).filename().string();
        };
        EXPECT_EQ(store->notice, set_aside_log_notice(name_of("quillmarrow.sqlite-wal.damaged-"),
                                                      name_of("quillmarrow.sqlite.damaged-")));
    }
    whole(data / DATABASE_FILE_NAME);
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

// A data folder of its own (QUILLMARROW_DATA_DIR), with the welcome's
// marker and the workspaces elsewhere: the store's own mark shows its use.
TEST(StoreNotice, AStoreEmptiedBesideItsMarkIsNamed)
{
    TempDir data;
    {
        auto first = open_store(data.path());
        ASSERT_TRUE(first) << first.error().debug_string();
        EXPECT_EQ(first->notice, std::nullopt);
        ASSERT_TRUE(write_runtime_meta(*first->database, "kept", "value"));
    }
    EXPECT_TRUE(fs::exists(data / STORE_USED_MARK_FILE_NAME));
    fs::resize_file(data / DATABASE_FILE_NAME, 0);

    log::LineCapture logged;
    auto store = open_store(data.path());
    ASSERT_TRUE(store) << store.error().debug_string();
    auto kept = entries_starting(data.path(), "quillmarrow.sqlite.empty-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(store->notice, emptied_store_notice(kept[0].filename().string()));
    EXPECT_NE(logged.text().find(kept[0].string()), std::string::npos) << logged.text();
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
