/*
 * Checks that a file is replaced as a whole or not at all, on real folders. Content goes to a
 * temporary file that is then renamed over the target, so the tests look at three things after a
 * write: the content, the exact mode, and the number of entries in the folder, which shows whether
 * a temporary was left. One form takes a path; the other takes an open folder and a single name,
 * and stays with that folder when its path changes.
 */
#include "common/atomic_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// lstat looks at the entry itself, so a link left in place would show its own mode and not its
// target's. The mask also keeps the set-id and sticky bits.
mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicFile, CreatesAndReplacesWithTheExactMode)
{
    TempDir dir;
    auto target = dir / "state.json";
    // With this mask a plain create would turn 0644 into 0600, so the check below shows that the
    // mode is set regardless of it. The old mask is put back before an ASSERT can leave the test,
    // because it belongs to the whole process.
    mode_t old_mask = ::umask(077);
    auto created = write_file_atomically(target, "first", 0644);
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0644u);

    ASSERT_TRUE(write_file_atomically(target, std::string(100'000, 'x'), 0600));
    EXPECT_EQ(read_file(target), std::string(100'000, 'x'));
    EXPECT_EQ(mode_of(target), 0600u);

    ASSERT_TRUE(write_file_atomically(target, "", 0600));
    EXPECT_EQ(read_file(target), "");
    // One entry after three writes: no temporary is left.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt)
{
    TempDir dir;
    auto outside = dir / "outside.txt";
    write_file(outside, "keep me");
    auto link = dir / "link.txt";
    fs::create_symlink(outside, link);

    // A rename replaces the link's own entry, so the file it pointed to is not touched.
    ASSERT_TRUE(write_file_atomically(link, "new", 0600));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_EQ(read_file(outside), "keep me");
}

TEST(AtomicFile, FailureLeavesTheTargetAndNoTemporaryFile)
{
    TempDir dir;
    // A folder in the target's place cannot be renamed over.
    auto target = dir / "busy";
    fs::create_directory(target);
    write_file(target / "inside", "x");
    auto result = write_file_atomically(target, "data", 0600);
    ASSERT_FALSE(result);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries_in(dir.path()), 1u);

    auto missing_folder = write_file_atomically(dir / "no" / "such" / "file", "data", 0600);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), std::errc::no_such_file_or_directory);
}

TEST(AtomicFileAt, WritesInTheOpenFolderEvenWhenItsPathNowLeadsElsewhere)
{
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "other");
    // The descriptor stays with the folder itself, not with its name.
    int fd = ::open((dir / "real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The folder's path is swapped for a link after it was opened.
    fs::rename(dir / "real", dir / "moved");
    fs::create_directory_symlink(dir / "other", dir / "real");

    auto written = write_file_atomically_at(fd, "notes.txt", "kept here", {.mode = 0640});
    ::close(fd);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(dir / "moved" / "notes.txt"), "kept here");
    EXPECT_EQ(mode_of(dir / "moved" / "notes.txt"), 0640u);
    EXPECT_EQ(entries_in(dir / "other"), 0u);
    EXPECT_EQ(entries_in(dir / "moved"), 1u);
}

TEST(AtomicFileAt, KeepsTheModeOfTheFileItReplacesAndRefusesNamesThatAreNotOneComponent)
{
    TempDir dir;
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_file(dir / "script.sh", "old");
    fs::permissions(dir / "script.sh", fs::perms(0750));
    // No mode is given, so 0750 can only come from the file being replaced.
    ASSERT_TRUE(write_file_atomically_at(fd, "script.sh", "new", {.keep_existing_mode = true}));
    EXPECT_EQ(read_file(dir / "script.sh"), "new");
    EXPECT_EQ(mode_of(dir / "script.sh"), 0750u);

    // With no file to copy a mode from, the mask applies: 0666 without 022 is 0644.
    mode_t old_mask = ::umask(022);
    auto fresh = write_file_atomically_at(fd, "fresh.txt", "x", {.keep_existing_mode = true});
    ::umask(old_mask);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(dir / "fresh.txt"), 0644u);

    for (const char* name : {"", ".", "..", "a/b", "/etc/passwd"}) {
        auto refused = write_file_atomically_at(fd, name, "x");
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), std::errc::invalid_argument) << name;
    }
    ::close(fd);
    // Just script.sh and fresh.txt: the refused names created nothing.
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

// What a kill between a write's start and its rename leaves is known by its
// name, and nothing else is taken for it.
TEST(AtomicFile, ATemporaryNamesTheFileItWasWrittenFor)
{
    // The form is a dot, a name that is not empty, ".tmp-" and exactly 16 hex digits in small
    // letters. The refused cases break one part each: no dot, 15 digits, capitals, a "g", no
    // ".tmp", an empty name, no ending.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {".a.json.tmp-0123456789abcdef", "a.json"},
        {".x.tmp-ffffffffffffffff", "x"},
        {"a.json.tmp-0123456789abcdef", std::nullopt},
        {".a.json.tmp-0123456789abcde", std::nullopt},
        {".a.json.tmp-0123456789ABCDEF", std::nullopt},
        {".a.json.tmp-0123456789abcdeg", std::nullopt},
        {".a.json-0123456789abcdef", std::nullopt},
        {"..tmp-0123456789abcdef", std::nullopt},
        {".a.json", std::nullopt},
    };
    for (const auto& [name, target] : cases)
        EXPECT_EQ(atomic_write_target(name), target) << name;
}

}  // namespace
}  // namespace qm
