// Connecting a remote plugin with the application's own OAuth, and removing
// a plugin connection.
#include "connector_commands/remote_plugin_commands.h"

#include "app_state/application_state.h"
#include "common/log.h"
#include "common/text.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "oauth/pkce.h"
#include "platform/desktop/system_opener.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"
#include "plugins/remote_oauth.h"
#include "storage/database.h"
#include "storage/storage_error.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr const char* REMOTE_REQUEST_INVALID = "The plugin OAuth request is invalid.";
constexpr const char* REMOTE_CONNECTION_GONE = "The plugin connection no longer exists.";
constexpr const char* NOT_HOSTED_OAUTH = "This plugin is not configured for hosted OAuth.";
constexpr const char* ENDPOINT_INVALID = "The plugin MCP endpoint is invalid.";
constexpr const char* CALLBACK_NOT_OPENED = "Quillmarrow could not open the local plugin OAuth callback.";
constexpr const char* CALLBACK_ADDRESS_INVALID = "The plugin callback address is invalid.";
constexpr const char* AUTHORIZATION_ENDPOINT_INVALID = "The provider authorization endpoint is invalid.";
constexpr const char* PAGE_NOT_OPENED = "Quillmarrow could not open the provider authorization page.";
constexpr const char* REDIRECT_MISMATCH = "The plugin OAuth redirect did not match.";
constexpr const char* TOKEN_INVALID = "The provider returned an invalid OAuth token.";
constexpr const char* NOT_STORED = "Quillmarrow could not store the plugin authorization.";
constexpr const char* PLUGIN_ID_INVALID = "The plugin id is invalid.";
constexpr const char* RANDOM_FAILED = "Quillmarrow could not prepare the plugin authorization.";

// Upper bounds given to valid_credential_text: the first two apply to what the user supplied, the
// third to the tokens the provider returned.
constexpr std::size_t CLIENT_ID_LIMIT = 2'048;
constexpr std::size_t CLIENT_SECRET_LIMIT = 4'096;
constexpr std::size_t TOKEN_LIMIT = 16'384;
// Token lifetimes in seconds: at least a minute, at most 365 days, and one hour when the provider
// names none.
constexpr std::uint64_t MIN_LIFETIME = 60;
constexpr std::uint64_t MAX_LIFETIME = 31'536'000;
constexpr std::uint64_t DEFAULT_LIFETIME = 3'600;

// Google's OAuth token revocation endpoint.
constexpr const char* GOOGLE_REVOCATION_ENDPOINT = "https://oauth2.googleapis.com/revoke";

std::string storage_text(const StorageError& error) { return storage_failure_sentence(error, "plugins"); }

// Present and not empty.
std::optional<std::string> given(const std::optional<std::string>& text)
{
    // An empty text counts as absent, so a request with an empty client id takes the registration
    // path instead of sending an empty id.
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

// The authorization URL: the endpoint with the pairs appended to its query.
std::optional<std::string> authorization_url(const std::string& endpoint, const FormPairs& pairs)
{
    // The endpoint comes from discovery, so it may not parse; the caller then reports it as
    // invalid. The parsed view is copied into an owned URL before it is changed.
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed)
        return std::nullopt;
    boost::urls::url url(*parsed);
    // A query already in the endpoint is kept: "tenant=a" followed by the pairs gives
    // "tenant=a&client_id=...", while an empty query gets no leading ampersand.
    std::string query(url.encoded_query());
    if (!query.empty())
        query += "&";
    query += form_encode(pairs);
    // The query is already encoded, so the encoded setter is needed; the plain one would escape
    // each percent sign a second time.
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

// The revocation request of RFC 7009 with the one field `token`; the answer
// is not read and any failure is ignored.
void revoke(const ConnectorHttpClient& client, const std::string& endpoint, const std::string& token)
{
    auto reply = connector_post_form(client, endpoint, {}, {{"token", token}});
    if (!reply)
        log::info("plugins", "a token revocation was not answered; the removal goes on");
}

// Returns a pointer into the given vector, or null when no id matches. The pointer is good only
// until that vector is changed or assigned again.
const PluginConnection* find_connection(const std::vector<PluginConnection>& connections, const std::string& id)
{
    auto found = std::find_if(connections.begin(), connections.end(),
                              [&](const PluginConnection& connection) { return connection.id == id; });
    return found == connections.end() ? nullptr : &*found;
}

}  // namespace

