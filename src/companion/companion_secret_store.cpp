/*
 * Keeps the TLS identity as raw bytes and the paired-device entries as one JSON array of strings,
 * each in its own keychain item. Device lists pass through the same validation when they are
 * loaded and when they are saved, so callers neither receive nor store one that breaks the count,
 * entry or size rules. Keychain failures are logged with their detail, while the caller gets a
 * fixed sentence. A missing item is no failure: loading then gives none or an empty list, and
 * clearing succeeds.
 */
#include "companion/companion_secret_store.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "companion/paired_devices.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace qm::companion {

namespace {

constexpr const char* IDENTITY_READ_FAILED = "macOS Keychain could not read the companion TLS identity.";
constexpr const char* IDENTITY_TOO_LARGE = "The companion TLS identity is too large.";
constexpr const char* IDENTITY_SAVE_FAILED = "macOS Keychain could not save the companion TLS identity.";
constexpr const char* DEVICES_READ_FAILED = "macOS Keychain could not read companion credentials.";
constexpr const char* DEVICES_INVALID = "The saved companion credentials are invalid.";
constexpr const char* DEVICES_INVALID_OR_TOO_LARGE = "The saved companion credentials are invalid or too large.";
constexpr const char* DEVICES_TOO_LARGE = "The saved companion credentials are too large.";
constexpr const char* DEVICES_SAVE_FAILED = "macOS Keychain could not save companion credentials.";
constexpr const char* DEVICES_CLEAR_FAILED = "macOS Keychain could not clear companion credentials.";

std::string device_list_text(const std::vector<std::string>& entries)
{
    boost::json::array array;
    for (const auto& entry : entries)
        array.emplace_back(entry);
    return to_json_text(array);
}

}  // namespace

Result<std::vector<std::string>, std::string> validate_device_list(const std::vector<std::string>& entries)
{
    // Counted before repeats are dropped, so a list of more than MAX_PAIRED_DEVICES copies of one
    // valid entry is refused although a single entry would remain.
    if (entries.size() > MAX_PAIRED_DEVICES)
        return unexpected(std::string(DEVICES_INVALID_OR_TOO_LARGE));
    for (const auto& entry : entries)
        if (!parse_paired_device(entry))
            return unexpected(std::string(DEVICES_INVALID_OR_TOO_LARGE));
    std::vector<std::string> kept;
    for (const auto& entry : entries) {
        // The first occurrence wins and order is kept: A, B, A becomes A, B. The inner loop
        // compares against every kept entry, since |= does not stop at a match.
        bool repeated = false;
        for (const auto& earlier : kept)
            repeated |= tokens_match(entry, earlier);
        if (!repeated)
            kept.push_back(entry);
    }
    // Measured on the same serialised text that save_devices writes, so quotes, commas and escapes
    // count towards the limit, and dropped repeats do not.
    if (device_list_text(kept).size() > MAX_DEVICE_LIST_BYTES)
        return unexpected(std::string(DEVICES_TOO_LARGE));
    return kept;
}

Result<std::optional<std::string>, std::string> KeychainCompanionSecretStore::load_identity()
{
    auto item = read_keychain_item(keychain_, COMPANION_TLS_ACCOUNT, COMPANION_TLS_LIMIT);
    if (!item) {
        log::error("companion identity", item.error().reason);
        return unexpected(std::string(IDENTITY_READ_FAILED));
    }
    // Two layers: the Result fails when the read fails, the optional inside it is empty when there
    // is no item.
    if (!*item)
        return std::optional<std::string>();
    return std::optional<std::string>(std::string((*item)->begin(), (*item)->end()));
}

Result<void, std::string> KeychainCompanionSecretStore::save_identity(std::string_view identity)
{
    // load_identity reads with this same limit, so an oversized identity is turned away before the
    // stored one is touched.
    if (identity.size() > COMPANION_TLS_LIMIT)
        return unexpected(std::string(IDENTITY_TOO_LARGE));
    auto status = write_keychain_item(keychain_, COMPANION_TLS_ACCOUNT, identity);
    if (status != KEYCHAIN_SUCCESS) {
        log::error("companion identity", "the keychain answered status " + std::to_string(status));
        return unexpected(std::string(IDENTITY_SAVE_FAILED));
    }
    return {};
}

Result<std::vector<std::string>, std::string> KeychainCompanionSecretStore::load_devices()
{
    auto item = read_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT, COMPANION_DEVICES_LIMIT);
    if (!item) {
        log::error("companion devices", item.error().reason);
        return unexpected(std::string(DEVICES_READ_FAILED));
    }
    if (!*item)
        return std::vector<std::string>();
    // A view into the item's bytes, not a copy, so `item` has to outlive the parse.
    std::string_view text(reinterpret_cast<const char*>((*item)->data()), (*item)->size());
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    // An item of zero bytes ends here too, because empty text is not valid JSON.
    if (error || !value.is_array())
        return unexpected(std::string(DEVICES_INVALID));
    std::vector<std::string> entries;
    for (const auto& element : value.get_array()) {
        if (!element.is_string())
            return unexpected(std::string(DEVICES_INVALID));
        entries.emplace_back(element.get_string());
    }
    // One bad entry fails the whole load; the list is not shortened to its valid part.
    return validate_device_list(entries);
}

Result<void, std::string> KeychainCompanionSecretStore::save_devices(const std::vector<std::string>& entries)
{
    // A list that fails validation returns here, before the write, and leaves the stored item as
    // it was.
    auto kept = TRY(validate_device_list(entries));
    auto status = write_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT, device_list_text(kept));
    if (status != KEYCHAIN_SUCCESS) {
        log::error("companion devices", "the keychain answered status " + std::to_string(status));
        return unexpected(std::string(DEVICES_SAVE_FAILED));
    }
    return {};
}

Result<void, std::string> KeychainCompanionSecretStore::clear_devices()
{
    auto status = delete_keychain_item(keychain_, COMPANION_DEVICES_ACCOUNT);
    // Not found counts as success, so clearing twice in a row works.
    if (status != KEYCHAIN_SUCCESS && status != KEYCHAIN_ITEM_NOT_FOUND) {
        log::error("companion devices", "the keychain answered status " + std::to_string(status));
        return unexpected(std::string(DEVICES_CLEAR_FAILED));
    }
    return {};
}

}  // namespace qm::companion
