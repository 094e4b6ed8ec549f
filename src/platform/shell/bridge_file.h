#pragma once
// The bridge's address file, `bridge.json` ({"port", "token"}, mode 0600) in
// the data folder, and the lock that makes one running instance its owner.
//
// A second instance on the same data folder does not start: it would replace
// the first one's address, and on quitting remove it, so that the first,
// still running, could no longer be found.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::shell {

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
    static Result<BridgeFile, std::string> claim(const std::filesystem::path& data_dir);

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
