/*
 * Keeps secrets as one file per account in a private folder, with the account name encoded into
 * the file name so that it can be listed back. Writing and locking first prepare the folder, while
 * reading, deleting and listing just open it and take a missing folder as having no items. Reading
 * and deleting work relative to the opened folder's descriptor, so a path swapped in between
 * cannot redirect them. Those functions do not take the item lock themselves; a caller that must
 * read and then write as one step holds lock_keychain_item around both.
 */
#include "platform/keychain/keychain.h"

#include "common/disk_full.h"

#include "common/base64.h"
#include "platform/paths/data_directory.h"

#include "common/atomic_file.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ITEM_PREFIX = "item-";
constexpr std::size_t LONGEST_FILE_NAME = 255;

// The item's file name: only [A-Za-z0-9_-] after the prefix, so it can be
// neither a path nor "." or "..". Nothing for an account too long to name.
std::optional<std::string> item_file_name(std::string_view account)
{
    // The encoding turns 3 bytes into 4 characters. An account of 187 bytes becomes 250
    // characters, 255 with the prefix, and just fits; 188 bytes make 256 and are refused.
    std::string name = std::string(ITEM_PREFIX) + base64::encode_url(account);
    if (name.size() > LONGEST_FILE_NAME)
        return std::nullopt;
    return name;
}

