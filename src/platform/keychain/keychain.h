#pragma once
// The application's keychain items: small secrets of one service, told apart
// by account, kept with the keychain's add-or-update, limited read and
// delete, and its status codes.
//
// On Linux the keychain is a folder of files, `<data>/secrets/` (0700), one
// file per item (0600) named from the account's bytes in base64url, so that
// no account text ever becomes part of a path. Writes replace a file whole;
// reads never follow a symbolic link. Nothing here logs an account's data.

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The service of every item: the product name.
inline constexpr std::string_view KEYCHAIN_SERVICE = "Quillmarrow";

// The keychain's status codes that callers see.
inline constexpr std::int32_t KEYCHAIN_SUCCESS = 0;
inline constexpr std::int32_t KEYCHAIN_DISK_FULL = -34;
inline constexpr std::int32_t KEYCHAIN_IO_FAILED = -36;
inline constexpr std::int32_t KEYCHAIN_BAD_PARAMETER = -50;
inline constexpr std::int32_t KEYCHAIN_NOT_AVAILABLE = -25291;
inline constexpr std::int32_t KEYCHAIN_DUPLICATE_ITEM = -25299;
inline constexpr std::int32_t KEYCHAIN_ITEM_NOT_FOUND = -25300;

// Accounts in use, and the largest data their readers accept.
inline constexpr std::string_view COMPANION_TLS_ACCOUNT = "Quillmarrow/MobileCompanion/TLS/v2";
inline constexpr std::size_t COMPANION_TLS_LIMIT = 2'400;
inline constexpr std::string_view COMPANION_DEVICES_ACCOUNT = "Quillmarrow/MobileCompanion/v2";
inline constexpr std::size_t COMPANION_DEVICES_LIMIT = 20'480;
inline constexpr std::size_t PLUGIN_BEARER_LIMIT = 4'096;
// "Quillmarrow/PluginBearer/v1/" followed by the connection id.
std::string plugin_bearer_account(std::string_view connection_id);

// Where the items live. Copies are cheap and share nothing but the folder.
struct Keychain {
    std::filesystem::path directory;  // <data>/secrets
};

// The keychain of the application data directory.
Keychain keychain_in(const std::filesystem::path& data_directory);

// An item's identity: class, service and account, in this order.
struct GenericPasswordQuery {
    std::string item_class = "genp";
    std::string service = std::string(KEYCHAIN_SERVICE);
    std::string account;
};
GenericPasswordQuery generic_password_query(std::string_view account);

// Adds the item, or replaces the data of the existing one. KEYCHAIN_SUCCESS
// or the failure's status.
std::int32_t write_keychain_item(const Keychain& keychain, std::string_view account, std::string_view data);

// Why a read failed; the status behind it is not passed on.
struct KeychainReadError {
    std::string reason;
};

// The item's data; nothing when the account has no item; an error for any
// failure, including data longer than `max_size` bytes.
Result<std::optional<std::vector<std::uint8_t>>, KeychainReadError> read_keychain_item(const Keychain& keychain,
                                                                                       std::string_view account,
                                                                                       std::size_t max_size);

// KEYCHAIN_SUCCESS when an item was deleted, KEYCHAIN_ITEM_NOT_FOUND when
// there was none (callers treat both as done), another status on failure.
std::int32_t delete_keychain_item(const Keychain& keychain, std::string_view account);

// The accounts that have an item, in no particular order; empty when the
// folder does not exist or cannot be read.
std::vector<std::string> keychain_accounts(const Keychain& keychain);

// Removes the temporary files of item writes that never finished (the
// process was killed between writing and renaming): they may hold a secret
// that no item names. Only for a time when no write can be under way (at
// start-up); how many were removed.
std::size_t remove_unfinished_keychain_writes(const Keychain& keychain);

// An exclusive lock on one item, shared by every process of this user (an
// advisory lock on a file beside the item): a read-modify-write of an item
// (a token refresh) holds it from the read to the write. Released when the
// value is destroyed.
class KeychainItemLock {
public:
    explicit KeychainItemLock(int fd) : fd_(fd) {}
    KeychainItemLock(KeychainItemLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    KeychainItemLock& operator=(KeychainItemLock&&) = delete;
    KeychainItemLock(const KeychainItemLock&) = delete;
    ~KeychainItemLock();

private:
    int fd_;
};

// Waits at most `wait` for the lock; an error text when the folder or the
// lock file cannot be had or the wait ran out.
Result<KeychainItemLock, std::string> lock_keychain_item(const Keychain& keychain, std::string_view account,
                                                         std::chrono::milliseconds wait);

}  // namespace qm
