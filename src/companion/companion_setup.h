#pragma once
// The application's companion server, as the setup hook builds it: the
// keychain store of the data directory and the defaults, which the
// environment may change:
//   QUILLMARROW_COMPANION_HOST       listen host (default 0.0.0.0)
//   QUILLMARROW_COMPANION_PORT       listen port (default 43127; 0: any free port)
//   QUILLMARROW_COMPANION_ADDRESSES  comma-separated IPv4 addresses named in the
//                                    pairing URLs instead of the interface list

#include "companion/companion_callbacks.h"
#include "companion/companion_server.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::companion {

// The defaults with the environment's changes; `read` gives a variable's value.
CompanionServerDefaults companion_defaults_from_environment(
    const std::function<std::optional<std::string>(const char*)>& read);

// Builds the server; nothing starts.
std::shared_ptr<CompanionServer> build_application_companion(const std::filesystem::path& data_directory,
                                                             CompanionCallbacks callbacks);

}  // namespace qm::companion
