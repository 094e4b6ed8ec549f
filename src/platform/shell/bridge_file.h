#pragma once
// The bridge's address file, `bridge.json` ({"port", "token"}, mode 0600) in
// the data folder, and the lock that makes one running instance its owner.
//
// A second instance on the same data folder does not start: it would replace
// the first one's address, and on quitting remove it, so that the first,
// still running, could no longer be found. It finds the first one's address
// here instead (start-up asks it to bring its window forward).

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::shell {

// The address that a running instance published.
struct PublishedBridge {
    std::uint16_t port = 0;
    std::string token;
};

struct InstanceClaimError {
    // Another process holds the lock: an instance runs on this data folder.
    bool held_elsewhere = false;
    std::string message;
};

class BridgeFile {
public:
    BridgeFile() = default;
    ~BridgeFile();
    BridgeFile(BridgeFile&& other) noexcept;
    BridgeFile& operator=(BridgeFile&& other) noexcept;
    BridgeFile(const BridgeFile&) = delete;
    BridgeFile& operator=(const BridgeFile&) = delete;

    // Creates the data folder (0700) and takes its instance lock,
    // `bridge.lock`, held until this object goes (the system releases it
    // when the process ends in any way). Refused, with the running
    // instance's address when it is known, while another process holds it.
    static Result<BridgeFile, InstanceClaimError> claim(const std::filesystem::path& data_dir);

    // The bridge.json of `data_dir`, or none when it is missing or does not
    // hold a port and a token.
    static std::optional<PublishedBridge> read_published(const std::filesystem::path& data_dir);

    // Writes bridge.json atomically with mode 0600.
    Result<void, std::string> publish(std::uint16_t port, const std::string& token);

    // Removes bridge.json when it still holds this instance's token.
    void withdraw();

    const std::filesystem::path& path() const { return file_; }

private:
    int lock_fd_ = -1;
    std::filesystem::path file_;
    std::string token_;
};

}  // namespace qm::shell
