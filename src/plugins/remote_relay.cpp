/*
 * Feeds JSON-RPC lines from an agent to a remote MCP endpoint and writes the answers back. Two
 * entry paths, one for a stored key and one for OAuth, each build a credential and hand it to a
 * Relay, whose loop reads a line, notes an initialize request, and passes the message through
 * token check, post and reply parser. The Relay keeps the credential, session id, protocol version
 * and last initialize request between lines, so messages are handled strictly one after another. A
 * failed message becomes an outcome on the output and the loop goes on, while failed input or
 * output ends the run.
 */
#include "plugins/remote_relay.h"

#include "plugins/relay_lines.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "oauth/connector_http.h"
#include "oauth/token_response.h"
#include "platform/paths/data_directory.h"
#include "platform/xdg/application_directories.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"
#include "plugins/remote_oauth.h"
#include "storage/database.h"

#include <boost/json.hpp>

#include <limits>
#include <optional>
#include <vector>

namespace qm {

namespace {

constexpr std::size_t MAX_LINE = 1'048'576;
constexpr std::size_t MAX_PROTOCOL_VERSION = 64;
constexpr std::size_t MAX_ACCESS_TOKEN = 16'384;
constexpr std::uint64_t REFRESH_MARGIN = 30;
constexpr std::uint64_t DEFAULT_LIFETIME = 3'600;

constexpr const char* CONNECTION_MISMATCH = "The plugin connection does not match this relay. Reconnect the plugin.";
constexpr const char* TOKEN_UNAVAILABLE = "The plugin API key is unavailable. Reconnect the plugin.";
constexpr const char* AUTHORIZATION_UNAVAILABLE = "The plugin authorization is unavailable. Reconnect the plugin.";
constexpr const char* INPUT_UNREADABLE = "The remote MCP input could not be read.";
constexpr const char* INPUT_TOO_LARGE = "The remote MCP request was too large.";
constexpr const char* OUTPUT_FAILED = "The remote MCP response could not be written.";
constexpr const char* UNREACHABLE = "The remote MCP server could not be reached.";
constexpr const char* AUTHORIZATION_EXPIRED = "The plugin authorization expired. Reconnect the plugin.";
constexpr const char* CANNOT_REFRESH =
    "The plugin authorization expired and cannot be refreshed. Reconnect the plugin.";
constexpr const char* REFRESH_UNREACHABLE = "The plugin authorization could not be refreshed.";
constexpr const char* REFRESH_INVALID = "The provider returned an invalid refresh response.";
constexpr const char* REFRESHED_TOKEN_INVALID = "The provider returned an invalid refreshed token.";
constexpr const char* REFRESH_NOT_STORED = "The refreshed plugin authorization could not be stored.";
constexpr const char* REQUEST_FAILED = "The remote MCP request failed.";
constexpr const char* INVALID_STREAM = "The remote MCP returned an invalid event stream.";
constexpr const char* INVALID_RESPONSE = "The remote MCP returned an invalid response.";
constexpr const char* PROVIDER_TOO_LARGE = "The MCP provider response was too large.";

Result<void, std::string> write_json_line(std::FILE* output, const boost::json::value& value)
{
    if (!write_relay_line(output, value))
        return unexpected(std::string(OUTPUT_FAILED));
    return {};
}

// A token counts as expired REFRESH_MARGIN seconds early, which leaves time for the request that
// carries it. With expires_at 1000 it is fresh at 969 (999 < 1000) and due for a refresh at 970
// (1000 < 1000 fails).
bool is_fresh(const RemoteOAuthCredential& credential)
{
    return saturating_add(now_unix_seconds(), REFRESH_MARGIN) < credential.expires_at;
}

// Holds one connection's state for one input stream. Its members have no lock of their own, so a
// single thread must drive it; the lock taken here guards the keychain item shared with other
// processes. `oauth_` decides whether the credential may be re-read and refreshed at all.
class Relay {
public:
    Relay(RemoteOAuthCredential credential, bool oauth, std::string connection_id, Keychain keychain)
        : credential_(std::move(credential)), oauth_(oauth), connection_id_(std::move(connection_id)),
          keychain_(std::move(keychain))
    {
    }

