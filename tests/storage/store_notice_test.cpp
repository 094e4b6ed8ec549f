// What the start says about the store's files, on real stores: a
// write-ahead log damaged after a kill, and a store emptied in a folder
// that was used before. Each is logged, named in the banner's text and
// kept beside the store before SQLite touches it.
#include "storage/store_notice.h"

#include "common/log_capture.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/snapshot_revision.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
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
bool kill_a_writer(const fs::path& data, int writes, const std::function<void(Database&)>& then = {},
                   const std::function<void(Database&)>& before = {})
{
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto store = open_store(data);
        bool written = static_cast<bool>(store);
        if (written && before)
            before(*store->database);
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
    const Notice torn = [](const std::string& log, const std::string& store) { return torn_log_notice(log, store); };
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
            auto stores = entries_starting(data.path(), std::string("quillmarrow.sqlite") + c.kept_as);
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

void checkpoint_truncating(Database& database)
{
    auto guard = lock_storage(database);
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The frames, from 1, of the last transaction a log committed.
std::pair<std::size_t, std::size_t> last_transaction_frames(const fs::path& log)
{
    const auto bytes = testing::read_file(log);
    auto commits = [&](std::size_t number) {
        const auto at = testing::log_frame_at(number) + 4;
        return bytes.substr(at, 4) != std::string(4, '\0');
    };
    std::size_t last = testing::log_frames_in(log);
    while (last > 0 && !commits(last))
        --last;
    std::size_t first = last;
    while (first > 1 && !commits(first - 1))
        --first;
    return {first, last};
}

// The values of `writes` that SQLite itself finds in the store in
// `directory`, opened as plain SQLite opens it; -1 when it cannot read them
// (a malformed file).
int values_sqlite_finds(const fs::path& directory, int writes)
{
    sqlite3* db = nullptr;
    int found = -1;
    if (sqlite3_open_v2((directory / DATABASE_FILE_NAME).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        std::string count;
        const auto sql = "SELECT count(*) FROM runtime_meta WHERE key GLOB 'written-*' AND key < 'written-" +
                         std::to_string(writes) + "'";
        auto first = [](void* into, int, char** values, char**) {
            *static_cast<std::string*>(into) = values[0] ? values[0] : "";
            return 0;
        };
        std::string verdict;
        if (sqlite3_exec(db, "PRAGMA integrity_check", first, &verdict, nullptr) == SQLITE_OK && verdict == "ok" &&
            sqlite3_exec(db, sql.c_str(), first, &count, nullptr) == SQLITE_OK)
            found = std::stoi(count);
    }
    sqlite3_close_v2(db);
    return found;
}

// Copies the store's files in `from` (those of `names` that stand) into a
// new folder.
void copy_store_files(const fs::path& from, const fs::path& into, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (fs::exists(from / name))
            fs::copy_file(from / name, into / name);
}

// The highest revision the killed run read, as it left it beside the store.
std::int64_t revision_shown_before(const fs::path& data)
{
    auto text = testing::read_file(data / (std::string(DATABASE_FILE_NAME) + std::string(SHOWN_REVISION_SUFFIX)));
    return text.empty() ? -1 : std::stoll(text);
}

// The application's own writes, each acknowledged, then a kill: with the
// log emptied by a checkpoint before them (the log alone holds them), or
// with the log copied whole into the file by a checkpoint after them.
// Then the log is damaged in one frame, in every frame of its last
// transaction, or cut short. Whatever the damage, the start keeps no less
// than plain SQLite keeps from a copy of the same files, nor less than
// the file alone holds; it says nothing is missing only when every write
// is back, and its revision stands above every one the killed run read.
TEST(StoreNotice, AStartKeepsNoLessThanTheFileAloneOrSqlitesReplay)
{
    using Damage = std::function<void(const fs::path& log)>;
    const Damage newest_frame = [](const fs::path& log) {
        overwrite(log, testing::log_frame_at(testing::log_frames_in(log)) + 24 + 512, std::string(64, '\x5a'));
    };
    const Damage last_transaction = [](const fs::path& log) {
        auto [first, last] = last_transaction_frames(log);
        for (auto number = first; number <= last; ++number)
            overwrite(log, testing::log_frame_at(number) + 24 + 512, std::string(64, '\x5a'));
    };
    const Damage middle_frame = [](const fs::path& log) {
        overwrite(log, testing::log_frame_at(testing::log_frames_in(log) / 2) + 24 + 512, std::string(64, '\x5a'));
    };
    const Damage cut_in_the_middle = [](const fs::path& log) {
        fs::resize_file(log, testing::log_frame_at(testing::log_frames_in(log) / 2) + 100);
    };
    const Damage cut_in_the_last_frame = [](const fs::path& log) { fs::resize_file(log, fs::file_size(log) - 100); };
    struct Case {
        const char* what;
        bool checkpointed;
        const Damage& damage;
        bool nothing_missing;
    };
    const Case cases[] = {
        {"never copied, its newest frame damaged", false, newest_frame, false},
        {"never copied, every frame of its last transaction damaged", false, last_transaction, false},
        {"never copied, a frame in its middle damaged", false, middle_frame, false},
        {"never copied, cut in its middle", false, cut_in_the_middle, false},
        {"never copied, cut in its last frame", false, cut_in_the_last_frame, false},
        {"copied, its newest frame damaged", true, newest_frame, true},
        {"copied, every frame of its last transaction damaged", true, last_transaction, true},
        {"copied, a frame in its middle damaged", true, middle_frame, true},
        {"copied, cut in its middle", true, cut_in_the_middle, true},
        {"copied, cut in its last frame", true, cut_in_the_last_frame, true},
    };
    constexpr int WRITES = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto after = [&](Database& database) {
            if (c.checkpointed)
                checkpoint_passively(database);
            // What a page is told of the state the writes left.
            auto guard = lock_storage(database);
            ASSERT_TRUE(guard && read_snapshot_revision(**guard));
        };
        ASSERT_TRUE(kill_a_writer(data.path(), WRITES, after, checkpoint_truncating));
        const auto log = data / "quillmarrow.sqlite-wal";
        ASSERT_GT(testing::log_frames_in(log), 6u);
        c.damage(log);
        const auto told = revision_shown_before(data.path());
        ASSERT_GT(told, 0);

        TempDir replayed;
        copy_store_files(data.path(), replayed.path(),
                         {"quillmarrow.sqlite", "quillmarrow.sqlite-wal", "quillmarrow.sqlite-shm"});
        const int sqlite_keeps = values_sqlite_finds(replayed.path(), WRITES);
        TempDir alone;
        copy_store_files(data.path(), alone.path(), {"quillmarrow.sqlite"});
        const int file_holds = values_sqlite_finds(alone.path(), WRITES);

        log::LineCapture logged;
        auto store = open_store(data.path());
        ASSERT_TRUE(store) << store.error().debug_string() << logged.text();
        const int back = values_back(*store->database, WRITES);
        EXPECT_GE(back, sqlite_keeps) << logged.text();
        EXPECT_GE(back, file_holds) << logged.text();
        EXPECT_EQ(testing::query_value(*store->database, "PRAGMA integrity_check"), "ok");
        ASSERT_TRUE(store->notice);
        const bool says_nothing_missing = store->notice->find("nothing is missing") != std::string::npos;
        EXPECT_EQ(says_nothing_missing, c.nothing_missing) << *store->notice;
        if (says_nothing_missing) {
            EXPECT_EQ(back, WRITES);
        }
        EXPECT_EQ(c.nothing_missing, back == WRITES) << logged.text();
        // The copies the banner names stand beside the store.
        for (const auto& kept : entries_starting(data.path(), "quillmarrow.sqlite")) {
            const auto name = kept.filename().string();
            const bool copy = name.find(".damaged-") != std::string::npos || name.find(".torn-") != std::string::npos;
            if (copy && !name.starts_with("quillmarrow.sqlite-shm")) {
                EXPECT_NE(store->notice->find(name), std::string::npos)
                    << name << " is not named in: " << *store->notice;
            }
        }

        // Above every revision the killed run read, with every part changed.
        auto guard = lock_storage(*store->database);
        ASSERT_TRUE(guard);
        const auto revision = read_snapshot_revision(**guard);
        ASSERT_TRUE(revision);
        EXPECT_GT(*revision, told);
        const auto changed = read_parts_changed_since(**guard, told);
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->size(), counted_snapshot_parts().size());
    }
}

// A disk that fills in the middle of a commit leaves the log ending in the
// frame it refused: the commit failed, and its index never counted it, so
// nothing acknowledged is missing and nothing is named.
TEST(StoreNotice, AFrameAFullDiskRefusedIsNoLoss)
{
    testing::SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    const auto data = disk.path() / "data";
    constexpr int WRITES = 3;
    ASSERT_TRUE(kill_a_writer(data, WRITES, [&](Database& database) {
        disk.fill();
        // One page free: the next frame starts in the log's last page and
        // runs over two more.
        const auto filler = disk.path() / ".filler";
        fs::resize_file(filler, fs::file_size(filler) - 4096);
        EXPECT_FALSE(write_runtime_meta(database, "refused", std::string(3000, 'r')));
    }));
    disk.make_room();
    const auto log = data / "quillmarrow.sqlite-wal";
    ASSERT_NE((fs::file_size(log) - 32) % LOG_FRAME_BYTES, 0u) << "the full disk left no frame cut short";

    log::LineCapture logged;
    auto store = open_store(data);
    ASSERT_TRUE(store) << store.error().debug_string();
    EXPECT_EQ(store->notice, std::nullopt) << logged.text();
    EXPECT_EQ(values_back(*store->database, WRITES), WRITES);
    EXPECT_NE(logged.text().find("never acknowledged"), std::string::npos) << logged.text();
    EXPECT_TRUE(entries_starting(data, "quillmarrow.sqlite-wal.").empty());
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