// Each step returns its message at once when it fails, and nothing is stored until the tokens have
// arrived and passed their check. The credential is written before the row, so the row is not
// marked as connected without a stored credential.
Result<ConnectorsSnapshot, std::string> connect_remote_plugin_oauth(Database& database, const Keychain& keychain,
                                                                    const ConnectRemotePluginOAuthRequest& request,
                                                                    const OpenPage& open_page)
{
    auto fail = [](std::string message) -> Result<ConnectorsSnapshot, std::string> {
        return unexpected(std::move(message));
    };
    // Both texts are optional, but a given one must pass its check even if it ends up unused: a
    // secret without a client id is ignored, since registration then supplies both.
    auto client_id_given = given(request.client_id);
    auto client_secret_given = given(request.client_secret);
    if (!is_uuid_text(request.id) || (client_id_given && !valid_credential_text(*client_id_given, CLIENT_ID_LIMIT)) ||
        (client_secret_given && !valid_credential_text(*client_secret_given, CLIENT_SECRET_LIMIT)))
        return fail(REMOTE_REQUEST_INVALID);

    auto connections = load_plugin_connections(database);
    if (!connections)
        return fail(storage_text(connections.error()));
    const auto* found = find_connection(*connections, request.id);
    if (!found)
        return fail(REMOTE_CONNECTION_GONE);
    // A copy of the row, because its fields are edited and saved at the end of the flow.
    PluginConnection connection = *found;
    auto mode = connection.configuration.if_contains("authMode");
    // The string test must come before the text is read. Both accepted modes lead through the same
    // flow, which stores the first of them on success.
    if (connection.transport != "http" || !mode || !mode->is_string() ||
        (mode->get_string() != "quillmarrow-oauth" && mode->get_string() != "oauth"))
        return fail(NOT_HOSTED_OAUTH);
    const auto* url = connection.configuration.if_contains("url");
    // A missing address, one that is not a string and one that the URL check refuses all end in
    // the same message.
    auto endpoint = url && url->is_string() ? parse_public_https_url(url->get_string()) : std::nullopt;
    if (!endpoint)
        return fail(ENDPOINT_INVALID);

    auto client = build_plugin_http_client();
    // Discovery runs before the listener and the browser, so a provider that cannot be discovered
    // opens neither.
    auto config = TRY(discover_remote_oauth(client, *endpoint));

    // The listener has to be open before registration and before the page is built, because both
    // need the redirect address it provides.
    auto loopback = start_loopback_server();
    if (!loopback) {
        log::warn("plugins", "the OAuth callback listener could not be opened: " + loopback.error());
        return fail(CALLBACK_NOT_OPENED);
    }
    auto redirect_uri = loopback->redirect_uri();
    if (!redirect_uri)
        return fail(CALLBACK_ADDRESS_INVALID);

    std::string client_id;
    std::optional<std::string> client_secret;
    // A client id from the request is trimmed and used with its optional secret. Without one, the
    // application registers itself at the provider for exactly this redirect address.
    if (client_id_given) {
        client_id = std::string(trim(*client_id_given));
        client_secret = client_secret_given;
    } else {
        auto registered = TRY(register_oauth_client(client, config, *redirect_uri));
        client_id = std::move(registered.client_id);
        client_secret = std::move(registered.client_secret);
    }

    // Both values are new for each attempt. The challenge goes out with the page address, while
    // the verifier is kept here and sent only with the code exchange; the state is handed to the
    // callback wait.
    auto pkce = new_pkce_pair();
    auto state = new_oauth_state();
    if (!pkce || !state)
        return fail(RANDOM_FAILED);
    FormPairs pairs{{"client_id", client_id},
                    {"code_challenge", pkce->challenge},
                    {"code_challenge_method", std::string(PkcePair::method)},
                    {"redirect_uri", *redirect_uri},
                    {"resource", config.resource},
                    {"response_type", "code"},
                    {"state", *state}};
    // The scope is left out entirely when discovery gave none, rather than sent empty.
    if (config.scope)
        pairs.emplace_back("scope", *config.scope);
    auto page = authorization_url(config.authorization_endpoint, pairs);
    if (!page)
        return fail(AUTHORIZATION_ENDPOINT_INVALID);
    // The listener is already open here, so a quick redirect from the browser finds it waiting.
    if (!open_page(*page))
        return fail(PAGE_NOT_OPENED);

    // Blocks until the browser comes back or the wait fails. The address reported by the callback
    // must equal the one sent to the provider, since that same address is repeated in the code
    // exchange.
    auto callback = TRY(await_plugin_oauth_callback(*loopback, *state));
    if (callback.redirect_uri != *redirect_uri)
        return fail(REDIRECT_MISMATCH);
    auto tokens = TRY(exchange_plugin_oauth_code(client, config, client_id, client_secret, callback.code,
                                                 pkce->verifier, *redirect_uri));
    // The tokens are checked before anything is stored. A missing refresh token is accepted; a
    // present one must pass the same check as the access token.
    if (!valid_credential_text(tokens.access_token, TOKEN_LIMIT) ||
        (tokens.refresh_token && !valid_credential_text(*tokens.refresh_token, TOKEN_LIMIT)))
        return fail(TOKEN_INVALID);

    // For example, 10 seconds becomes 60, 40,000,000 becomes 31,536,000, and a reply without a
    // lifetime gets 3,600.
    auto lifetime = tokens.expires_in ? std::clamp(*tokens.expires_in, MIN_LIFETIME, MAX_LIFETIME) : DEFAULT_LIFETIME;
    RemoteOAuthCredential credential;
    credential.client_id = client_id;
    credential.client_secret = client_secret;
    credential.access_token = tokens.access_token;
    credential.refresh_token = tokens.refresh_token;
    // Both endpoints are kept with the tokens, so the removal can revoke without running discovery
    // again.
    credential.token_endpoint = config.token_endpoint;
    credential.revocation_endpoint = config.revocation_endpoint;
    credential.endpoint = *endpoint;
    // The scope the provider actually granted wins; the discovered one is used when the token
    // reply names none.
    credential.scope = tokens.scope ? tokens.scope : config.scope;
    // Stored as an absolute time in Unix seconds; the saturating sum stops at the largest value
    // instead of wrapping round to the past.
    credential.expires_at = saturating_add(now_unix_seconds(), lifetime);
    std::string text;
    // An exception while the credential is being written out as text becomes an ordinary failure
    // message here.
    try {
        text = serialize_credential(credential);
    } catch (...) {
        return fail(NOT_STORED);
    }
    // A failure here returns before the row is touched, so the connection keeps its earlier state.
    if (auto written = write_plugin_credential(keychain, request.id, text); !written)
        return fail(CREDENTIAL_STORAGE_ERROR);

    // A row that said "oauth" is moved to the mode that the removal below looks for when it
    // decides whether to revoke a token.
    connection.configuration["authMode"] = "quillmarrow-oauth";
    connection.connected = true;
    connection.enabled = true;
    connection.health = "connected";
    connection.updated_at = capability_timestamp();
    if (auto saved = save_plugin_connection(database, connection); !saved)
        return fail(storage_text(saved.error()));
    return load_connectors_snapshot(database, keychain);
}

