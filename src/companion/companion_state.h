#pragma once
// What the companion commands, the dispatcher thread and the pairing watcher
// share under one lock: the pairing window, the last error, the paired
// devices and the listening port.

#include "companion/paired_devices.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::companion {

class CompanionSecretStore;

inline constexpr std::chrono::seconds PAIRING_WINDOW{300};

struct PairingSession {
    std::string token;  // 43 characters of URL-safe base64
    Clock::time_point expires_at;
};

struct CompanionState {
    std::string fingerprint;  // of the certificate in use; kept after a stop
    std::optional<PairingSession> pairing;
    std::optional<std::string> last_error;
    DeviceList devices;
    std::optional<std::uint16_t> listening_port;  // present exactly while listening

    // The stored device list is read once, before anything writes it, so
    // that phones paired in an earlier run stay paired. While it cannot be
    // read nothing overwrites it, and the status shows why.
    bool devices_loaded = false;
    std::optional<std::string> device_load_error;
};

// Reads the stored devices into `state` unless that has been done; a
// failure is kept in `device_load_error` and returned.
Result<void, std::string> ensure_devices_loaded(CompanionState& state, CompanionSecretStore& store);

}  // namespace qm::companion
