#pragma once
// The one object through which a paired phone reaches the desktop: a TLS
// HTTP server on the local network, its pairing window and its paired
// devices. Building it starts nothing (no socket, thread or keychain
// access); begin pairing starts it.

#include "common/guarded.h"
#include "common/result.h"
#include "companion/companion_callbacks.h"
#include "companion/companion_state.h"
#include "companion/companion_status.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::companion {

class CompanionAddressSource;
class CompanionListener;
class CompanionSecretStore;

inline constexpr std::uint16_t COMPANION_PORT = 43127;
inline constexpr const char* NO_PRIVATE_ADDRESS =
    "No private IPv4 address is available. Connect this computer to Wi-Fi and try again.";

struct CompanionServerDefaults {
    std::string host = "0.0.0.0";
    std::uint16_t port = COMPANION_PORT;
    std::shared_ptr<CompanionAddressSource> addresses;
    // Connections held at once; none: the share of the open-file limit that
    // every server of the application takes.
    std::optional<std::size_t> max_connections;
};

// Host "0.0.0.0", port 43127, the system's address source.
CompanionServerDefaults companion_server_defaults();

struct CompanionServer {
    CompanionServer() = default;
    CompanionServer(const CompanionServer&) = delete;
    CompanionServer& operator=(const CompanionServer&) = delete;
    // Stops the watcher and the listener and waits for their threads.
    ~CompanionServer();

    std::string host;
    std::uint16_t port = COMPANION_PORT;
    std::optional<std::size_t> max_connections;
    std::shared_ptr<CompanionAddressSource> address_source;
    std::shared_ptr<CompanionSecretStore> secret_store;
    std::shared_ptr<Guarded<CompanionState>> state = std::make_shared<Guarded<CompanionState>>();
    std::shared_ptr<Guarded<std::shared_ptr<CompanionListener>>> listener_slot =
        std::make_shared<Guarded<std::shared_ptr<CompanionListener>>>();
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const CompanionCallbacks> callbacks;
    Guarded<std::thread> dispatcher_thread;
    Guarded<std::shared_ptr<std::atomic<bool>>> watcher_stop_flag;
    Guarded<std::thread> watcher_thread;
};

std::shared_ptr<CompanionServer> new_companion_server(CompanionCallbacks callbacks,
                                                      std::shared_ptr<CompanionSecretStore> store,
                                                      CompanionServerDefaults defaults);

// Loads the identity, binds and starts the threads unless a listener runs.
Result<void, std::string> start_companion_server(CompanionServer& server);
void stop_companion_listener(CompanionServer& server);
void stop_pairing_watcher(CompanionServer& server);
// Ends an expired pairing window; with no paired device the server stops.
void expire_idle_pairing(CompanionServer& server);
// At application exit: stops everything and clears the window and port;
// devices stay.
void shut_down_companion(CompanionServer& server);

// The bodies of the four commands.
CompanionStatus begin_companion_pairing(CompanionServer& server);
CompanionStatus companion_status(CompanionServer& server);
CompanionStatus stop_companion(CompanionServer& server);
// Fails (without changing anything) when no paired device has the id or the
// remaining list cannot be saved.
Result<CompanionStatus, std::string> revoke_companion_device(CompanionServer& server, const std::string& device_id);

}  // namespace qm::companion