// Goes through three provider branches that revoke what they can, then deletes the credential and
// the rows for every kind of plugin. Each branch reads its credential before any deletion, because
// the token in it is needed for the revocation.
Result<ConnectorsSnapshot, std::string> remove_plugin_connection(Database& database, const Keychain& keychain,
                                                                 const IdRequest& request)
{
    auto fail = [](std::string message) -> Result<ConnectorsSnapshot, std::string> {
        return unexpected(std::move(message));
    };
    if (!is_uuid_text(request.id))
        return fail(PLUGIN_ID_INVALID);
    // Reads the rows afresh for each branch. A pointer found in an earlier list must not be used
    // after `connections` is assigned again.
    auto load = [&]() { return load_plugin_connections(database).map_error(storage_text); };

    // YouTube.
    auto connections = TRY(load());
    // The credential is tested twice because a failed read and an absent item are different
    // results; in both cases the revocation is skipped and the removal goes on. This branch leaves
    // the deletion to the shared step at the end.
    if (const auto* connection = find_connection(connections, request.id);
        connection && connection->plugin_id == "youtube")
        if (auto credential = load_youtube_credential(keychain, request.id); credential && *credential) {
            ConnectorHttpClient youtube;
            // Limits how long a revocation without an answer can hold up the removal.
            youtube.total_timeout = std::chrono::seconds(10);
            revoke(youtube, GOOGLE_REVOCATION_ENDPOINT, (*credential)->refresh_token);
        }
    // Gmail.
    connections = TRY(load());
    if (const auto* connection = find_connection(connections, request.id);
        connection && connection->plugin_id == "gmail") {
        // The result of the deletion that follows is ignored on purpose of order: the shared
        // deletion further down is the one whose failure is reported.
        if (auto credential = load_gmail_credential(keychain, request.id); credential && *credential)
            revoke(ConnectorHttpClient{}, GOOGLE_REVOCATION_ENDPOINT, (*credential)->refresh_token);
        (void)delete_plugin_credential(keychain, request.id);
    }
    // Remote plugins whose OAuth the application runs.
    connections = TRY(load());
    if (const auto* connection = find_connection(connections, request.id);
        connection && plugin_auth_mode(*connection) == "quillmarrow-oauth") {
        // Without a stored revocation endpoint no request is sent, but the credential is still
        // deleted.
        if (auto credential = load_remote_oauth_credential(keychain, request.id);
            credential && *credential && (*credential)->revocation_endpoint) {
            const auto& stored = **credential;
            // The refresh token is preferred, as it could be used to obtain new access tokens; the
            // access token is sent only when no refresh token was stored.
            revoke(build_plugin_http_client(), *stored.revocation_endpoint,
                   stored.refresh_token ? *stored.refresh_token : stored.access_token);
        }
        (void)delete_plugin_credential(keychain, request.id);
    }

    // The credential goes before the rows. If this fails, the row is still there and the removal
    // can be asked for again with the same id.
    if (auto deleted = delete_plugin_credential(keychain, request.id); !deleted)
        return fail(deleted.error().message);
    if (auto removed = delete_plugin_connection_rows(database, request.id); !removed)
        return fail(storage_text(removed.error()));
    return load_connectors_snapshot(database, keychain);
}

Result<ConnectorsSnapshot, std::string> connect_remote_plugin_oauth_command(
    ApplicationState& state, const ConnectRemotePluginOAuthRequest& request)
{
    // The opener lives on this stack frame and the callback refers to it, which works because the
    // page is opened before the call below returns.
    desktop::SystemOpener opener;
    return connect_remote_plugin_oauth(state.database(), keychain_in(state.data_directory()), request,
                                       [&](const std::string& url) { return opener.open(url).has_value(); });
}

Result<ConnectorsSnapshot, std::string> remove_plugin(ApplicationState& state, const IdRequest& request)
{
    return remove_plugin_connection(state.database(), keychain_in(state.data_directory()), request);
}

}  // namespace qm