// Makes sure the secrets folder exists as a real folder of this user that
// only this user can enter.
bool prepare_folder(const Keychain& keychain)
{
    // A true result is the error here, so this returns on failure.
    if (create_private_directories(keychain.directory))
        return false;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in the folder's place fails the
    // directory test even if it points to a real folder.
    if (::lstat(keychain.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The mask 07777 includes the set-id and sticky bits, so anything but exactly 0700 is reset.
    // The owner check comes first, since only the owner or root may change the mode.
    if ((st.st_mode & 07777) != 0700 && ::chmod(keychain.directory.c_str(), 0700) != 0)
        return false;
    return true;
}

// The secrets folder opened without following a link; -1 with errno set.
int open_folder(const Keychain& keychain)
{
    return ::open(keychain.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

KeychainReadError read_error(std::string reason) { return KeychainReadError{std::move(reason)}; }

// The whole content of an open item file of at most `max_size` bytes.
Result<std::vector<std::uint8_t>, KeychainReadError> read_item_data(int fd, std::size_t max_size)
{
    constexpr const char* TOO_LARGE = "The keychain item is larger than its reader accepts.";
    struct stat st {};
    // Checked on the open descriptor, so the answer holds for the very file that is read next. A
    // pipe, device or folder is turned away.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return unexpected(read_error("The keychain item is not a file."));
    // Refuses a file that is too large before any buffer is allocated for it.
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        return unexpected(read_error(TOO_LARGE));
    // Room for one byte more than the limit shows a file that grew since.
    std::vector<std::uint8_t> data(max_size + 1);
    std::size_t filled = 0;
    while (filled < data.size()) {
        // A read may return fewer bytes than asked for, so the loop goes on until the end of the
        // file or a full buffer.
        ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unexpected(read_error("The keychain item cannot be read."));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // With a limit of 100 the buffer holds 101 bytes: 100 read bytes are accepted, while 101 mean
    // that the file grew after the size check.
    if (filled > max_size)
        return unexpected(read_error(TOO_LARGE));
    data.resize(filled);
    return data;
}

}  // namespace

std::string plugin_bearer_account(std::string_view connection_id)
{
    return "Quillmarrow/PluginBearer/v1/" + std::string(connection_id);
}

Keychain keychain_in(const fs::path& data_directory) { return Keychain{data_directory / "secrets"}; }

GenericPasswordQuery generic_password_query(std::string_view account)
{
    GenericPasswordQuery query;
    query.account = std::string(account);
    return query;
}

// Returns a status code. The name is checked before the folder is prepared, so a refused account
// leaves nothing on disk.
std::int32_t write_keychain_item(const Keychain& keychain, std::string_view account, std::string_view data)
{
    auto name = item_file_name(account);
    if (!name)
        return KEYCHAIN_BAD_PARAMETER;
    if (!prepare_folder(keychain))
        return KEYCHAIN_NOT_AVAILABLE;
    // Adding and updating are one step here: the new file replaces any old
    // one whole, so a reader never sees a mix of the two.
    if (auto written = write_file_atomically(keychain.directory / *name, data, 0600); !written)
        return is_disk_full_error(written.error()) ? KEYCHAIN_DISK_FULL : KEYCHAIN_IO_FAILED;
    return KEYCHAIN_SUCCESS;
}

Result<std::optional<std::vector<std::uint8_t>>, KeychainReadError> read_keychain_item(const Keychain& keychain,
                                                                                       std::string_view account,
                                                                                       std::size_t max_size)
{
    auto name = item_file_name(account);
    if (!name)
        return unexpected(read_error("The account name is too long."));
    int folder = open_folder(keychain);
    if (folder < 0) {
        // No folder means that nothing was stored yet. That is a successful read of no item,
        // distinct from an error, and the missing file below is treated alike.
        if (errno == ENOENT)
            return std::optional<std::vector<std::uint8_t>>();
        return unexpected(read_error("The keychain folder cannot be opened."));
    }
    // O_NOFOLLOW makes a link in the item's place fail to open, and O_NONBLOCK keeps the open from
    // hanging on a pipe without a writer, which read_item_data then refuses.
    int fd = ::openat(folder, name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved at once because closing the folder may overwrite errno.
    int open_errno = errno;
    ::close(folder);
    if (fd < 0) {
        if (open_errno == ENOENT)
            return std::optional<std::vector<std::uint8_t>>();
        return unexpected(read_error("The keychain item cannot be opened."));
    }

    auto data = read_item_data(fd, max_size);
    ::close(fd);
    if (!data)
        return unexpected(data.error());
    return std::optional<std::vector<std::uint8_t>>(std::move(*data));
}

std::int32_t delete_keychain_item(const Keychain& keychain, std::string_view account)
{
    auto name = item_file_name(account);
    if (!name)
        return KEYCHAIN_BAD_PARAMETER;
    int folder = open_folder(keychain);
    if (folder < 0)
        return errno == ENOENT ? KEYCHAIN_ITEM_NOT_FOUND : KEYCHAIN_IO_FAILED;
    // Unlinking by name removes a symbolic link itself and leaves its target alone.
    int removed = ::unlinkat(folder, name->c_str(), 0);
    int unlink_errno = errno;
    ::close(folder);
    if (removed == 0)
        return KEYCHAIN_SUCCESS;
    return unlink_errno == ENOENT ? KEYCHAIN_ITEM_NOT_FOUND : KEYCHAIN_IO_FAILED;
}

namespace {

// Calls `visit` with each entry name of the secrets folder, opened without
// following a link, and the folder's descriptor.
template <class Visit>
void for_each_entry(const Keychain& keychain, Visit&& visit)
{
    int folder = open_folder(keychain);
    if (folder < 0)
        return;
    // On success the listing owns the descriptor, and closedir closes it. On failure it still
    // belongs to this function, which must close it.
    DIR* listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(listing))
        visit(folder, std::string_view(entry->d_name));
    ::closedir(listing);
}

}  // namespace

// The accounts come in directory order, which is not sorted. An unreadable folder gives an empty
// list, just as an empty one does.
std::vector<std::string> keychain_accounts(const Keychain& keychain)
{
    std::vector<std::string> accounts;
    for_each_entry(keychain, [&](int, std::string_view name) {
        // Lock files and temporary files carry a "." and are no items.
        if (!name.starts_with(ITEM_PREFIX) || name.find('.') != std::string_view::npos)
            return;
        // A name that does not decode is skipped, so a stray file does not spoil the list.
        if (auto account = base64::decode_url(name.substr(ITEM_PREFIX.size())))
            accounts.push_back(std::move(*account));
    });
    return accounts;
}

// Returns how many files were really removed; one that cannot be examined or unlinked is passed
// over. A write in progress has such a file too, so this must not run alongside one.
std::size_t remove_unfinished_keychain_writes(const Keychain& keychain)
{
    // The names that write_file_atomically gives an item's temporary file.
    const std::string temporary_prefix = "." + std::string(ITEM_PREFIX);
    std::size_t removed = 0;
    for_each_entry(keychain, [&](int folder, std::string_view name) {
        // Both marks are needed: ".item-abc.tmp-1" matches, while a finished "item-abc" and its
        // "item-abc.lock" do not.
        if (!name.starts_with(temporary_prefix) || name.find(".tmp-") == std::string_view::npos)
            return;
        struct stat st {};
        std::string file(name);
        if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(folder, file.c_str(), 0) == 0)
            ++removed;
    });
    return removed;
}

KeychainItemLock::~KeychainItemLock()
{
    if (fd_ >= 0)
        ::close(fd_);  // closing releases the lock
}

// Takes an exclusive advisory lock on a file beside the item, so it binds only those who ask for
// it. The item itself cannot serve, as a write replaces that file and a lock on the old one would
// no longer keep others out. The lock file stays after release: removing it could let two holders
// lock different files under one name.
Result<KeychainItemLock, std::string> lock_keychain_item(const Keychain& keychain, std::string_view account,
                                                         std::chrono::milliseconds wait)
{
    auto name = item_file_name(account);
    // The ".lock" ending takes 5 characters, so the limit is tighter here: 183 account bytes fit,
    // while 184 can be stored but not locked.
    if (!name || name->size() + 5 > LONGEST_FILE_NAME)
        return unexpected(std::string("The account name is too long."));
    if (!prepare_folder(keychain))
        return unexpected(std::string("The keychain folder cannot be prepared."));
    int fd = ::open((keychain.directory / (*name + ".lock")).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(std::string("The keychain item's lock cannot be opened."));
    // Takes over the descriptor at once, so the failure returns below close it too.
    KeychainItemLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return lock;
        // Held by another and interrupted by a signal both lead to another try; other errors will
        // not pass by waiting.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return unexpected(std::string("The keychain item cannot be locked."));
        // Tested after the attempt, so a wait of zero still tries once. With a wait of 50 ms the
        // tries fall at about 0, 20, 40 and 60 ms, and the last one gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            return unexpected(std::string("The keychain item stayed locked."));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qm
