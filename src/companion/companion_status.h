#pragma once
// The reply of every companion command.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::companion {

struct CompanionDeviceStatus {
    std::string id;  // device_id_for_token of its token; tokens never appear here
    std::string name;
    bool connected = false;
};
BOOST_DESCRIBE_STRUCT(CompanionDeviceStatus, (), (id, name, connected))

struct CompanionStatus {
    std::vector<CompanionDeviceStatus> devices;  // sorted by id
    std::uint64_t connected_devices = 0;
    std::optional<std::string> error;
    std::optional<std::string> pairing_expires_at;
    std::optional<std::string> pairing_url;
    std::vector<std::string> pairing_urls;
    std::optional<std::uint16_t> port;
    std::string state;  // "pairing", "connected" or "stopped"
};
BOOST_DESCRIBE_STRUCT(CompanionStatus, (),
                      (devices, connected_devices, error, pairing_expires_at, pairing_url, pairing_urls, port, state))

}  // namespace qm::companion
