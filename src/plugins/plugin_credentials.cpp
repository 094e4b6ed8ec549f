/*
 * Moves each connection's secret between its keychain item and the typed credentials the rest of
 * the program uses. The lock, read, write and delete functions first turn the connection id into
 * an account name through `plugin_credential_account`, so they agree on the item. On top of the
 * raw text sit the serializer and the parsers, then `load_form`, which joins a read with a parse,
 * and last the readiness tests, which reduce a load to yes or no. Keychain details go to the log,
 * while callers get a `CredentialError` with text for the user. No state is kept here between
 * calls: a token refresh has to hold the lock across its own read and write.
 */
#include "plugins/plugin_credentials.h"

#include "common/command_error.h"
#include "common/json/json_text.h"
#include "common/json/parse_noting_repeated_key.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_store.h"
#include "storage/storage_command_errors.h"

#include <boost/json.hpp>

#include <set>

namespace qm {

namespace {

// These limits are inclusive. The text limits count bytes, not characters, and the two
// `MAX_SCOPES` values count list entries.
constexpr std::size_t CLIENT_ID_LIMIT = 2'048;
constexpr std::size_t GOOGLE_CLIENT_LIMIT = 512;
constexpr std::size_t GOOGLE_REFRESH_LIMIT = 1'024;
constexpr std::size_t EMAIL_LIMIT = 320;
constexpr std::size_t GMAIL_MAX_SCOPES = 8;
constexpr std::size_t YOUTUBE_MAX_SCOPES = 16;

// Looping as `unsigned char` matters: where plain `char` is signed, a byte such as 0xC3 would be
// negative and never reach 0x80, so non-ASCII text would pass. Empty text counts as ASCII; callers
// refuse it by other tests.
bool is_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// The object of a credential text, or none when it is not JSON, repeats a
// key or is not an object.
std::optional<boost::json::object> credential_object(std::string_view text)
{
    // A repeated key is refused rather than resolved, since two values for one name leave open
    // which of them was meant. The three parsers go through here, so they share this rule.
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(text, error);
    if (error || parsed.repeated_key || !parsed.value.is_object())
        return std::nullopt;
    return std::move(parsed.value.get_object());
}

// A required string member.
const boost::json::string* required_text(const boost::json::object& object, const char* key)
{
    // A missing key and a value of the wrong type both come back as null, so one pointer test
    // covers both. The pointer leads into `object` and is good only as long as that object lives
    // unchanged.
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

// Takes the list whole or not at all: one entry that is not a string refuses it, so `["a", 1]`
// gives none rather than `["a"]`. An empty array gives an empty list, which is not the same as
// none; how many entries are acceptable is for the caller to decide.
std::optional<std::vector<std::string>> text_list(const boost::json::object& object, const char* key)
{
    const auto* value = object.if_contains(key);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<std::string> list;
    for (const auto& entry : value->get_array()) {
        if (!entry.is_string())
            return std::nullopt;
        list.emplace_back(entry.get_string());
    }
    return list;
}

// Copies the value out, so the result does not depend on the connection's lifetime. A number or an
// object under the key reads the same as a missing key.
std::optional<std::string> configuration_text(const PluginConnection& connection, const char* key)
{
    const auto* value = connection.configuration.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string(value->get_string());
}

}  // namespace

Result<std::string, CredentialError> plugin_credential_account(std::string_view connection_id)
{
    // The id is parsed and written out again instead of being used as given. Without that, an
    // upper-case and a lower-case spelling of one UUID would name two items, and a delete under
    // one spelling would miss the other.
    auto uuid = parse_uuid(connection_id);
    if (!uuid)
        return tl::unexpected(CredentialError{});
    return plugin_bearer_account(uuid->hyphenated());
}

Result<KeychainItemLock, CredentialError> lock_plugin_credential(const Keychain& keychain,
                                                                 std::string_view connection_id,
                                                                 std::chrono::milliseconds wait)
{
    auto account = TRY(plugin_credential_account(connection_id));
    // The lock is taken on the same account name that reads and writes use. Neither
    // `read_plugin_credential` nor `write_plugin_credential` takes it, so the caller must hold the
    // returned lock itself for as long as its read, refresh and write belong together.
    auto lock = lock_keychain_item(keychain, account, wait);
    if (!lock) {
        log::warn("plugins", "a connection's credential could not be locked: " + lock.error());
        return tl::unexpected(CredentialError{});
    }
    return std::move(*lock);
}

Result<std::optional<std::string>, CredentialError> read_plugin_credential(const Keychain& keychain,
                                                                           std::string_view connection_id)
{
    auto account = TRY(plugin_credential_account(connection_id));
    // The result has two layers: the outer one tells whether the keychain could be read, the inner
    // one whether an item exists. Callers must test both before they use the text.
    auto data = read_keychain_item(keychain, account, PLUGIN_CREDENTIAL_LIMIT);
    if (!data) {
        log::warn("plugins", "a connection's credential could not be read: " + data.error().reason);
        return tl::unexpected(CredentialError{});
    }
    // No item is a normal answer, not a failure, so it is neither logged nor turned into an error.
    if (!*data)
        return std::optional<std::string>{};
    // The item comes back as raw bytes. They are checked as UTF-8 before anything treats them as
    // text, and the log line names only the problem, not the data.
    std::string text((*data)->begin(), (*data)->end());
    if (!is_valid_utf8(text)) {
        log::warn("plugins", "a connection's credential is not UTF-8 text");
        return tl::unexpected(CredentialError{});
    }
    return std::optional<std::string>(std::move(text));
}

Result<void, CredentialError> write_plugin_credential(const Keychain& keychain, std::string_view connection_id,
                                                      std::string_view text)
{
    // Size is tested first because it has its own message; blank text and line breaks get the
    // general storage message. Text of exactly `PLUGIN_CREDENTIAL_LIMIT` bytes still passes, which
    // matches what the read accepts.
    if (text.size() > PLUGIN_CREDENTIAL_LIMIT)
        return tl::unexpected(CredentialError{CREDENTIAL_TOO_LARGE});
    if (trim(text).empty() || has_nul_or_line_break(text))
        return tl::unexpected(CredentialError{});
    auto account = TRY(plugin_credential_account(connection_id));
    auto status = write_keychain_item(keychain, account, text);
    // A full disk is told apart from other failures because the user can do something about it.
    // Any other status is only found in the log.
    if (status != KEYCHAIN_SUCCESS) {
        log::warn("plugins", "a connection's credential could not be written (status " + std::to_string(status) + ")");
        if (status == KEYCHAIN_DISK_FULL)
            return tl::unexpected(CredentialError{DISK_FULL_MESSAGE});
        return tl::unexpected(CredentialError{});
    }
    return {};
}

Result<void, CredentialError> delete_plugin_credential(const Keychain& keychain, std::string_view connection_id)
{
    auto account = TRY(plugin_credential_account(connection_id));
    auto status = delete_keychain_item(keychain, account);
    // An item that is not there already has the wanted state, so a delete can be repeated, or run
    // for a connection that never had a secret.
    if (status != KEYCHAIN_SUCCESS && status != KEYCHAIN_ITEM_NOT_FOUND) {
        log::warn("plugins", "a connection's credential could not be deleted (status " + std::to_string(status) + ")");
        return tl::unexpected(CredentialError{});
    }
    return {};
}

std::size_t remove_unowned_plugin_credentials(const Keychain& keychain, Database& database)
{
    // This runs before the connections are loaded because it does not depend on them: even when
    // the load fails, unfinished writes are gone and counted in the result.
    std::size_t removed = remove_unfinished_keychain_writes(keychain);
    // Going on with an empty list after a failed load would make every connection item look
    // unowned and delete all the secrets, hence the early return.
    auto connections = load_plugin_connections(database);
    if (!connections) {
        log::warn("plugins", "the connections could not be read to find credentials that none owns: " +
                                 connections.error().debug_string());
        return removed;
    }
    // A connection whose mode keeps no item (a save to it cut off before
    // its deletion) owns none: its token must not come back with a later
    // bearer save that gives none.
    std::set<std::string> owned;
    // Owned names are built by the same function that names items on a write, so the comparison
    // below is between equal spellings. An id that is not a UUID text yields no account and adds
    // nothing to the set.
    for (const auto& connection : *connections)
        if (!auth_mode_keeps_no_credential(plugin_auth_mode(connection)))
            if (auto account = plugin_credential_account(connection.id))
                owned.insert(std::move(*account));
    // The account name for an empty id serves as the prefix of all connection items. This holds
    // only while the id is the last part of the name.
    const auto prefix = plugin_bearer_account("");
    // The tests run in order: the prefix keeps other accounts out, then ownership is checked, and
    // only then is the item deleted. The count grows only on a successful deletion, so a failed
    // one is left for the next start without stopping the loop.
    for (const auto& account : keychain_accounts(keychain))
        if (account.starts_with(prefix) && !owned.contains(account) &&
            delete_keychain_item(keychain, account) == KEYCHAIN_SUCCESS)
            ++removed;
    return removed;
}

bool valid_credential_text(std::string_view text, std::size_t max)
{
    // Trimming serves only to detect blank text. A value with spaces around it passes and is kept
    // as it is, spaces included, and those spaces count toward `max`.
    return text.size() <= max && !trim(text).empty() && !has_nul_or_line_break(text);
}

bool valid_ascii_credential_text(std::string_view text, std::size_t max)
{
    // The limit is in bytes, but here bytes and characters agree, since text such as "é" (0xC3
    // 0xA9) is refused.
    return valid_credential_text(text, max) && is_ascii(text);
}

std::string serialize_credential(const StoredCredential& credential)
{
    boost::json::object object;
    // An absent value leaves its key out instead of writing null, while a present but empty string
    // is written as "".
    auto optional = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            object[key] = *value;
    };
    auto scopes = [](const std::vector<std::string>& list) {
        boost::json::array array;
        for (const auto& scope : list)
            array.emplace_back(scope);
        return array;
    };
    // The object carries no field that names its form, so a reader must already know from the
    // connection which parser to use. The key names here must stay equal to those in the matching
    // parser, or items already stored stop loading.
    if (const auto* remote = std::get_if<RemoteOAuthCredential>(&credential)) {
        object["client_id"] = remote->client_id;
        optional("client_secret", remote->client_secret);
        object["access_token"] = remote->access_token;
        optional("refresh_token", remote->refresh_token);
        object["token_endpoint"] = remote->token_endpoint;
        optional("revocation_endpoint", remote->revocation_endpoint);
        object["endpoint"] = remote->endpoint;
        optional("scope", remote->scope);
        object["expires_at"] = remote->expires_at;
    } else if (const auto* gmail = std::get_if<GmailCredential>(&credential)) {
        object["client_id"] = gmail->client_id;
        optional("client_secret", gmail->client_secret);
        object["refresh_token"] = gmail->refresh_token;
        object["scopes"] = scopes(gmail->scopes);
        object["email_address"] = gmail->email_address;
    } else {
        // Reached only for the last alternative. A further type in `StoredCredential` needs a
        // branch of its own above, because `std::get` throws for anything but the YouTube form.
        const auto& youtube = std::get<YoutubeCredential>(credential);
        object["client_id"] = youtube.client_id;
        optional("client_secret", youtube.client_secret);
        object["refresh_token"] = youtube.refresh_token;
        object["scopes"] = scopes(youtube.scopes);
    }
    return boost::json::serialize(object);
}

std::optional<RemoteOAuthCredential> parse_remote_oauth_credential(std::string_view text)
{
    auto object = credential_object(text);
    if (!object)
        return std::nullopt;
    RemoteOAuthCredential credential;
    const auto* client_id = required_text(*object, "client_id");
    const auto* access_token = required_text(*object, "access_token");
    const auto* token_endpoint = required_text(*object, "token_endpoint");
    const auto* endpoint = required_text(*object, "endpoint");
    const auto* expires_at = object->if_contains("expires_at");
    // These pointers lead into `object`, so they are tested together here and copied into the
    // credential further down, while the object is still alive.
    if (!client_id || !access_token || !token_endpoint || !endpoint || !expires_at)
        return std::nullopt;
    // A failure part-way may leave some of the optional members filled, which does no harm because
    // the half-built credential is dropped.
    if (!optional_string_member(*object, "client_secret", credential.client_secret) ||
        !optional_string_member(*object, "refresh_token", credential.refresh_token) ||
        !optional_string_member(*object, "revocation_endpoint", credential.revocation_endpoint) ||
        !optional_string_member(*object, "scope", credential.scope))
        return std::nullopt;
    // Boost.JSON holds a whole number as int64 when it fits and as uint64 only above
    // 9223372036854775807, so both kinds must be accepted. 1700000000 arrives as int64 and passes;
    // -1 is refused before the cast could turn it into a huge expiry, and 1.5, a double, is
    // refused as well.
    if (expires_at->is_uint64())
        credential.expires_at = expires_at->get_uint64();
    else if (expires_at->is_int64() && expires_at->get_int64() >= 0)
        credential.expires_at = static_cast<std::uint64_t>(expires_at->get_int64());
    else
        return std::nullopt;
    credential.client_id = std::string(*client_id);
    credential.access_token = std::string(*access_token);
    credential.token_endpoint = std::string(*token_endpoint);
    credential.endpoint = std::string(*endpoint);
    // No access token larger than the item can ever be stored.
    if (!valid_credential_text(credential.client_id, CLIENT_ID_LIMIT) ||
        !valid_credential_text(credential.access_token, PLUGIN_CREDENTIAL_LIMIT) ||
        !parse_public_https_url(credential.token_endpoint) || !parse_public_https_url(credential.endpoint) ||
        (credential.revocation_endpoint && !parse_public_https_url(*credential.revocation_endpoint)))
        return std::nullopt;
    return credential;
}

std::optional<GmailCredential> parse_gmail_credential(std::string_view text)
{
    auto object = credential_object(text);
    if (!object)
        return std::nullopt;
    GmailCredential credential;
    const auto* client_id = required_text(*object, "client_id");
    const auto* refresh_token = required_text(*object, "refresh_token");
    auto scopes = text_list(*object, "scopes");
    // The address goes through an optional because it may be missing from the stored text, while
    // the credential holds a plain string: a missing address becomes "".
    std::optional<std::string> email;
    if (!client_id || !refresh_token || !scopes ||
        !optional_string_member(*object, "client_secret", credential.client_secret) ||
        !optional_string_member(*object, "email_address", email))
        return std::nullopt;
    credential.client_id = std::string(*client_id);
    credential.refresh_token = std::string(*refresh_token);
    credential.scopes = std::move(*scopes);
    credential.email_address = email.value_or("");
    // At least one and at most eight scopes are needed. The address gets its own size and line
    // break tests instead of `valid_credential_text`, which would refuse the empty address allowed
    // above.
    if (!valid_ascii_credential_text(credential.client_id, GOOGLE_CLIENT_LIMIT) ||
        (credential.client_secret && !valid_ascii_credential_text(*credential.client_secret, GOOGLE_CLIENT_LIMIT)) ||
        !valid_ascii_credential_text(credential.refresh_token, GOOGLE_REFRESH_LIMIT) || credential.scopes.empty() ||
        credential.scopes.size() > GMAIL_MAX_SCOPES || credential.email_address.size() > EMAIL_LIMIT ||
        has_nul_or_line_break(credential.email_address))
        return std::nullopt;
    return credential;
}

std::optional<YoutubeCredential> parse_youtube_credential(std::string_view text)
{
    auto object = credential_object(text);
    if (!object)
        return std::nullopt;
    YoutubeCredential credential;
    const auto* client_id = required_text(*object, "client_id");
    const auto* refresh_token = required_text(*object, "refresh_token");
    auto scopes = text_list(*object, "scopes");
    if (!client_id || !refresh_token || !scopes ||
        !optional_string_member(*object, "client_secret", credential.client_secret))
        return std::nullopt;
    credential.client_id = std::string(*client_id);
    credential.refresh_token = std::string(*refresh_token);
    credential.scopes = std::move(*scopes);
    // Differs from the Gmail form in the scopes: up to 16 are accepted, and an empty list passes
    // too, though the `scopes` key itself must be there.
    if (!valid_ascii_credential_text(credential.client_id, GOOGLE_CLIENT_LIMIT) ||
        (credential.client_secret && !valid_ascii_credential_text(*credential.client_secret, GOOGLE_CLIENT_LIMIT)) ||
        !valid_ascii_credential_text(credential.refresh_token, GOOGLE_REFRESH_LIMIT) ||
        credential.scopes.size() > YOUTUBE_MAX_SCOPES)
        return std::nullopt;
    return credential;
}

namespace {

// Shared body of the three loaders. The credential type is deduced from the parser passed in, so a
// parser cannot be paired with the wrong result type. An absent item is a success with nothing in
// it, while an item that exists but does not parse is an error with the text of `invalid`; this is
// how callers tell "not signed in" from "sign in again".
template <class Credential>
Result<std::optional<Credential>, std::string> load_form(const Keychain& keychain, std::string_view connection_id,
                                                         std::optional<Credential> (*parse)(std::string_view),
                                                         const char* invalid)
{
    auto text = read_plugin_credential(keychain, connection_id);
    if (!text)
        return tl::unexpected(text.error().message);
    if (!*text)
        return std::optional<Credential>{};
    // The first star opens the result, the second the optional inside it; both were tested just
    // above.
    auto credential = parse(**text);
    if (!credential)
        return tl::unexpected(std::string(invalid));
    return credential;
}

}  // namespace

Result<std::optional<RemoteOAuthCredential>, std::string> load_remote_oauth_credential(const Keychain& keychain,
                                                                                       std::string_view connection_id)
{
    return load_form(keychain, connection_id, &parse_remote_oauth_credential, REMOTE_CREDENTIAL_INVALID);
}

Result<std::optional<GmailCredential>, std::string> load_gmail_credential(const Keychain& keychain,
                                                                          std::string_view connection_id)
{
    return load_form(keychain, connection_id, &parse_gmail_credential, GMAIL_CREDENTIAL_INVALID);
}

Result<std::optional<YoutubeCredential>, std::string> load_youtube_credential(const Keychain& keychain,
                                                                              std::string_view connection_id)
{
    return load_form(keychain, connection_id, &parse_youtube_credential, YOUTUBE_CREDENTIAL_INVALID);
}

bool valid_youtube_channel_id(std::string_view channel_id)
{
    // Both ends are included: 16 and 64 bytes pass, 15 and 65 do not.
    return channel_id.size() >= 16 && channel_id.size() <= 64 && !has_non_identifier_char(channel_id);
}

bool youtube_connection_ready(const Keychain& keychain, const PluginConnection& connection)
{
    // `enabled` is not looked at here, unlike in the Gmail and remote OAuth tests. `entry_for`
    // turns a disabled connection away before it asks.
    if (connection.plugin_id != "youtube" || connection.transport != "builtin" || !connection.connected)
        return false;
    auto channel = configuration_text(connection, "channelId");
    auto pack = configuration_text(connection, "permissionPack");
    if (!channel || !valid_youtube_channel_id(*channel) || !pack || !parse_youtube_permission_pack(*pack))
        return false;
    auto credential = load_youtube_credential(keychain, connection.id);
    // The first test is false on a read or parse error, the second when there is no item, so an
    // error becomes "not ready" and its message is dropped.
    return credential && *credential;
}

bool gmail_connection_ready(const Keychain& keychain, const PluginConnection& connection)
{
    if (connection.plugin_id != "gmail" || connection.transport != "builtin" || !connection.connected ||
        !connection.enabled)
        return false;
    // The permission pack is checked before the keychain is read, so a connection with an unknown
    // pack costs no keychain access.
    auto pack = configuration_text(connection, "permissionPack");
    if (!pack || !is_gmail_permission(*pack))
        return false;
    auto credential = load_gmail_credential(keychain, connection.id);
    return credential && *credential;
}

bool remote_oauth_connection_ready(const Keychain& keychain, const PluginConnection& connection)
{
    // Needs the OAuth mode to be set in the configuration; an OAuth item under any other mode does
    // not make the connection ready. The expiry is not looked at, so a credential with an expired
    // access token still counts.
    if (connection.transport != "http" || !connection.connected || !connection.enabled ||
        plugin_auth_mode(connection) != "quillmarrow-oauth" || !connection.configuration.contains("authMode"))
        return false;
    auto credential = load_remote_oauth_credential(keychain, connection.id);
    return credential && *credential;
}

bool bearer_token_stored(const Keychain& keychain, const PluginConnection& connection)
{
    // Tests only that the item holds readable text, not that the text has the form of a token.
    // Unlike the other tests it looks at nothing in the connection but its id, so callers check
    // transport, mode and state themselves.
    auto token = read_plugin_credential(keychain, connection.id);
    return token && *token;
}

}  // namespace qm
