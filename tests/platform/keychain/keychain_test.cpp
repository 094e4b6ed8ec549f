/*
 * Exercises a keychain that stores its items as files, each test in a temporary directory of its
 * own. Writes and deletes give a status code, while a read gives an error, none, or the bytes.
 * Several tests also go behind these calls to the files themselves, checking their number, names
 * and modes or putting links in their place. The last test covers the lock that lets one holder at
 * a time work on an item.
 */
#include "platform/keychain/keychain.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

// A literal passed here ends at its first zero byte, so data containing one has to be spelled out
// as Bytes.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so a comparison with 0700 fails if one of those is
// set.
mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lists whatever is not a directory, at any depth, so a leftover temporary file would upset the
// counts made from it. The order is unspecified.
std::vector<fs::path> files_under(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.push_back(entry.path());
    return files;
}

struct KeychainTest : ::testing::Test {
    TempDir dir;
    // Built from dir, which must therefore be declared before it.
    Keychain keychain = keychain_in(dir / "data");
    std::string account = plugin_bearer_account("67e55044-10b1-426f-9247-bb680e5fe0c8");
};

TEST_F(KeychainTest, WritingTwiceLeavesOneItemWithTheSecondData)
{
    EXPECT_EQ(write_keychain_item(keychain, account, "first"), KEYCHAIN_SUCCESS);
    EXPECT_EQ(write_keychain_item(keychain, account, "second"), KEYCHAIN_SUCCESS);
    EXPECT_EQ(read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT).value(), bytes("second"));
    // One file shows that the second write replaced the first and left nothing else behind.
    EXPECT_EQ(files_under(keychain.directory).size(), 1u);

    // Accounts are told apart exactly.
    EXPECT_EQ(write_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, std::string("\0\xFF", 2)), KEYCHAIN_SUCCESS);
    // The data was written with an explicit length of 2, since a plain literal would have ended at
    // its leading zero byte.
    EXPECT_EQ(read_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, COMPANION_DEVICES_LIMIT).value(),
              (Bytes{0x00, 0xFF}));
    // An account never written reads as none even though the store holds items of other accounts.
    EXPECT_EQ(read_keychain_item(keychain, COMPANION_TLS_ACCOUNT, COMPANION_TLS_LIMIT).value(), std::nullopt);
}

TEST_F(KeychainTest, ReadingGivesNoneForAMissingItemAndEmptyForEmptyData)
{
    // Nothing has been written yet, and that is a successful read of none, not an error.
    auto missing_store = read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT);
    ASSERT_TRUE(missing_store);
    EXPECT_EQ(*missing_store, std::nullopt);

    ASSERT_EQ(write_keychain_item(keychain, "other", "x"), KEYCHAIN_SUCCESS);
    EXPECT_EQ(read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT).value(), std::nullopt);

    ASSERT_EQ(write_keychain_item(keychain, account, ""), KEYCHAIN_SUCCESS);
    auto empty = read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT);
    // The outer check says the read worked, the inner one that an item exists. Only then may the
    // bytes be looked at.
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
}

TEST_F(KeychainTest, ReadingHonoursTheLimitExactly)
{
    ASSERT_EQ(write_keychain_item(keychain, account, std::string(PLUGIN_BEARER_LIMIT, 'a')), KEYCHAIN_SUCCESS);
    auto at_limit = read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT);
    ASSERT_TRUE(at_limit && *at_limit);
    EXPECT_EQ((*at_limit)->size(), PLUGIN_BEARER_LIMIT);

    // One byte over the limit is still written. The limit belongs to the read, which fails as a
    // whole and does not return shortened data.
    ASSERT_EQ(write_keychain_item(keychain, account, std::string(PLUGIN_BEARER_LIMIT + 1, 'a')), KEYCHAIN_SUCCESS);
    auto over = read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT);
    ASSERT_FALSE(over);
    EXPECT_FALSE(over.error().reason.empty());
}

TEST_F(KeychainTest, DeletingReportsAMissingItem)
{
    // Before the first write the answer is the same as for an item already deleted.
    EXPECT_EQ(delete_keychain_item(keychain, account), KEYCHAIN_ITEM_NOT_FOUND);
    ASSERT_EQ(write_keychain_item(keychain, account, "secret"), KEYCHAIN_SUCCESS);
    EXPECT_EQ(delete_keychain_item(keychain, account), KEYCHAIN_SUCCESS);
    EXPECT_EQ(delete_keychain_item(keychain, account), KEYCHAIN_ITEM_NOT_FOUND);
    EXPECT_EQ(read_keychain_item(keychain, account, PLUGIN_BEARER_LIMIT).value(), std::nullopt);
}

