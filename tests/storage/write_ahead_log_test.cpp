// The write-ahead log reader against logs that SQLite itself wrote, copied
// while their connection was still open (as a killed process leaves them),
// then damaged as a failing disk or a stray write would.
#include "storage/write_ahead_log.h"

#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::log_frame_at;
using testing::overwrite;
using testing::SqliteFile;
using testing::TempDir;

constexpr std::size_t FRAME = 24 + 4096;
constexpr int WRITES = 6;

void flip_byte(const fs::path& file, std::size_t at)
{
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(at));
    char byte = 0;
    stream.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    stream.seekp(static_cast<std::streamoff>(at));
    stream.write(&byte, 1);
}

// A database with a table and `writes` rows, each in its own transaction,
// copied into `into` with its write-ahead log and its index while the
// writing connection is still open, as a kill leaves them. With
// `restart_after`, the log is checkpointed after that many rows and starts
// over at the next write; with `checkpoint`, every row is copied into the
// database at the end and the log stays as it was.
void killed_store(const fs::path& into, int writes, std::optional<int> restart_after = std::nullopt,
                  bool checkpoint = false)
{
    TempDir scratch;
    SqliteFile writer(scratch / "db.sqlite");
    writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
    for (int i = 0; i < writes; ++i) {
        if (restart_after && i == *restart_after)
            writer.exec("PRAGMA wal_checkpoint(RESTART)");
        writer.exec("INSERT INTO notes (text) VALUES (hex(randomblob(1500)))");
    }
    if (checkpoint)
        writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"})
        fs::copy_file(scratch / name, into / name);
}