    Result<void, std::string> run(std::FILE* input, std::FILE* output)
    {
        for (;;) {
            auto line = read_relay_line(input, MAX_LINE);
            // A read error ends the relay with its message, whereas the empty result tested next
            // is the normal end of input and still reaches the unsaved-token step after the loop.
            if (!line)
                return unexpected(
                    std::string(line.error() == RelayLineFailure::too_large ? INPUT_TOO_LARGE : INPUT_UNREADABLE));
            if (!*line)
                break;

            auto message = parse_json_text(**line);
            // A bare JSON value such as 42 gets the same -32700 reply as broken text, with a null
            // id, and the loop then takes the next line.
            if (!message || (!message->is_object() && !message->is_array())) {
                TRY(write_json_line(output, relay_error_reply(-32700, "Parse error", nullptr)));
                continue;
            }
            // Stays empty for a batch array and for an object without an id, which keeps a missing
            // id distinct from an explicit JSON null.
            std::optional<boost::json::value> id;
            if (const auto* object = message->if_object()) {
                if (const auto* value = object->if_contains("id"))
                    id = *value;
                note_initialize(*object);
            }
            // relay() returns failures as values, so a refused or unreachable request is handed to
            // the writer together with the id; only a failed write leaves the loop here.
            if (!write_relay_outcome(output, id, relay(*message)))
                return unexpected(std::string(OUTPUT_FAILED));
        }
        // A refreshed (possibly rotated) token that never reached the
        // keychain is reported, not dropped in silence.
        if (unsaved_refresh_ && !store_credential())
            return unexpected(std::string(REFRESH_NOT_STORED));
        return {};
    }

private:
    // Runs before the message is posted, so the copy is kept whatever the endpoint answers. A
    // later initialize replaces it, and a missing or unusable version leaves the previous one in
    // place.
    void note_initialize(const boost::json::object& object)
    {
        const auto* method = object.if_contains("method");
        if (!method || !method->is_string() || method->get_string() != "initialize")
            return;
        initialize_ = object;
        const auto* params = object.if_contains("params");
        if (!params || !params->is_object())
            return;
        const auto* version = params->get_object().if_contains("protocolVersion");
        // The version becomes an HTTP header value, where a line break would start another header.
        // A text of 64 bytes passes, one of 65 does not.
        if (version && version->is_string() && version->get_string().size() <= MAX_PROTOCOL_VERSION &&
            !has_nul_or_line_break(version->get_string()))
            protocol_version_ = std::string(version->get_string());
    }

    // Hands back any status the endpoint sent, so callers must check it themselves; an error means
    // that no usable reply arrived. The session id and version are read from the members at each
    // call, which is why relay() clears `session_id_` before it sends again.
    Result<HttpResponse, std::string> post(const boost::json::value& message)
    {
        HttpHeaders headers{{"Authorization", "Bearer " + credential_.access_token},
                            {"Accept", "application/json, text/event-stream"},
                            {"Content-Type", "application/json"}};
        if (session_id_)
            headers.emplace_back("Mcp-Session-Id", *session_id_);
        if (protocol_version_)
            headers.emplace_back("MCP-Protocol-Version", *protocol_version_);
        auto reply = connector_post(client_, credential_.endpoint, std::move(headers),
                                    to_json_text(message, JsonKeyOrder::sorted));
        if (!reply)
            return unexpected(std::string(reply.error() == HttpFailure::too_large ? PROVIDER_TOO_LARGE : UNREACHABLE));
        return std::move(*reply);
    }

