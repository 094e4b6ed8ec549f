/*
 * Reads the user's own OAuth client from a small JSON file in the application's configuration
 * directory. A missing directory, an unreadable file and unusable content all give no client; only
 * the last is logged here.
 */
#include "google/google_oauth_client.h"

#include "common/json/parse_noting_repeated_key.h"
#include "common/log.h"
#include "common/small_file.h"
#include "platform/xdg/application_directories.h"
#include "plugins/plugin_credentials.h"

#include <boost/json.hpp>

namespace qm {

std::optional<GoogleOAuthClient> read_google_oauth_client(const std::filesystem::path& config_directory)
{
    auto text = read_small_file(config_directory / GOOGLE_OAUTH_CLIENT_FILE, 16 * 1024);
    if (!text)
        return std::nullopt;
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(*text, error);
    // A key that appears twice makes the whole file unusable, since it would be unclear which
    // value counts.
    const auto* object = error || parsed.repeated_key ? nullptr : parsed.value.if_object();
    const auto* id = object ? object->if_contains("clientId") : nullptr;
    const auto* secret = object ? object->if_contains("clientSecret") : nullptr;
    // The id is required. The secret may be missing, null or empty, all meaning "no secret", but
    // one of another type or with invalid text rejects the file, id included.
    if (!id || !id->is_string() || !valid_ascii_credential_text(id->get_string(), 512) ||
        (secret && !secret->is_null() &&
         (!secret->is_string() ||
          (!secret->get_string().empty() && !valid_ascii_credential_text(secret->get_string(), 512))))) {
        log::warn("google", "the configured Google OAuth client file is not usable");
        return std::nullopt;
    }
    GoogleOAuthClient client{std::string(id->get_string()), std::nullopt};
    if (secret && secret->is_string() && !secret->get_string().empty())
        client.client_secret = std::string(secret->get_string());
    return client;
}

std::optional<GoogleOAuthClient> configured_google_oauth_client()
{
    auto directory = xdg::application_config_directory(xdg::current_xdg_environment());
    if (!directory)
        return std::nullopt;
    return read_google_oauth_client(*directory);
}

}  // namespace qm