// The rows SQLite's own recovery keeps; -1 when even the table is gone.
int notes_in(const fs::path& directory)
{
    SqliteFile reader(directory / "db.sqlite");
    if (reader.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes'") != "1")
        return -1;
    return std::stoi(reader.value("SELECT COUNT(*) FROM notes").value());
}

WriteAheadLogReading reading_of(const fs::path& log)
{
    auto found = read_write_ahead_log_file(log, log.parent_path() / "db.sqlite");
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : WriteAheadLogReading{};
}

std::optional<std::string> damage_of(const fs::path& log) { return reading_of(log).damage; }

TEST(WriteAheadLog, DamageIsWhatRecoveryWouldDropWithoutAWord)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& log)> damage;
        bool damaged;
    };
    const Case cases[] = {
        {"64 bytes in the page of frame 2",
         [](const fs::path& log) { overwrite(log, log_frame_at(2) + 600, std::string(64, 'x')); }, true},
        // After a kill the kernel holds every byte written: a whole last
        // frame that fails is damaged, though nothing follows it.
        {"64 bytes in the page of the last frame",
         [](const fs::path& log) {
             overwrite(log, log_frame_at(testing::log_frames_in(log)) + 600, std::string(64, 'x'));
         },
         true},
        {"the salts of frame 3", [](const fs::path& log) { flip_byte(log, log_frame_at(3) + 9); }, true},
        {"the checksum of frame 4", [](const fs::path& log) { flip_byte(log, log_frame_at(4) + 20); }, true},
        {"32 bytes of the header", [](const fs::path& log) { overwrite(log, 0, std::string(32, '\x7f')); }, true},
        {"the header's checksum", [](const fs::path& log) { flip_byte(log, 25); }, true},
        {"the header's page size", [](const fs::path& log) { flip_byte(log, 10); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir killed;
        killed_store(killed.path(), WRITES);
        const auto log = killed / "db.sqlite-wal";
        c.damage(log);
        auto damage = damage_of(log);
        EXPECT_EQ(damage.has_value(), c.damaged) << damage.value_or("");
        // SQLite opens it all the same, and acknowledged rows are gone.
        EXPECT_LT(notes_in(killed.path()), WRITES);
    }
}

TEST(WriteAheadLog, ASoundLogAndATornLastWriteAreNotDamage)
{
    TempDir sound;
    killed_store(sound.path(), WRITES);
    EXPECT_EQ(damage_of(sound / "db.sqlite-wal"), std::nullopt);
    EXPECT_EQ(notes_in(sound.path()), WRITES);

    // The last frame cut short, as a write that never finished leaves it
    // (or a cut file): counted for the start to keep and log, not damage.
    TempDir torn;
    killed_store(torn.path(), WRITES);
    fs::resize_file(torn / "db.sqlite-wal", fs::file_size(torn / "db.sqlite-wal") - 100);
    auto reading = reading_of(torn / "db.sqlite-wal");
    EXPECT_EQ(reading.damage, std::nullopt);
    EXPECT_EQ(reading.torn_bytes, FRAME - 100);
    EXPECT_EQ(notes_in(torn.path()), WRITES - 1);
}

// Recovery rebuilds the index and forgets what a checkpoint copied: a
// frame broken before the last commit puts older pages in front of the
// copied ones, whatever the index said.
TEST(WriteAheadLog, ACheckpointDoesNotMakeABrokenChainSound)
{
    TempDir killed;
    killed_store(killed.path(), 8, std::nullopt, true);
    ASSERT_TRUE(fs::exists(killed / "db.sqlite-shm"));
    overwrite(killed / "db.sqlite-wal", log_frame_at(6) + 600, std::string(64, 'x'));
    EXPECT_TRUE(damage_of(killed / "db.sqlite-wal").has_value());
    EXPECT_LT(notes_in(killed.path()), 8);
    SqliteFile reader(killed / "db.sqlite");
    EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
}

// How far a checkpoint had copied the log, as its index last said: what
// SQLite's recovery forgets, and what tells whether the file alone holds
// every acknowledged change. A checkpoint held back by a reader copies only
// up to the reader's state.
TEST(WriteAheadLog, TheIndexTellsWhatWasAcknowledgedAndWhatACheckpointCopied)
{
    for (int copied : {0, 5, 8}) {
        SCOPED_TRACE(copied);
        TempDir scratch;
        SqliteFile writer(scratch / "db.sqlite");
        writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                    "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
        SqliteFile reader(scratch / "db.sqlite");
        std::size_t copied_frames = 0;
        for (int i = 0; i < 8; ++i) {
            writer.exec("INSERT INTO notes (text) VALUES (hex(randomblob(1500)))");
            if (i + 1 == copied) {
                reader.exec("BEGIN; SELECT COUNT(*) FROM notes");
                copied_frames = testing::log_frames_in(scratch / "db.sqlite-wal");
            }
        }
        if (copied > 0)
            writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
        TempDir killed;
        for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"})
            fs::copy_file(scratch / name, killed / name);
        const auto log = killed / "db.sqlite-wal";
        overwrite(log, log_frame_at(2) + 600, std::string(64, 'x'));
        auto reading = reading_of(log);
        EXPECT_TRUE(reading.damage.has_value());
        EXPECT_LT(reading.replayed_frames, 2u);

        auto index = read_log_index_file(killed / "db.sqlite-shm");
        ASSERT_TRUE(index);
        EXPECT_EQ(index->salts, reading.salts);
        EXPECT_EQ(index->page_size, 4096u);
        EXPECT_EQ(index->last_frame, testing::log_frames_in(log));
        EXPECT_EQ(index->copied_frames, copied_frames);
    }
}

// The index speaks only when both copies of its header agree and check out.
TEST(WriteAheadLog, AnIndexWhoseHeaderIsTornOrDamagedSaysNothing)
{
    TempDir killed;
    killed_store(killed.path(), WRITES);
    const auto index = killed / "db.sqlite-shm";
    ASSERT_TRUE(read_log_index_file(index));
    const auto bytes = testing::read_file(index);
    struct Case {
        const char* what;
        std::size_t at;
        bool both_copies;
    };
    const Case cases[] = {
        {"the last frame in the first copy", 16, false},
        {"the last frame in the second copy", 48 + 16, false},
        {"the last frame in both copies", 16, true},
        {"the checksum in both copies", 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = bytes;
        changed[c.at] = static_cast<char>(changed[c.at] ^ 0x01);
        if (c.both_copies)
            changed[c.at + 48] = static_cast<char>(changed[c.at + 48] ^ 0x01);
        EXPECT_EQ(read_log_index(changed), std::nullopt);
    }
    EXPECT_EQ(read_log_index_file(killed / "none-shm"), std::nullopt);
}

// A header written anew (new salts, a valid checksum) hides every frame;
// they are lost unless a checkpoint had copied them.
TEST(WriteAheadLog, AHeaderWrittenAnewLosesWhatNoCheckpointCopied)
{
    for (bool checkpointed : {false, true}) {
        SCOPED_TRACE(checkpointed ? "checkpointed" : "never copied");
        TempDir killed;
        killed_store(killed.path(), 8, std::nullopt, checkpointed);
        const auto log = killed / "db.sqlite-wal";
        testing::give_log_header_new_salts(log);
        EXPECT_EQ(damage_of(log).has_value(), !checkpointed);
        if (checkpointed)
            EXPECT_EQ(notes_in(killed.path()), 8);
        else
            EXPECT_LT(notes_in(killed.path()), 8);
    }
}

// After a checkpoint SQLite starts the log over with new salts and leaves
// the older frames beyond the new ones: they are stale, not damage.
TEST(WriteAheadLog, StaleFramesOfAnEarlierGenerationAreNotDamage)
{
    TempDir killed;
    killed_store(killed.path(), 14, 12);
    const auto log = killed / "db.sqlite-wal";
    EXPECT_EQ(damage_of(log), std::nullopt);
    EXPECT_EQ(notes_in(killed.path()), 14);

    // The same log with its newest first frame damaged: the stale frames
    // after the current ones do not hide the loss.
    TempDir damaged;
    killed_store(damaged.path(), 14, 12);
    overwrite(damaged / "db.sqlite-wal", log_frame_at(1) + 600, std::string(64, 'x'));
    EXPECT_TRUE(damage_of(damaged / "db.sqlite-wal").has_value());
}

TEST(WriteAheadLog, AnAbsentOrEmptyLogIsSoundAndAShortOneIsNot)
{
    TempDir folder;
    EXPECT_EQ(read_write_ahead_log_file(folder / "none-wal", folder / "none").value().damage, std::nullopt);
    EXPECT_EQ(find_write_ahead_log_damage(""), std::nullopt);
    EXPECT_TRUE(find_write_ahead_log_damage(std::string(10, '\x37')).has_value());
}

}  // namespace
}  // namespace qm
