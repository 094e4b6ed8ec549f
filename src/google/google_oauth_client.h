#pragma once
// The Google OAuth client that the Gmail and YouTube sign-ins use when the
// user gives none: a setting, never built into the executable. It is read
// from "google-oauth-client.json" in the application's configuration folder:
//   {"clientId": "….apps.googleusercontent.com", "clientSecret": "…"}
// (`clientSecret` optional; a Google "Desktop" client).

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

struct GoogleOAuthClient {
    std::string client_id;
    std::optional<std::string> client_secret;
};

inline constexpr const char* GOOGLE_OAUTH_CLIENT_FILE = "google-oauth-client.json";

// The configured client in `config_directory`; none when the file is
// absent or does not hold a usable client (nothing is guessed).
std::optional<GoogleOAuthClient> read_google_oauth_client(const std::filesystem::path& config_directory);

// The configured client of this process's configuration folder.
std::optional<GoogleOAuthClient> configured_google_oauth_client();

}  // namespace qm
