/*
 * Signs a user in to Google through the browser and stores the outcome as a Gmail or YouTube
 * plugin connection. Both entry points take the same path: check the request, look up the stored
 * row and credential, choose an OAuth client, listen on a loopback address, send the browser to
 * the authorization page, exchange the returned code for tokens, and ask Google about the account.
 * Credential and row are written at the very end, so a sign-in that fails before that leaves an
 * earlier connection as it was. Failures come back as messages meant for the user.
 */
#include "google/google_connect.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "google/google_hosts.h"
#include "google/google_http.h"
#include "google/google_scopes.h"
#include "google/youtube_http.h"
#include "oauth/form_encoding.h"
#include "oauth/loopback_callback.h"
#include "oauth/pkce.h"
#include "plugins/command_checks.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"

#include <boost/json.hpp>

#include <algorithm>

namespace qm {

namespace {

namespace json = boost::json;

// These limit one HTTP request each, not the whole connect: a Gmail connect sends two requests
// after the callback, the token exchange and the profile, and each may take up to 60 seconds.
constexpr std::chrono::seconds GMAIL_TIMEOUT{60};
constexpr std::chrono::seconds YOUTUBE_TIMEOUT{30};
// Equal to the maxResults asked of YouTube; the parsing loop stops there too, so a longer reply
// cannot make the stored row grow further.
constexpr std::size_t MAX_CHANNELS = 50;

// Returns the bare error, which converts to a Result of whatever value type, so the same helper
// serves functions that return an id, a channel list or nothing.
tl::unexpected<std::string> connect_fail(std::string_view message) { return tl::unexpected(std::string(message)); }

// Splits a store error in two: the debug text goes to the log when there is an underlying cause,
// and the caller gets just the message to show.
std::string storage_text(const StorageError& error)
{
    if (error.cause())
        log::warn("google", "a store step failed: " + error.debug_string());
    return error.message();
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Which client signs in: the request's, else the stored credential's, else
// the configured one.
struct ClientChoice {
    // Trimmed when it comes from the request; a stored or configured id is taken unchanged. The
    // callers validate it after the choice, so that each source passes the same check.
    std::string id;
    // Without a value, the token exchange leaves out client_secret altogether instead of sending
    // an empty one.
    std::optional<std::string> secret;
};

// Id and secret are picked in two separate steps, each falling through to the next source when the
// earlier one is blank or absent. Without an id from some source there is no client, and the
// callers ask the user to enter one.
std::optional<ClientChoice> choose_client(const ConnectRequest& request, const std::optional<std::string>& stored_id,
                                          const std::optional<std::string>& stored_secret,
                                          const std::optional<GoogleOAuthClient>& configured)
{
    ClientChoice choice;
    // The configured secret belongs to the configured id, so it is used only when that id was
    // taken. For example, a request that brings its own id and no secret, with nothing stored,
    // ends up with no secret.
    bool from_configuration = false;
    if (!is_blank(request.client_id))
        choice.id = std::string(trim(request.client_id));
    else if (stored_id)
        choice.id = *stored_id;
    else if (configured) {
        choice.id = configured->client_id;
        from_configuration = true;
    } else
        return std::nullopt;
    // A secret of nothing but white space counts as not given, the same as a missing one.
    if (request.client_secret && !is_blank(*request.client_secret))
        choice.secret = *request.client_secret;
    else if (stored_secret)
        choice.secret = stored_secret;
    else if (from_configuration)
        choice.secret = configured->client_secret;
    return choice;
}

// The authorization page's address: the pairs in the given order.
std::string authorization_url(const QueryPairs& pairs)
{
    return url_with_query(google_hosts().accounts, "/o/oauth2/v2/auth", pairs);
}

// Puts the connection's earlier item back, or removes the new one.
void restore_credential(const Keychain& keychain, const std::string& id, const std::optional<std::string>& earlier)
{
    // No earlier value means that the connection had no item before, so undoing the write is a
    // delete. A failure is only logged, because the caller is already returning the error that led
    // here.
    auto restored = earlier ? write_plugin_credential(keychain, id, *earlier) : delete_plugin_credential(keychain, id);
    if (!restored)
        log::warn("google", "the earlier credential of a connection could not be put back");
}

// The pointer leads into the caller's vector, so that vector must stay alive and unchanged while
// the pointer is used. Null means that the id has no row yet.
const PluginConnection* find_connection(const std::vector<PluginConnection>& connections, const std::string& id)
{
    for (const auto& connection : connections)
        if (connection.id == id)
            return &connection;
    return nullptr;
}

Result<std::string, std::string> new_connection_id()
{
    auto id = new_uuid_v4();
    if (!id)
        return connect_fail(id.error());
    return id->hyphenated();
}

// The match is exact, case included, because the text goes into the stored row unchanged.
bool valid_tool_policy(std::string_view policy) { return policy == "allow" || policy == "deny" || policy == "ask"; }

// OAuth's scope parameter is one text with single spaces between the scopes: "a" and "b" become "a
// b". The test for empty text keeps a space from leading.
std::string join_scopes(const std::vector<std::string>& scopes)
{
    std::string text;
    for (const auto& scope : scopes)
        text += (text.empty() ? "" : " ") + scope;
    return text;
}

// One browser sign-in's listener and random texts.
struct SignIn {
    OAuthLoopback loopback;
    // Sent twice, in the authorization address and again in the code exchange; OAuth requires the
    // two to be the same.
    std::string redirect_uri;
    // The challenge goes out with the browser, while the verifier stays here until the code
    // exchange.
    PkcePair pkce;
    // Travels through the browser and back, and is handed to the callback wait so that a callback
    // can be matched to this sign-in.
    std::string state;
};

// Tells the steps apart so that Gmail can give each its own message; YouTube answers all three
// with one.
enum class SignInFailure { listener, address, random };

Result<SignIn, SignInFailure> start_sign_in()
{
    // The listener has to run first, because the redirect address is read from it and both the
    // authorization address and the code exchange need that address.
    auto loopback = start_loopback_server();
    if (!loopback)
        return tl::unexpected(SignInFailure::listener);
    auto redirect_uri = loopback->redirect_uri();
    if (!redirect_uri)
        return tl::unexpected(SignInFailure::address);
    auto pkce = new_pkce_pair();
    auto state = new_oauth_state();
    if (!pkce || !state)
        return tl::unexpected(SignInFailure::random);
    return SignIn{std::move(*loopback), std::move(*redirect_uri), std::move(*pkce), std::move(*state)};
}

// The code exchange's pairs, in the order Google's token requests use.
QueryPairs exchange_pairs(const ClientChoice& client, const SignIn& sign_in, const std::string& code)
{
    // The verifier lets Google check that the exchange comes from whoever sent the challenge: its
    // SHA-256 hash must give the challenge of the authorization address.
    QueryPairs pairs{{"client_id", client.id},
                     {"code", code},
                     {"code_verifier", sign_in.pkce.verifier},
                     {"grant_type", "authorization_code"},
                     {"redirect_uri", sign_in.redirect_uri}};
    if (client.secret)
        pairs.emplace_back("client_secret", *client.secret);
    return pairs;
}

// Writes the credential, then the row; when the row cannot be stored, the
// connection's earlier item is put back, so that a connected row never
// loses the only credential it had.
Result<void, std::string> store_connection(GoogleConnectServices& services, const PluginConnection& connection,
                                           const std::string& credential)
{
    // Read before anything is written, since this is the value to go back to; if it cannot be
    // read, the connect stops while the old item is still in place. A successful read may still
    // hold nothing, which is the case of a new connection.
    auto earlier = read_plugin_credential(services.keychain, connection.id);
    if (!earlier)
        return connect_fail(earlier.error().message);
    if (auto written = write_plugin_credential(services.keychain, connection.id, credential); !written)
        return connect_fail(written.error().message);
    if (auto saved = save_plugin_connection(services.database, connection); !saved) {
        // For a new connection the inner value is empty, so this removes the item just written and
        // leaves no credential without a row.
        restore_credential(services.keychain, connection.id, *earlier);
        return connect_fail(storage_text(saved.error()));
    }
    return {};
}

// ---- Gmail ----------------------------------------------------------------

constexpr const char* GMAIL_INVALID = "The Gmail connection request is invalid.";

OAuthCallbackRules gmail_callback_rules()
{
    OAuthCallbackRules rules;
    rules.accepted_page =
        "<!doctype html><title>Gmail connected</title><p>Gmail is connected to Quillmarrow. You can close this tab.</p>";
    rules.rejected_page =
        "<!doctype html><title>Gmail connection failed</title><p>The Gmail authorization could not be "
        "verified. Return to Quillmarrow and try again.</p>";
    rules.timed_out = "Gmail authorization timed out. Try connecting again.";
    rules.unreadable = "The Gmail OAuth callback could not be read.";
    rules.not_finished = "Quillmarrow could not finish the Gmail callback.";
    rules.rejected = "The Gmail OAuth callback was rejected.";
    rules.address_invalid = "The Gmail callback address is invalid.";
    // Checks the code before it is accepted and later sent to the token endpoint. The limit here
    // is 4096; the YouTube rules use 2048.
    rules.code_acceptable = [](std::string_view code) { return valid_ascii_credential_text(code, 4096); };
    return rules;
}

// Asks Gmail for the address behind the token. The address ends up in both the credential and the
// row's configuration, so it must be a string of at most 320 bytes without NUL or line breaks.
Result<std::string, std::string> read_gmail_profile(const std::string& access_token)
{
    auto request = google_request(GMAIL_TIMEOUT, CONNECTOR_REPLY_LIMIT, "GET",
                                  google_hosts().gmail + "/gmail/v1/users/me/profile");
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    request.body_only_on_success = true;
    auto sent = send_http_request(request);
    if (!sent)
        return connect_fail("Quillmarrow could not read the connected Gmail profile.");
    // Every client or server error gets the same advice, as a Gmail API that is not enabled and a
    // missing scope both show up as a refused request.
    if (sent->status >= 400 && sent->status <= 599)
        return connect_fail(
            "Google denied access to the Gmail profile. Enable the Gmail API and check the OAuth scopes.");
    // With an error code passed in, malformed text is reported through it instead of by an
    // exception.
    boost::system::error_code error;
    auto value = json::parse(sent->body, error);
    if (error)
        return connect_fail("Google returned an invalid Gmail profile.");
    // A reply that is not an object and an object without the member both give null here, so the
    // check below covers both.
    const auto* address = value.is_object() ? value.get_object().if_contains("emailAddress") : nullptr;
    if (!address || !address->is_string() || address->get_string().size() > 320 ||
        has_nul_or_line_break(address->get_string()))
        return connect_fail("The connected Google account does not expose a Gmail address.");
    return std::string(address->get_string());
}

// ---- YouTube --------------------------------------------------------------

constexpr const char* YOUTUBE_INVALID = "The YouTube connection request is invalid.";

// The page is built from fixed texts chosen by the outcome. Nothing from the callback goes into
// it, so there is nothing to escape; keep that in mind before adding such a value.
std::string youtube_page(bool accepted)
{
    std::string title = accepted ? "YouTube connected" : "YouTube connection failed";
    std::string color = accepted ? "#4ad48f" : "#ff6b6b";
    std::string text = accepted ? "Return to Quillmarrow to finish selecting the channel."
                                : "Return to Quillmarrow and try again.";
    return "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\"><title>" + title +
           "</title><style>body{margin:0;display:grid;place-items:center;min-height:100vh;background:#0c1010;"
           "color:#eef4f1;font:16px system-ui}main{padding:32px;border:1px solid #2b3330;border-radius:14px;"
           "background:#151a18;max-width:520px}b{color:" +
           color + ";font-size:22px}p{color:#a9b2ae}</style><main><b>" + title + "</b><p>" + text + "</p></main>";
}

OAuthCallbackRules youtube_callback_rules()
{
    OAuthCallbackRules rules;
    rules.accepted_page = youtube_page(true);
    rules.rejected_page = youtube_page(false);
    rules.timed_out = "YouTube sign-in timed out. Try connecting the channel again.";
    rules.unreadable = "The YouTube sign-in callback failed.";
    // A page that could not be sent changes nothing: the outcome stands.
    rules.not_finished = std::nullopt;
    rules.rejected = "The YouTube sign-in was cancelled or could not be verified.";
    rules.address_invalid = "Quillmarrow could not start the YouTube sign-in callback.";
    rules.code_acceptable = [](std::string_view code) { return valid_ascii_credential_text(code, 2048); };
    return rules;
}

struct YoutubeChannel {
    std::string id;
    std::string title;
    // Handle and thumbnail may be missing without spoiling the channel; they are then stored as
    // JSON null.
    std::optional<std::string> handle;
    std::optional<std::string> thumbnail;
};

// Id and title are required, and a channel without a usable one is dropped whole. A bad handle or
// thumbnail only leaves its own field empty.
std::optional<YoutubeChannel> parse_youtube_channel(const json::value& item)
{
    const auto* object = item.if_object();
    const auto* id = object ? object->if_contains("id") : nullptr;
    const auto* snippet = object ? object->if_contains("snippet") : nullptr;
    // The order matters: each pointer is tested for null before it is used, and the snippet must
    // be known to be an object before get_object is called on it below.
    if (!id || !id->is_string() || !valid_youtube_channel_id(id->get_string()) || !snippet || !snippet->is_object())
        return std::nullopt;
    const auto* title = snippet->get_object().if_contains("title");
    // The size counts bytes of UTF-8, not characters.
    if (!title || !title->is_string() || title->get_string().size() > 200)
        return std::nullopt;
    YoutubeChannel channel{std::string(id->get_string()), std::string(title->get_string()), std::nullopt, std::nullopt};
    if (const auto* handle = snippet->get_object().if_contains("customUrl");
        handle && handle->is_string() && handle->get_string().size() <= 200)
        channel.handle = std::string(handle->get_string());
    boost::system::error_code error;
    // The pointer lookup returns null when a step of the path is missing, so the null test below
    // is enough and the error code need not be looked at.
    const auto* thumbnail = snippet->find_pointer("/thumbnails/default/url", error);
    if (thumbnail && thumbnail->is_string() && thumbnail->get_string().size() >= 8 &&
        thumbnail->get_string().size() <= 2048 && thumbnail->get_string().starts_with("https://"))
        channel.thumbnail = std::string(thumbnail->get_string());
    return channel;
}

Result<std::vector<YoutubeChannel>, std::string> list_owned_youtube_channels(const YoutubeHttpClient& client,
                                                                             const std::string& access_token)
{
    // The "mine" parameter limits the list to channels of the account that owns the token. One
    // page of at most 50 is read; no further page is asked for.
    auto request =
        youtube_http_request(client, "GET",
                             url_with_query(google_hosts().youtube, "/youtube/v3/channels",
                                            {{"part", "id,snippet"}, {"mine", "true"}, {"maxResults", "50"}}));
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    auto value = TRY(read_youtube_response(send_http_request(request),
                                           "Quillmarrow could not load the connected YouTube channels."));
    const auto* items = value.is_object() ? value.get_object().if_contains("items") : nullptr;
    if (!items || !items->is_array())
        return connect_fail("YouTube returned an invalid channel list.");
    std::vector<YoutubeChannel> channels;
    for (const auto& item : items->get_array()) {
        if (channels.size() == MAX_CHANNELS)
            break;
        // Unusable entries are skipped and do not count towards the limit: 50 entries of which 3
        // cannot be parsed give 47 channels.
        if (auto channel = parse_youtube_channel(item))
            channels.push_back(std::move(*channel));
    }
    // A successful result therefore has at least one channel, which connect_youtube relies on when
    // it takes the first.
    if (channels.empty())
        return connect_fail("This Google account does not expose an owned YouTube channel.");
    return channels;
}

// Writes null instead of leaving the member out, so the stored objects have the same members for
// each channel.
json::value optional_text(const std::optional<std::string>& text)
{
    return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

// Differs from the YouTube connect in three ways: an unreadable item of another kind of Gmail
// connection does not stop it, a stored refresh token can stand in for one that Google does not
// send, and the account is identified by its mail address.
Result<std::string, std::string> connect_gmail(const ConnectRequest& request, GoogleConnectServices& services)
{
    if ((request.id && !is_uuid_text(*request.id)) || !gmail_pack_scopes(request.permission_pack) ||
        !valid_tool_policy(request.tool_policy))
        return connect_fail(GMAIL_INVALID);
    auto connections = load_plugin_connections(services.database);
    if (!connections)
        return connect_fail(storage_text(connections.error()));
    // A given id need not have a row: it then becomes the id of the new connection.
    std::string id = request.id ? *request.id : TRY(new_connection_id());
    const PluginConnection* existing = find_connection(*connections, id);
    if (existing && existing->plugin_id != "gmail")
        return connect_fail(GMAIL_INVALID);

    // Stays empty when the keychain has no item for this id, or when an unreadable item is
    // tolerated below. Client choice and refresh token then have no stored value to fall back on.
    std::optional<GmailCredential> stored;
    auto loaded = load_gmail_credential(services.keychain, id);
    if (loaded) {
        stored = std::move(*loaded);
    } else {
        const auto* mode = existing ? existing->configuration.if_contains("authMode") : nullptr;
        // True for rows in the form this function writes, with the builtin transport and its
        // authMode. For those, and for an id without a row, a credential that cannot be loaded
        // ends the connect.
        bool own = existing && existing->transport == "builtin" && mode && mode->is_string() &&
                   mode->get_string() == "quillmarrow-oauth";
        // Another kind of "gmail" connection may hold something else in its
        // item; it is replaced when the sign-in succeeds, never deleted
        // before.
        if (!existing || own)
            return connect_fail(loaded.error());
    }

    auto client = choose_client(request, stored ? std::optional(stored->client_id) : std::nullopt,
                                stored ? stored->client_secret : std::nullopt, services.configured_client);
    if (!client || !valid_ascii_credential_text(client->id, 512))
        return connect_fail("Enter a Google Desktop OAuth client ID, or configure one in the Quillmarrow build.");
    if (client->secret && !valid_ascii_credential_text(*client->secret, 512))
        return connect_fail("The Gmail OAuth client secret is invalid.");
    // The first check already refused a permission pack without scopes, so there is a value to
    // take here.
    auto scopes = *gmail_pack_scopes(request.permission_pack);

    auto sign_in = start_sign_in();
    if (!sign_in)
        return connect_fail(
            sign_in.error() == SignInFailure::listener  ? "Quillmarrow could not open the local Gmail OAuth callback."
            : sign_in.error() == SignInFailure::address ? "The Gmail callback address is invalid."
                                                        : "Quillmarrow could not create the Gmail authorization URL.");
    // Offline access asks for a refresh token, and the consent prompt makes Google issue one even
    // if the user agreed before. The resource names the hosted Gmail tool server as the place
    // where the token will be used.
    auto url = authorization_url({{"access_type", "offline"},
                                  {"client_id", client->id},
                                  {"code_challenge", sign_in->pkce.challenge},
                                  {"code_challenge_method", "S256"},
                                  {"include_granted_scopes", "true"},
                                  {"prompt", "consent"},
                                  {"redirect_uri", sign_in->redirect_uri},
                                  {"resource", gmail_mcp_endpoint()},
                                  {"response_type", "code"},
                                  {"scope", join_scopes(scopes)},
                                  {"state", sign_in->state}});
    if (!services.open_url(url))
        return connect_fail("Quillmarrow could not open the Google authorization page.");
    auto callback = TRY(await_oauth_callback(sign_in->loopback, sign_in->state, gmail_callback_rules()));
    // The code is bound to the redirect address that was sent, so a callback with a different one
    // is given up before the code is spent.
    if (callback.redirect_uri != sign_in->redirect_uri)
        return connect_fail("The Gmail OAuth redirect did not match.");

    auto token_request = google_token_request(exchange_pairs(*client, *sign_in, callback.code), GMAIL_TIMEOUT,
                                              CONNECTOR_REPLY_LIMIT);
    token_request.body_only_on_success = true;
    auto sent = send_http_request(token_request);
    // An oversized reply is let through on purpose: it is an answer, though an unusable one. It
    // gives no token below and so ends with the message about an invalid response.
    if (!sent && sent.error() != HttpFailure::too_large)
        return connect_fail("Google did not complete the Gmail token exchange.");
    if (sent && sent->status >= 400 && sent->status <= 599)
        return connect_fail("Google rejected the Gmail authorization code.");
    // Only a 2xx reply is parsed; an oversized reply and a status such as 302 both leave the token
    // empty.
    auto token = sent && sent->status >= 200 && sent->status <= 299
                     ? parse_token_response(sent->body, TokenMembers::three)
                     : std::nullopt;
    if (!token)
        return connect_fail("Google returned an invalid Gmail token response.");
    // When the reply brings no refresh token, a connection that is being connected again keeps its
    // stored one. A first sign-in has none and fails at the next check.
    std::optional<std::string> refresh = token->refresh_token;
    if (!refresh && stored)
        refresh = stored->refresh_token;
    if (!refresh || !valid_ascii_credential_text(*refresh, 1024))
        return connect_fail(
            "Google did not return a reusable Gmail authorization. Reconnect and approve offline access.");
    // Checked before the token is put into the Authorization header of the profile request.
    if (!valid_ascii_credential_text(token->access_token, 4096))
        return connect_fail("Google returned an invalid Gmail access token.");
    auto email = TRY(read_gmail_profile(token->access_token));

    // The access token is not part of what is stored; the refresh token is. The scopes are those
    // requested.
    GmailCredential credential{client->id, client->secret, *refresh, scopes, email};
    PluginConnection connection;
    connection.id = id;
    connection.plugin_id = "gmail";
    connection.name = "Gmail";
    connection.description =
        "Search Gmail, read threads, manage labels, and create drafts through Google's hosted MCP server.";
    connection.transport = "builtin";
    connection.configuration = json::object{{"authMode", "quillmarrow-oauth"},
                                            {"emailAddress", email},
                                            {"endpoint", gmail_mcp_endpoint()},
                                            {"permissionPack", request.permission_pack}};
    connection.connected = true;
    connection.enabled = true;
    connection.health = "connected";
    connection.tool_policy = request.tool_policy;
    auto now = capability_timestamp();
    // Connecting again keeps the row's creation time and moves only the update time.
    connection.created_at = existing ? existing->created_at : now;
    connection.updated_at = now;
    TRY(store_connection(services, connection, serialize_credential(credential)));
    return id;
}

// Needs a new refresh token on each sign-in, checks the granted scopes against the requested ones,
// and stores the whole channel list with the first channel as the connected one.
Result<std::string, std::string> connect_youtube(const ConnectRequest& request, GoogleConnectServices& services)
{
    // An empty client secret passes because it means "not given", and choose_client then looks
    // further.
    if ((request.id && !is_uuid_text(*request.id)) || !youtube_pack_scopes(request.permission_pack) ||
        !valid_tool_policy(request.tool_policy) ||
        (request.client_secret && !request.client_secret->empty() &&
         !valid_ascii_credential_text(*request.client_secret, 512)))
        return connect_fail(YOUTUBE_INVALID);
    std::string id = request.id ? *request.id : TRY(new_connection_id());
    // An id that names a connection of another kind is not taken over.
    auto connections = load_plugin_connections(services.database);
    if (!connections)
        return connect_fail(storage_text(connections.error()));
    if (const auto* existing = find_connection(*connections, id); existing && existing->plugin_id != "youtube")
        return connect_fail(YOUTUBE_INVALID);
    // Unlike in the Gmail connect, a credential that cannot be loaded ends the connect whatever
    // the row looks like. A missing one gives an empty value and goes on.
    auto stored = TRY(load_youtube_credential(services.keychain, id));
    auto client = choose_client(request, stored ? std::optional(stored->client_id) : std::nullopt,
                                stored ? stored->client_secret : std::nullopt, services.configured_client);
    if (!client || !valid_ascii_credential_text(client->id, 512))
        return connect_fail("Enter a Google Desktop OAuth client ID, or configure one in this Quillmarrow build.");
    auto scopes = *youtube_pack_scopes(request.permission_pack);

    auto sign_in = start_sign_in();
    if (!sign_in)
        return connect_fail("Quillmarrow could not start the YouTube sign-in callback.");
    // Scopes granted earlier are not to be merged in, so the token is asked for with just this
    // pack's permissions.
    auto url = authorization_url({{"client_id", client->id},
                                  {"redirect_uri", sign_in->redirect_uri},
                                  {"response_type", "code"},
                                  {"scope", join_scopes(scopes)},
                                  {"access_type", "offline"},
                                  {"prompt", "consent"},
                                  {"include_granted_scopes", "false"},
                                  {"code_challenge", sign_in->pkce.challenge},
                                  {"code_challenge_method", "S256"},
                                  {"state", sign_in->state}});
    if (!services.open_url(url))
        return connect_fail("Quillmarrow could not open YouTube sign-in in your browser.");
    auto callback = TRY(await_oauth_callback(sign_in->loopback, sign_in->state, youtube_callback_rules()));

    // Used for the channel list; the token exchange is built separately by google_token_request.
    auto http = TRY(build_youtube_http_client(YOUTUBE_TIMEOUT));
    auto token_request = google_token_request(exchange_pairs(*client, *sign_in, callback.code), YOUTUBE_TIMEOUT,
                                              YOUTUBE_REPLY_LIMIT);
    token_request.body_only_on_success = true;
    auto sent = send_http_request(token_request);
    // The parsed value is dropped: the call is here for its error, and the body is read only once
    // it has passed.
    TRY(read_youtube_response(sent, "Quillmarrow could not exchange the YouTube authorization."));
    auto token = parse_token_response(sent->body, TokenMembers::four);
    if (!token)
        return connect_fail(YOUTUBE_INVALID_AUTHORIZATION);
    if (!token->refresh_token || !valid_ascii_credential_text(*token->refresh_token, 1024))
        return connect_fail("Google did not return a reusable YouTube authorization.");
    // OAuth lets the server leave out the scope when it equals what was asked for, so a missing or
    // blank text skips the comparison.
    std::string granted_text = token->scope.value_or("");
    if (!is_blank(granted_text)) {
        std::vector<std::string> granted;
        std::string current;
        // The added space ends the last scope, so no extra step is needed after the loop: "a b" is
        // read as "a b " and gives "a" and "b".
        for (char c : granted_text + " ") {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
                if (!current.empty())
                    granted.push_back(std::move(current));
                // A moved-from string has no specified content, so it is cleared before the next
                // scope is collected. Repeated spaces add nothing, because an empty text is not
                // pushed.
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        // Users can untick permissions on Google's page. Extra scopes do no harm, but with "a" and
        // "b" requested and only "a" granted the connect fails before anything is stored.
        for (const auto& scope : scopes)
            if (std::find(granted.begin(), granted.end(), scope) == granted.end())
                return connect_fail("Not all requested YouTube permissions were granted.");
    }
    auto channels = TRY(list_owned_youtube_channels(http, token->access_token));

    YoutubeCredential credential{client->id, client->secret, *token->refresh_token, scopes};
    auto now = capability_timestamp();
    // The rows are read again because the browser sign-in may have taken minutes; the creation
    // time is then taken from the row as it is now.
    auto current = load_plugin_connections(services.database);
    if (!current)
        return connect_fail(storage_text(current.error()));
    const auto* existing = find_connection(*current, id);

    json::array listed;
    for (const auto& channel : channels)
        listed.push_back(json::object{{"id", channel.id},
                                      {"title", channel.title},
                                      {"handle", optional_text(channel.handle)},
                                      {"thumbnailUrl", optional_text(channel.thumbnail)}});
    // The first channel fills the single-channel members of the configuration, while the full list
    // is kept beside them.
    const auto& first = channels.front();
    PluginConnection connection;
    connection.id = id;
    connection.plugin_id = "youtube";
    connection.name = "YouTube";
    connection.description = "Connected YouTube channel exposed through Quillmarrow's local MCP bridge.";
    connection.transport = "builtin";
    connection.configuration = json::object{{"authMode", "quillmarrow-oauth"},
                                            {"channelHandle", optional_text(first.handle)},
                                            {"channelId", first.id},
                                            {"channelThumbnailUrl", optional_text(first.thumbnail)},
                                            {"channelTitle", first.title},
                                            {"channels", std::move(listed)},
                                            {"permissionPack", request.permission_pack}};
    connection.connected = true;
    connection.enabled = true;
    connection.health = "ready";
    connection.tool_policy = request.tool_policy;
    connection.created_at = existing ? existing->created_at : now;
    connection.updated_at = now;
    TRY(store_connection(services, connection, serialize_credential(credential)));
    return id;
}

}  // namespace qm
