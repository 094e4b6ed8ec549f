#pragma once
// The companion's two secrets between runs: its TLS identity and the list of
// paired devices, kept as keychain items. The server reaches them only
// through this interface, so tests can hand it another store.

#include "common/result.h"
#include "platform/keychain/keychain.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::companion {

inline constexpr std::size_t MAX_DEVICE_LIST_BYTES = 20'480;

class CompanionSecretStore {
public:
    virtual ~CompanionSecretStore() = default;
    // The stored identity JSON, or none when there is no item.
    virtual Result<std::optional<std::string>, std::string> load_identity() = 0;
    virtual Result<void, std::string> save_identity(std::string_view identity) = 0;
    // The stored device entries; empty when there is no item.
    virtual Result<std::vector<std::string>, std::string> load_devices() = 0;
    // Replaces the stored list with `entries`, normalised.
    virtual Result<void, std::string> save_devices(const std::vector<std::string>& entries) = 0;
    virtual Result<void, std::string> clear_devices() = 0;
};

// The store over the application's keychain.
class KeychainCompanionSecretStore final : public CompanionSecretStore {
public:
    explicit KeychainCompanionSecretStore(Keychain keychain) : keychain_(std::move(keychain)) {}

    Result<std::optional<std::string>, std::string> load_identity() override;
    Result<void, std::string> save_identity(std::string_view identity) override;
    Result<std::vector<std::string>, std::string> load_devices() override;
    Result<void, std::string> save_devices(const std::vector<std::string>& entries) override;
    Result<void, std::string> clear_devices() override;

private:
    Keychain keychain_;
};

// At most 64 entries, each a valid device entry; repeated entries (byte for
// byte) after the first are dropped; the JSON array of what remains fits in
// 20,480 bytes. The remaining list, or the failure text.
Result<std::vector<std::string>, std::string> validate_device_list(const std::vector<std::string>& entries);

}  // namespace qm::companion
