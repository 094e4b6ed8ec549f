#pragma once
// A connection's secret in the keychain layer, and the readiness rules built
// on it.
//
// Each connection may own one item: service "Quillmarrow", account
// "Quillmarrow/PluginBearer/v1/<uuid>" with the connection id in its
// lower-case hyphenated form, so every spelling of one UUID names one item.
// The item holds a bearer token as plain text or a `StoredCredential` in one
// of three JSON forms (remote OAuth, Gmail, YouTube).
//
// Entry points for the sign-in flows: `write_plugin_credential` with the
// text of `serialize_credential`, the three `load_*_credential` readers, and
// `delete_plugin_credential` on removal.

#include "common/result.h"
#include "platform/keychain/keychain.h"
#include "plugins/plugin_connection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

class Database;

inline constexpr const char* CREDENTIAL_STORAGE_ERROR = "Quillmarrow could not access secure credential storage.";
inline constexpr const char* REMOTE_CREDENTIAL_INVALID = "The saved plugin OAuth credential is invalid.";
inline constexpr const char* GMAIL_CREDENTIAL_INVALID = "The saved Gmail credential is invalid.";
inline constexpr const char* YOUTUBE_CREDENTIAL_INVALID = "The saved YouTube credential is invalid.";
// A credential whose text does not fit the item.
inline constexpr const char* CREDENTIAL_TOO_LARGE =
    "The credential is larger than the 4,096 bytes that secure credential storage keeps for a plugin.";

// The one size limit of a connection's item, in bytes of UTF-8 text: what
// is written, what is read back, and the largest token any form holds.
inline constexpr std::size_t PLUGIN_CREDENTIAL_LIMIT = PLUGIN_BEARER_LIMIT;

// Why a keychain operation failed; `message` is the text for the user.
struct CredentialError {
    std::string message = CREDENTIAL_STORAGE_ERROR;
};

// The account text, or the credential storage error when the id is not a
// UUID text.
Result<std::string, CredentialError> plugin_credential_account(std::string_view connection_id);

// The item's text; none when there is no item; the storage error for any
// other failure (data over the limit or not UTF-8 included).
Result<std::optional<std::string>, CredentialError> read_plugin_credential(const Keychain& keychain,
                                                                           std::string_view connection_id);
// Refuses, without touching the keychain, text over the limit (with
// CREDENTIAL_TOO_LARGE), blank text, or text holding NUL, CR or LF; then
// adds the item or replaces its data. A failed write leaves the old item.
Result<void, CredentialError> write_plugin_credential(const Keychain& keychain, std::string_view connection_id,
                                                      std::string_view text);
// Deleting an absent item succeeds.
Result<void, CredentialError> delete_plugin_credential(const Keychain& keychain, std::string_view connection_id);

// At start-up, before any command runs: removes what a save or a sign-in
// killed half-way left in the keychain, where no command could reach it
// again: unfinished item writes, and connection items that no stored
// connection owns; a connection whose auth mode keeps no item owns none.
// Only connection items are touched, and all are kept when the connections
// cannot be read.
// How many files were removed.
std::size_t remove_unowned_plugin_credentials(const Keychain& keychain, Database& database);

// The connection's item locked against every other process that refreshes
// its tokens (relays of several agents, the Gmail and YouTube side modes):
// take it, read the item again, refresh only when the stored token is still
// stale, write, then let it go. Waits at most `wait`; the storage error when
// the lock cannot be had.
Result<KeychainItemLock, CredentialError> lock_plugin_credential(
    const Keychain& keychain, std::string_view connection_id,
    std::chrono::milliseconds wait = std::chrono::seconds(90));

struct RemoteOAuthCredential {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string token_endpoint;
    std::optional<std::string> revocation_endpoint;
    // The tool server's address.
    std::string endpoint;
    std::optional<std::string> scope;
    // Seconds since the Unix epoch.
    std::uint64_t expires_at = 0;
};

struct GmailCredential {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string refresh_token;
    std::vector<std::string> scopes;
    std::string email_address;
};

struct YoutubeCredential {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string refresh_token;
    std::vector<std::string> scopes;
};

using StoredCredential = std::variant<RemoteOAuthCredential, GmailCredential, YoutubeCredential>;

// Compact JSON, keys in the form's order, absent optional values left out.
std::string serialize_credential(const StoredCredential& credential);

// Parsing with every rule of the form: keys in any order, unknown keys
// ignored, a repeated key, a missing required key or a wrong type refused.
std::optional<RemoteOAuthCredential> parse_remote_oauth_credential(std::string_view text);
std::optional<GmailCredential> parse_gmail_credential(std::string_view text);
std::optional<YoutubeCredential> parse_youtube_credential(std::string_view text);

// The credential; none when there is no item; a message: the storage error,
// or the form's "is invalid" text.
Result<std::optional<RemoteOAuthCredential>, std::string> load_remote_oauth_credential(const Keychain& keychain,
                                                                                       std::string_view connection_id);
Result<std::optional<GmailCredential>, std::string> load_gmail_credential(const Keychain& keychain,
                                                                          std::string_view connection_id);
Result<std::optional<YoutubeCredential>, std::string> load_youtube_credential(const Keychain& keychain,
                                                                              std::string_view connection_id);

// At most `max` bytes, not blank after trimming, no NUL, CR or LF.
bool valid_credential_text(std::string_view text, std::size_t max);
// The same, and ASCII only.
bool valid_ascii_credential_text(std::string_view text, std::size_t max);

// Readiness: cheap tests of the connection first, the keychain read last.
// Never fail: any failure is "not ready".
bool youtube_connection_ready(const Keychain& keychain, const PluginConnection& connection);
bool gmail_connection_ready(const Keychain& keychain, const PluginConnection& connection);
bool remote_oauth_connection_ready(const Keychain& keychain, const PluginConnection& connection);
// A bearer connection is usable when its item holds a token.
bool bearer_token_stored(const Keychain& keychain, const PluginConnection& connection);

// 16 to 64 bytes of ASCII letters, digits, "_" and "-".
bool valid_youtube_channel_id(std::string_view channel_id);

}  // namespace qm
