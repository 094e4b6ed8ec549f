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
using testing::SqliteFile;
using testing::TempDir;

constexpr std::size_t HEADER = 32;
constexpr std::size_t FRAME = 24 + 4096;
constexpr int WRITES = 6;

// The start of frame `n` (from 1) of a log of 4096-byte pages.
std::size_t frame_at(int n) { return HEADER + static_cast<std::size_t>(n - 1) * FRAME; }

void overwrite(const fs::path& file, std::size_t at, const std::string& bytes)
{
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(at));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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
// copied into `into` with its write-ahead log while the writing connection
// is still open: nothing has been moved from the log into the file. With
// `restart_after`, the log is checkpointed after that many rows and starts
// over at the next write.
void killed_store(const fs::path& into, int writes, std::optional<int> restart_after = std::nullopt)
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
    fs::copy_file(scratch / "db.sqlite", into / "db.sqlite");
    fs::copy_file(scratch / "db.sqlite-wal", into / "db.sqlite-wal");
}

// The rows SQLite's own recovery keeps; -1 when even the table is gone.
int notes_in(const fs::path& directory)
{
    SqliteFile reader(directory / "db.sqlite");
    if (reader.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes'") != "1")
        return -1;
    return std::stoi(reader.value("SELECT COUNT(*) FROM notes").value());
}

std::optional<std::string> damage_of(const fs::path& log)
{
    auto found = find_write_ahead_log_file_damage(log, fs::path(log.string() + "-index-left-out"));
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
}

TEST(WriteAheadLog, DamageIsWhatRecoveryWouldDropWithoutAWord)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& log)> damage;
        bool damaged;
    };
    const Case cases[] = {
        {"64 bytes in the page of frame 2",
         [](const fs::path& log) { overwrite(log, frame_at(2) + 600, std::string(64, 'x')); }, true},
        {"the salts of frame 3", [](const fs::path& log) { flip_byte(log, frame_at(3) + 9); }, true},
        {"the checksum of frame 4", [](const fs::path& log) { flip_byte(log, frame_at(4) + 20); }, true},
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

    // The last frame cut short, as a write that never finished leaves it:
    // its transaction was never acknowledged, and nothing follows it.
    TempDir torn;
    killed_store(torn.path(), WRITES);
    fs::resize_file(torn / "db.sqlite-wal", fs::file_size(torn / "db.sqlite-wal") - 100);
    EXPECT_EQ(damage_of(torn / "db.sqlite-wal"), std::nullopt);
    EXPECT_EQ(notes_in(torn.path()), WRITES - 1);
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
    overwrite(damaged / "db.sqlite-wal", frame_at(1) + 600, std::string(64, 'x'));
    EXPECT_TRUE(damage_of(damaged / "db.sqlite-wal").has_value());
}

TEST(WriteAheadLog, AnAbsentOrEmptyLogIsSoundAndAShortOneIsNot)
{
    TempDir folder;
    EXPECT_EQ(find_write_ahead_log_file_damage(folder / "none-wal", folder / "none-shm").value(), std::nullopt);
    EXPECT_EQ(find_write_ahead_log_damage(""), std::nullopt);
    EXPECT_TRUE(find_write_ahead_log_damage(std::string(10, '\x37')).has_value());
}

}  // namespace
}  // namespace qm
