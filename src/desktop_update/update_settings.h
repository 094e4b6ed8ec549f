#pragma once
// Where updates come from and how they are checked: the deployment's update
// feed and signing key, and what this build is.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct UpdateSettings {
    // An HTTPS address; {{target}}, {{arch}} and {{current_version}} are
    // filled in before each request.
    std::string endpoint;
    // Standard Base64 of the text of a minisign public-key file.
    std::string public_key;
    std::string current_version;
    std::string target = "linux";
#if defined(__aarch64__)
    std::string arch = "aarch64";
#else
    std::string arch = "x86_64";
#endif
    // Trusted certificate authorities in place of the system's (tests).
    std::optional<std::filesystem::path> ca_bundle;
    // The executable that an installation replaces.
    std::filesystem::path executable;
    // Time-out of the feed request, and of connecting for a download.
    std::chrono::seconds request_timeout{15};
};

// The deployment's value of each setting: the environment's when it is set
// and not empty, else the one the build was configured with.
UpdateSettings update_settings_for(std::string_view configured_endpoint, std::string_view configured_public_key,
                                   const std::optional<std::string>& environment_endpoint,
                                   const std::optional<std::string>& environment_public_key,
                                   std::string current_version);

// The same, with QUILLMARROW_UPDATE_ENDPOINT and QUILLMARROW_UPDATE_PUBKEY of
// this process and the running executable.
UpdateSettings update_settings_from_environment(std::string_view configured_endpoint,
                                                std::string_view configured_public_key, std::string current_version);

}  // namespace qm
