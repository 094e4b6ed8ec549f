#pragma once
// Connecting Gmail and YouTube: the browser sign-in with Google (PKCE and a
// loopback redirect), the token exchange, the account's address or channels,
// then the connection's keychain item and its row. Both block for up to the
// sign-in's 300 seconds.

#include "common/json/record.h"
#include "common/result.h"
#include "google/google_oauth_client.h"
#include "platform/keychain/keychain.h"

#include <boost/describe/class.hpp>

#include <functional>
#include <optional>
#include <string>

namespace qm {

class Database;

// The `request` of both connect commands.
struct ConnectRequest {
    // The connection to connect again, or the id of a new one.
    std::optional<std::string> id;
    // Blank: the stored client (or the configured one).
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string permission_pack;
    std::string tool_policy;
};
BOOST_DESCRIBE_STRUCT(ConnectRequest, (), (id, client_id, client_secret, permission_pack, tool_policy))
template <>
struct RecordTraits<ConnectRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct GoogleConnectServices {
    Database& database;
    Keychain keychain;
    // Opens the authorization page in the user's browser.
    std::function<bool(const std::string& url)> open_url;
    // The client of the settings, used when neither the request nor the
    // stored credential names one.
    std::optional<GoogleOAuthClient> configured_client;
};

inline constexpr const char* GMAIL_CONNECT_STOPPED = "The Gmail connection task stopped unexpectedly.";
inline constexpr const char* YOUTUBE_CONNECT_STOPPED = "The YouTube connection task stopped unexpectedly.";

// The connection id on success; the user-facing message otherwise.
Result<std::string, std::string> connect_gmail(const ConnectRequest& request, GoogleConnectServices& services);
Result<std::string, std::string> connect_youtube(const ConnectRequest& request, GoogleConnectServices& services);

}  // namespace qm