    // A new session from the agent's initialize request; its reply is the
    // agent's no longer and is dropped.
    bool reopen_session()
    {
        // Until the agent has sent an initialize request there is nothing to replay, and relay()
        // then fails the message.
        if (!initialize_)
            return false;
        auto opened = post(*initialize_);
        if (!opened || opened->status < 200 || opened->status > 299)
            return false;
        // Must be stored before the next post, because the initialized notification belongs to the
        // new session. If the endpoint names no id, `session_id_` stays empty, as relay() reset it
        // beforehand.
        if (auto session = relay_session_id(*opened))
            session_id_ = std::move(session);
        auto initialized = post(boost::json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        return initialized && initialized->status >= 200 && initialized->status <= 299;
    }

    // Takes one message from token check to parsed reply, sending it at most twice. A 401 is
    // reported as an expired authorization and does not trigger a refresh.
    Result<std::vector<boost::json::value>, std::string> relay(const boost::json::value& message)
    {
        TRY(ensure_fresh());
        // A refreshed token that missed the keychain is offered to it again with each message.
        // Another failure does not hold the message up, since the token in memory can already be
        // used.
        if (unsaved_refresh_ && store_credential())
            unsaved_refresh_ = false;
        // Recorded before the post so that a 404 is read as an expired session only if an id was
        // sent; otherwise it falls through to the general failure.
        const bool had_session = session_id_.has_value();
        auto reply = TRY(post(message));
        if (reply.status == 404 && had_session) {
            log::info("plugins", "the remote MCP session expired; opening a new one");
            session_id_.reset();
            const auto* object = message.if_object();
            const auto* method = object ? object->if_contains("method") : nullptr;
            bool is_initialize = method && method->is_string() && method->get_string() == "initialize";
            // An initialize message opens its own session, so it is simply sent again without the
            // old id; replaying the stored copy first would open two.
            if (!is_initialize && !reopen_session())
                return unexpected(std::string(REQUEST_FAILED));
            // A second 404 is not retried: it fails the 2xx check below.
            reply = TRY(post(message));
        }
        if (reply.status == 202 || reply.status == 204)
            return std::vector<boost::json::value>{};
        if (reply.status == 401)
            return unexpected(std::string(AUTHORIZATION_EXPIRED));
        if (reply.status < 200 || reply.status > 299)
            return unexpected(std::string(REQUEST_FAILED));
        // The id is adopted only once the body has been read as text, and a reply that carries
        // none keeps the current one.
        auto session = relay_session_id(reply);
        auto body = TRY(read_provider_reply(reply));
        if (session)
            session_id_ = std::move(session);
        return parse_remote_mcp_reply(body);
    }

    // Takes the credential lock itself, whereas ensure_fresh, which already holds it, writes
    // directly. The lock lives until the write has returned, and false covers a failure of either
    // step.
    bool store_credential()
    {
        auto lock = lock_plugin_credential(keychain_, connection_id_);
        return lock && write_plugin_credential(keychain_, connection_id_, serialize_credential(credential_));
    }

    // Leaves a fresh token in `credential_` or returns the message for the agent. The order is
    // lock, re-read, test again, request, store, with the lock held throughout, so that a relay
    // waiting for it finds the new token in the keychain instead of spending the same refresh
    // token.
    Result<void, std::string> ensure_fresh()
    {
        if (!oauth_ || is_fresh(credential_))
            return {};
        if (!credential_.refresh_token)
            return unexpected(std::string(CANNOT_REFRESH));
        // One refresh of this connection at a time, across processes; the
        // item may hold what another relay refreshed meanwhile.
        auto lock = lock_plugin_credential(keychain_, connection_id_);
        if (!lock)
            return unexpected(lock.error().message);
        auto stored = load_remote_oauth_credential(keychain_, connection_id_);
        if (!stored)
            return unexpected(stored.error());
        // If the item is gone or now names another endpoint, the connection has changed under this
        // relay, which stops instead of following it to a different server.
        if (!*stored || (*stored)->endpoint != credential_.endpoint)
            return unexpected(std::string(AUTHORIZATION_UNAVAILABLE));
        // After a refresh that was not stored, the keychain may still hold the older token, and
        // copying it would lose the newer one in memory. In the normal case the stored item wins,
        // and no request is needed if another relay has just refreshed it.
        if (!unsaved_refresh_) {
            credential_ = std::move(**stored);
            if (is_fresh(credential_))
                return {};
            // Tested again because the loaded item replaced the one checked above, and the form
            // below dereferences this member.
            if (!credential_.refresh_token)
                return unexpected(std::string(CANNOT_REFRESH));
        }

        FormPairs pairs{{"client_id", credential_.client_id},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", *credential_.refresh_token},
                        {"resource", credential_.endpoint}};
        if (credential_.client_secret)
            pairs.emplace_back("client_secret", *credential_.client_secret);
        if (credential_.scope)
            pairs.emplace_back("scope", *credential_.scope);
        auto tokens = request_tokens(client_, credential_.token_endpoint, pairs, TokenMembers::four);
        if (!tokens) {
            switch (tokens.error()) {
            case TokenRequestFailure::not_sent: return unexpected(std::string(REFRESH_UNREACHABLE));
            case TokenRequestFailure::refused: return unexpected(std::string(AUTHORIZATION_EXPIRED));
            case TokenRequestFailure::too_large: return unexpected(std::string(PROVIDER_TOO_LARGE));
            case TokenRequestFailure::not_utf8:
                return unexpected(std::string("The MCP provider returned an invalid response."));
            case TokenRequestFailure::not_a_token: return unexpected(std::string(REFRESH_INVALID));
            }
        }
        // Checked before any member changes, so a rejected token leaves the credential as it was.
        if (!valid_credential_text(tokens->access_token, MAX_ACCESS_TOKEN))
            return unexpected(std::string(REFRESHED_TOKEN_INVALID));
        credential_.access_token = tokens->access_token;
        // A provider may omit the refresh token when it has not changed; the current one is then
        // kept, and the scope is treated alike.
        if (tokens->refresh_token)
            credential_.refresh_token = tokens->refresh_token;
        if (tokens->scope)
            credential_.scope = tokens->scope;
        // The lifetime counts from now, with 3600 seconds assumed if none is given. At time 10000
        // that yields 13600, and is_fresh asks for the next refresh from 13570 on.
        credential_.expires_at = saturating_add(now_unix_seconds(), tokens->expires_in.value_or(DEFAULT_LIFETIME));
        // In use at once; the item follows.
        auto written = write_plugin_credential(keychain_, connection_id_, serialize_credential(credential_));
        // The message at hand fails, but the new token stays in `credential_`. The flag stops a
        // later re-read from overwriting it and makes relay() and the end of run() try the store
        // again.
        if (!written) {
            unsaved_refresh_ = true;
            log::warn("plugins", "a refreshed plugin authorization could not be stored");
            return unexpected(written.error().message);
        }
        unsaved_refresh_ = false;
        return {};
    }

    ConnectorHttpClient client_ = build_plugin_http_client();
    RemoteOAuthCredential credential_;
    bool oauth_;
    std::string connection_id_;
    Keychain keychain_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    // The agent's latest initialize request, whole, for reopen_session to replay.
    std::optional<boost::json::object> initialize_;
    // True while `credential_` holds a refreshed token that has not reached the keychain.
    bool unsaved_refresh_ = false;
};

}  // namespace

// The messages of a reply body: one JSON value, or the data lines of an
// event stream.
Result<std::vector<boost::json::value>, std::string> parse_remote_mcp_reply(std::string_view body)
{
    auto trimmed = trim(body);
    if (trimmed.empty())
        return std::vector<boost::json::value>{};
    // Tried first, so a plain JSON body skips the line scan. A JSON array stays one message and is
    // not split.
    if (auto value = parse_json_text(trimmed))
        return std::vector<boost::json::value>{std::move(*value)};
    std::vector<boost::json::value> messages;
    std::size_t start = 0;
    // Walks the body line by line; the last line needs no newline. In "data: 1\ndata: 2" the first
    // newline is at 7, so the second line starts at 8, and finding no further newline moves
    // `start` to the size, 15, which ends the loop.
    while (start < body.size()) {
        auto end = body.find('\n', start);
        auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? body.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.starts_with("data:"))
            continue;
        auto payload = trim(line.substr(5));
        if (payload.empty() || payload == "[DONE]")
            continue;
        auto value = parse_json_text(payload);
        // One payload that does not parse rejects the whole reply, including messages already
        // collected.
        if (!value)
            return unexpected(std::string(INVALID_STREAM));
        messages.push_back(std::move(*value));
    }
    // Text without a usable data line, such as an HTML page, is an error, while an empty body gave
    // an empty list above.
    if (messages.empty())
        return unexpected(std::string(INVALID_RESPONSE));
    return messages;
}

Result<void, std::string> run_remote_bearer_relay(const BearerRelayOptions& options, std::FILE* input,
                                                  std::FILE* output)
{
    // The endpoint must be the stored connection's own.
    const auto database_file = options.data_directory / "quillmarrow.sqlite";
    std::error_code exists_error;
    // The overload with an error code reports a path that cannot be examined as absent instead of
    // throwing.
    if (!std::filesystem::exists(database_file, exists_error))
        return unexpected(std::string(CONNECTION_MISMATCH));
    auto connection = open_connection(database_file);
    if (!connection)
        return unexpected(std::string(CONNECTION_MISMATCH));
    Database database(std::move(*connection));
    auto connections = load_plugin_connections(database);
    if (!connections)
        return unexpected(std::string(CONNECTION_MISMATCH));
    // Points into `connections`, which must stay alive and unchanged while this is in use.
    const PluginConnection* stored = nullptr;
    for (const auto& candidate : *connections)
        if (candidate.id == options.connection_id)
            stored = &candidate;
    const auto* url = stored ? stored->configuration.if_contains("url") : nullptr;
    auto stored_endpoint = url && url->is_string() ? parse_public_https_url(url->get_string()) : std::nullopt;
    // A stored URL that does not parse is an empty optional, which is unequal to any endpoint text
    // and so refuses too. These checks come before the keychain is read.
    if (!stored || stored->transport != "http" || plugin_auth_mode(*stored) != "bearer" || !stored->enabled ||
        stored->tool_policy == "deny" || stored_endpoint != options.endpoint)
        return unexpected(std::string(CONNECTION_MISMATCH));

    auto keychain = keychain_in(options.data_directory);
    auto token = read_plugin_credential(keychain, options.connection_id);
    if (!token)
        return unexpected(token.error().message);
    if (!*token || !valid_credential_text(**token, MAX_ACCESS_TOKEN))
        return unexpected(std::string(TOKEN_UNAVAILABLE));

    // Puts the plain key into a credential so that both modes share one Relay. With `oauth` false,
    // ensure_fresh returns before looking at the expiry or token endpoint, so those two only fill
    // the record.
    RemoteOAuthCredential credential;
    credential.access_token = std::move(**token);
    credential.endpoint = options.endpoint;
    credential.token_endpoint = options.endpoint;
    credential.expires_at = std::numeric_limits<std::uint64_t>::max();
    Relay relay(std::move(credential), false, options.connection_id, keychain);
    return relay.run(input, output);
}

Result<void, std::string> run_remote_oauth_relay(const OAuthRelayOptions& options, std::FILE* input, std::FILE* output)
{
    auto keychain = keychain_in(options.data_directory);
    auto credential = load_remote_oauth_credential(keychain, options.connection_id);
    if (!credential)
        return unexpected(credential.error());
    // The read succeeded but found no item, which is kept apart from a failed read above.
    if (!*credential)
        return unexpected(std::string(AUTHORIZATION_UNAVAILABLE));
    Relay relay(std::move(**credential), true, options.connection_id, keychain);
    return relay.run(input, output);
}

Result<void, std::string> run_remote_mcp_proxy(const std::string& connection,
                                               const std::optional<std::string>& endpoint)
{
    // Standard error carries only the final failure line; causes go to the
    // log file.
    if (auto directory = xdg::application_log_directory(xdg::current_xdg_environment()))
        (void)log::open_log_file(*directory);
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory)
        return unexpected(std::string("Quillmarrow could not access secure credential storage."));
    // The option structs are filled by position, so the order here must follow the order of their
    // fields.
    if (!endpoint)
        return run_remote_oauth_relay({connection, *data_directory}, stdin, stdout);
    return run_remote_bearer_relay({connection, *endpoint, *data_directory}, stdin, stdout);
}

}  // namespace qm