TEST_F(KeychainTest, KeepsItemsPrivate)
{
    // With no mask, the modes seen are those the store asks for. A mask of 077 would hide a
    // careless request, turning 0666 into 0600. The mask belongs to the whole process, so it is
    // put back right after the write.
    mode_t old_mask = ::umask(0);
    ASSERT_EQ(write_keychain_item(keychain, account, "secret"), KEYCHAIN_SUCCESS);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(keychain.directory), 0700u);
    auto files = files_under(keychain.directory);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode_of(files[0]), 0600u);

    // A folder left open by someone else is closed again at the next write.
    fs::permissions(keychain.directory, fs::perms::all);
    ASSERT_EQ(write_keychain_item(keychain, account, "secret"), KEYCHAIN_SUCCESS);
    EXPECT_EQ(mode_of(keychain.directory), 0700u);
}

TEST_F(KeychainTest, AccountNamesNeverBecomePaths)
{
    // Climbing and absolute paths, the two dot names, a separator, an empty name, and bytes
    // outside ASCII with a newline. Each must work as an ordinary account.
    const std::string accounts[] = {"../../escape", "/etc/passwd", "..", ".", "a/b", "", "caf\xC3\xA9\n"};
    for (const auto& name : accounts) {
        ASSERT_EQ(write_keychain_item(keychain, name, "data of " + name), KEYCHAIN_SUCCESS) << name;
        EXPECT_EQ(read_keychain_item(keychain, name, 100).value(), bytes("data of " + name)) << name;
    }
    // Searched from the temporary root and not from the store, so an item that landed elsewhere
    // below it is found too. Equal counts also show that no two names share a file.
    auto files = files_under(dir.path());
    EXPECT_EQ(files.size(), std::size(accounts));
    for (const auto& file : files) {
        EXPECT_EQ(file.parent_path(), keychain.directory);
        // The allowed set has no dot and no slash, so such a name cannot climb or nest.
        EXPECT_EQ(file.filename().string().find_first_not_of(
                      "item-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos)
            << file;
    }
    // A name of 400 characters is refused outright: the write returns a status and the read an
    // error, not none.
    EXPECT_EQ(write_keychain_item(keychain, std::string(400, 'a'), "x"), KEYCHAIN_BAD_PARAMETER);
    EXPECT_FALSE(read_keychain_item(keychain, std::string(400, 'a'), 100));
}

TEST_F(KeychainTest, RefusesLinksInPlaceOfItemsOrTheFolder)
{
    // A real item is written first to learn its file name, which the link then takes over.
    ASSERT_EQ(write_keychain_item(keychain, "planted", "x"), KEYCHAIN_SUCCESS);
    fs::path item = files_under(keychain.directory).at(0);
    write_file(dir / "outside", "not a secret");
    fs::remove(item);
    fs::create_symlink(dir / "outside", item);
    // The target exists and is within the limit of 100, so it is the link that makes the read
    // fail.
    EXPECT_FALSE(read_keychain_item(keychain, "planted", 100));

    TempDir other;
    Keychain linked = keychain_in(other / "data");
    fs::create_directories(other / "data");
    fs::create_directory_symlink(keychain.directory, linked.directory);
    // Behind a linked folder the write and the delete report different codes, and the delete does
    // not claim that the item is missing.
    EXPECT_EQ(write_keychain_item(linked, "x", "y"), KEYCHAIN_NOT_AVAILABLE);
    EXPECT_FALSE(read_keychain_item(linked, "planted", 100));
    EXPECT_EQ(delete_keychain_item(linked, "planted"), KEYCHAIN_IO_FAILED);
}

TEST(KeychainQuery, NamesClassServiceAndAccount)
{
    auto query = generic_password_query("Quillmarrow/MobileCompanion/v2");
    EXPECT_EQ(query.item_class, "genp");
    EXPECT_EQ(query.service, "Quillmarrow");
    EXPECT_EQ(query.account, "Quillmarrow/MobileCompanion/v2");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(KeychainItemLockTest, OneHolderPerItemUntilReleased)
{
    testing::TempDir temp;
    Keychain keychain = keychain_in(temp.path());
    auto held = lock_keychain_item(keychain, "Quillmarrow/Test/a", std::chrono::seconds(5));
    ASSERT_TRUE(held) << held.error();
    // A second open of the lock (as another process makes) waits and gives up.
    auto waiting = lock_keychain_item(keychain, "Quillmarrow/Test/a", std::chrono::milliseconds(100));
    EXPECT_EQ(waiting.error(), "The keychain item stayed locked.");
    // Taken while the first lock is still held, since each item has its own. The result is a
    // temporary, so this lock ends with the statement.
    EXPECT_TRUE(lock_keychain_item(keychain, "Quillmarrow/Test/b", std::chrono::milliseconds(100)));
    {
        // Moves the lock into a variable that ends at the closing brace. That releases it,
        // although held itself lives on to the end of the test.
        auto released = std::move(*held);
    }
    EXPECT_TRUE(lock_keychain_item(keychain, "Quillmarrow/Test/a", std::chrono::milliseconds(100)));
    // The item itself is untouched by its lock.
    EXPECT_FALSE(read_keychain_item(keychain, "Quillmarrow/Test/a", 10).value());
}

}  // namespace
}  // namespace qm
