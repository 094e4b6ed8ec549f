/*
 * Takes a remote MCP server's address through OAuth sign-in up to the first tokens.
 * discover_remote_oauth probes the server, follows its challenge and the well-known documents, and
 * fills an OAuthClientConfig; register_oauth_client and exchange_plugin_oauth_code then work from
 * that config, with the loopback callback awaited between them to obtain the code. Endpoints taken
 * from provider documents must parse as public HTTPS addresses, and client ids, secrets and codes
 * must pass a length limit. The failure messages built here are the application's own sentences
 * and carry no provider text.
 */
#include "plugins/remote_oauth.h"

#include "common/ascii.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_credentials.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <limits>
#include <vector>

namespace qm {

namespace {

constexpr const char* TOO_LARGE = "The MCP provider response was too large.";
constexpr const char* INVALID_REPLY = "The MCP provider returned an invalid response.";
constexpr const char* UNSAFE_ENDPOINT = "The MCP provider advertised an unsafe OAuth endpoint.";
constexpr const char* METADATA_UNREACHABLE = "The MCP provider OAuth metadata could not be reached.";
constexpr const char* METADATA_UNAVAILABLE = "The MCP provider OAuth metadata is unavailable.";
constexpr const char* METADATA_INVALID = "The MCP provider returned invalid OAuth metadata.";
constexpr const char* SERVER_UNREACHABLE = "The remote MCP server could not be reached.";
constexpr const char* NO_OAUTH = "This MCP server did not request OAuth. Configure it with no authentication instead.";
constexpr const char* UNSAFE_RESOURCE = "The MCP provider advertised an unsafe protected resource.";
constexpr const char* NO_SERVER_METADATA = "The MCP provider does not publish OAuth authorization metadata.";
constexpr const char* NO_REGISTRATION =
    "This provider does not allow automatic OAuth client registration. Use an API key where offered, or enter a "
    "provider-approved OAuth client ID.";
constexpr const char* REGISTRATION_UNREACHABLE = "The provider OAuth client registration could not be reached.";
constexpr const char* REGISTRATION_REFUSED =
    "The provider rejected automatic OAuth client registration. Use an API key where offered, or a "
    "provider-approved OAuth client.";
constexpr const char* REGISTRATION_INVALID = "The provider returned an invalid OAuth client registration.";
constexpr const char* NO_CLIENT_ID = "The provider did not return an OAuth client ID.";
constexpr const char* EXCHANGE_UNREACHABLE = "The provider token exchange could not be reached.";
constexpr const char* CODE_REFUSED = "The provider rejected the OAuth authorization code.";
constexpr const char* TOKEN_REPLY_INVALID = "The provider returned an invalid OAuth token response.";

constexpr std::size_t REMOTE_CLIENT_ID_LIMIT = 2'048;
constexpr std::size_t CLIENT_SECRET_LIMIT = 4'096;
constexpr std::size_t CODE_LIMIT = 8'192;

bool success(int status) { return status >= 200 && status <= 299; }

// Scheme, "://", host and a non-default port of a normalised URL, and its
// path.
struct OriginAndPath {
    std::string origin;
    std::string path;
    std::string authority;
};

// The parts stay percent-encoded, and a query or fragment is dropped. Host "a" with port 8443 and
// path "/mcp?x=1" gives the authority "a:8443" and the path "/mcp".
std::optional<OriginAndPath> split_url(std::string_view normalised)
{
    auto url = boost::urls::parse_uri(normalised);
    if (!url)
        return std::nullopt;
    OriginAndPath parts;
    parts.authority = std::string(url->encoded_host_and_port());
    parts.origin = std::string(url->scheme()) + "://" + parts.authority;
    parts.path = std::string(url->encoded_path());
    return parts;
}

// Leading slashes are removed in any case, trailing ones only on request: "/t/a/" becomes "t/a/"
// or, with trailing set, "t/a".
std::string_view trim_slashes(std::string_view text, bool trailing)
{
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    while (trailing && !text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// The protected resource belongs to the endpoint: same scheme, host and
// port, and the resource's path is the endpoint's or one of its parents.
bool resource_belongs_to(std::string_view resource, std::string_view endpoint)
{
    auto normalised = parse_public_https_url(resource);
    if (!normalised)
        return false;
    // Only the resource is normalised here. The endpoint is split as given, so it must already be
    // in normalised form, or equal origins could compare as different.
    auto a = split_url(*normalised);
    auto b = split_url(endpoint);
    if (!a || !b || a->origin != b->origin)
        return false;
    if (a->path == b->path)
        return true;
    // The added slash makes the match end at a path segment: "/mcp" covers "/mcp/a" but not
    // "/mcp2". A resource at "/" covers every path of its origin.
    std::string parent = a->path.ends_with('/') ? a->path : a->path + "/";
    return b->path.starts_with(parent);
}

}  // namespace

ConnectorHttpClient build_plugin_http_client()
{
    ConnectorHttpClient client;
    client.total_timeout = std::chrono::seconds(60);
    client.body_limit = CONNECTOR_REPLY_LIMIT;
    return client;
}

// Only an oversized reply has a message of its own; for any other failure the caller's text says
// which request did not get through.
std::string provider_send_failure(HttpFailure failure, std::string_view not_sent)
{
    return failure == HttpFailure::too_large ? std::string(TOO_LARGE) : std::string(not_sent);
}

Result<std::string, std::string> read_provider_reply(const HttpResponse& reply)
{
    if (!is_valid_utf8(reply.body))
        return unexpected(std::string(INVALID_REPLY));
    return reply.body;
}

// Each piece between commas is read as name=value, after an optional "Bearer " in front, and the
// first piece whose name matches wins. Asking for "scope" in Bearer realm="x", scope="read write"
// skips the realm piece and returns read write.
std::optional<std::string> www_authenticate_param(std::string_view header, std::string_view name)
{
    // One control or non-ASCII byte rejects the whole header, not just the piece it is in. The
    // unsigned type matters: as signed chars, bytes from 0x80 up would be negative.
    for (unsigned char c : header)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    while (!header.empty()) {
        auto comma = header.find(',');
        auto piece = trim(header.substr(0, comma));
        // The header is shortened before any continue below, so each pass makes progress and the
        // loop ends.
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (piece.starts_with("Bearer "))
            piece = trim(piece.substr(7));
        auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (!equal_ignoring_ascii_case(trim(piece.substr(0, equals)), name))
            continue;
        auto value = trim(piece.substr(equals + 1));
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // An escaped quote loses its backslash; a backslash before any other character is
            // kept.
            if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                out.push_back(value[i]);
            }
        }
        return out;
    }
    return std::nullopt;
}

Result<boost::json::value, std::string> fetch_oauth_metadata(const ConnectorHttpClient& client, std::string_view url)
{
    // The address may come straight from a server's challenge header, so it is checked here,
    // before any request goes out. Every metadata document passes through this function.
    auto checked = parse_public_https_url(url);
    if (!checked)
        return unexpected(std::string(UNSAFE_ENDPOINT));
    auto reply = connector_get(client, std::string(url), {{"Accept", "application/json"}});
    if (!reply)
        return unexpected(provider_send_failure(reply.error(), METADATA_UNREACHABLE));
    if (!success(reply->status))
        return unexpected(std::string(METADATA_UNAVAILABLE));
    auto text = TRY(read_provider_reply(*reply));
    auto value = parse_json_text(text);
    if (!value)
        return unexpected(std::string(METADATA_INVALID));
    return std::move(*value);
}

// A member that is missing, is not a string or is not a public HTTPS address gives the same
// message, which names the member.
Result<std::string, std::string> required_metadata_endpoint(const boost::json::value& document, std::string_view member)
{
    if (auto endpoint = optional_metadata_endpoint(document, member))
        return std::move(*endpoint);
    return unexpected("The MCP provider advertised an invalid " + std::string(member) + ".");
}

std::optional<std::string> optional_metadata_endpoint(const boost::json::value& document, std::string_view member)
{
    const auto* object = document.if_object();
    const auto* value = object ? object->if_contains(member) : nullptr;
    if (!value || !value->is_string())
        return std::nullopt;
    // The result is the address as the parser returns it, which may differ from the text in the
    // document.
    return parse_public_https_url(value->get_string());
}

Result<OAuthClientConfig, std::string> discover_remote_oauth(const ConnectorHttpClient& client,
                                                             std::string_view endpoint)
{
    // An ordinary first message of the MCP protocol, sent without credentials so that a server
    // which wants OAuth answers with its challenge.
    boost::json::object initialize{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "initialize"},
                                   {"params",
                                    boost::json::object{{"protocolVersion", "2025-06-18"},
                                                        {"capabilities", boost::json::object{}},
                                                        {"clientInfo", boost::json::object{{"name", "Quillmarrow"},
                                                                                           {"version", "0.1"}}}}}};
    auto probe = send_http_request(
        connector_request(client, "POST", std::string(endpoint),
                          {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
                          to_json_text(initialize, JsonKeyOrder::sorted)));
    // The body is never read; one that is too large still brought a status.
    if (!probe)
        return unexpected(std::string(SERVER_UNREACHABLE));
    // A success status means the server works without a token. Any other status goes on to
    // discovery, not only 401, so a server that refuses in its own way can still be set up.
    if (success(probe->status))
        return unexpected(std::string(NO_OAUTH));

    OAuthClientConfig config;
    // Without the header both parameters are none, and discovery rests on the well-known addresses
    // alone.
    auto challenge = probe->header("www-authenticate").value_or("");
    auto resource_metadata = www_authenticate_param(challenge, "resource_metadata");
    config.scope = www_authenticate_param(challenge, "scope");

    auto parts = split_url(endpoint);
    if (!parts)
        return unexpected(std::string(SERVER_UNREACHABLE));
    // The candidates run from the most specific to the most general. For an endpoint path "/mcp"
    // they are the address from the challenge if there is one, then
    // "/.well-known/oauth-protected-resource/mcp", then the same without "/mcp".
    std::vector<std::string> candidates;
    if (resource_metadata)
        candidates.push_back(*resource_metadata);
    if (auto path = trim_slashes(parts->path, false); !path.empty())
        candidates.push_back(parts->origin + "/.well-known/oauth-protected-resource/" + std::string(path));
    candidates.push_back(parts->origin + "/.well-known/oauth-protected-resource");
    std::optional<boost::json::value> resource_document;
    for (const auto& candidate : candidates) {
        // A failed fetch only moves on to the next candidate, and its error is dropped. The first
        // document that parses as JSON ends the search.
        if (auto document = fetch_oauth_metadata(client, candidate)) {
            resource_document = std::move(*document);
            break;
        }
    }

    const boost::json::object* resource_object = resource_document ? resource_document->if_object() : nullptr;
    const auto* advertised = resource_object ? resource_object->if_contains("resource") : nullptr;
    // A server that publishes no resource document is still accepted: the endpoint itself then
    // stands for the resource, and its origin for the authorization server.
    config.resource = advertised && advertised->is_string() ? std::string(advertised->get_string())
                                                            : std::string(endpoint);
    // The resource is sent with the code exchange to name what the token is for, so one on another
    // host or outside the endpoint's path ends discovery here. The fallback value passes through
    // the same test.
    if (!parse_public_https_url(config.resource) || !resource_belongs_to(config.resource, endpoint))
        return unexpected(std::string(UNSAFE_RESOURCE));

    // Only the first listed server is considered. If it is unusable, the endpoint's origin stays
    // in place and later entries are not tried.
    std::string server = parts->origin;
    if (resource_object)
        if (const auto* servers = resource_object->if_contains("authorization_servers");
            servers && servers->is_array() && !servers->get_array().empty() && servers->get_array()[0].is_string() &&
            parse_public_https_url(servers->get_array()[0].get_string()))
            server = std::string(servers->get_array()[0].get_string());

    // The dereference relies on the checks above. A server from the document was parsed there, and
    // the fallback is the endpoint's origin, which resource_belongs_to has matched to that of a
    // public HTTPS address. Keep both checks ahead of this line.
    auto server_parts = split_url(*parse_public_https_url(server));
    if (!server_parts)
        return unexpected(std::string(NO_SERVER_METADATA));
    // A server path is placed differently in the two forms. With "/t1/" the path becomes "t1",
    // giving "/.well-known/oauth-authorization-server/t1" and then
    // "/t1/.well-known/openid-configuration".
    auto p = std::string(trim_slashes(server_parts->path, true));
    std::vector<std::string> server_candidates;
    if (!p.empty()) {
        server_candidates.push_back(server_parts->origin + "/.well-known/oauth-authorization-server/" + p);
        server_candidates.push_back(server_parts->origin + "/" + p + "/.well-known/openid-configuration");
    } else {
        server_candidates.push_back(server_parts->origin + "/.well-known/oauth-authorization-server");
        server_candidates.push_back(server_parts->origin + "/.well-known/openid-configuration");
    }
    std::optional<boost::json::value> server_document;
    for (const auto& candidate : server_candidates) {
        if (auto document = fetch_oauth_metadata(client, candidate)) {
            server_document = std::move(*document);
            break;
        }
    }
    // Unlike the resource document, this one has no fallback, since the sign-in endpoints come
    // from nowhere else.
    if (!server_document)
        return unexpected(std::string(NO_SERVER_METADATA));

    config.authorization_endpoint = TRY(required_metadata_endpoint(*server_document, "authorization_endpoint"));
    config.token_endpoint = TRY(required_metadata_endpoint(*server_document, "token_endpoint"));
    // The document speaks for the server it was fetched for, or for none.
    // (A trailing slash is not told apart: "https://a/t" and "https://a/t/".)
    auto without_slash = [](std::optional<std::string> url) {
        if (url && url->ends_with('/'))
            url->pop_back();
        return url;
    };
    auto issuer = without_slash(optional_metadata_endpoint(*server_document, "issuer"));
    // An issuer that is missing or is not a public HTTPS address is refused like one that names
    // another server. Both sides went through the same parser, so differences in spelling that it
    // evens out do not matter.
    if (!issuer || issuer != without_slash(parse_public_https_url(server)))
        return unexpected(std::string("The MCP provider advertised an invalid issuer."));
    // These two may be absent without failing discovery. A missing registration endpoint is
    // reported only when register_oauth_client is called, so a client id obtained another way can
    // still be used.
    config.registration_endpoint = optional_metadata_endpoint(*server_document, "registration_endpoint");
    config.revocation_endpoint = optional_metadata_endpoint(*server_document, "revocation_endpoint");
    return config;
}

Result<RegisteredClient, std::string> register_oauth_client(const ConnectorHttpClient& client,
                                                            const OAuthClientConfig& config,
                                                            std::string_view redirect_uri)
{
    if (!config.registration_endpoint)
        return unexpected(std::string(NO_REGISTRATION));
    // Registers a public client, one that proves itself with a code verifier instead of a secret.
    // The redirect address given here has to be the one used for the sign-in and the code
    // exchange.
    boost::json::object request{
        {"client_name", "Quillmarrow Desktop"},
        {"client_uri", PRODUCT_WEB_SITE},
        {"redirect_uris", boost::json::array{boost::json::string(redirect_uri)}},
        {"grant_types", boost::json::array{"authorization_code", "refresh_token"}},
        {"response_types", boost::json::array{"code"}},
        {"token_endpoint_auth_method", "none"},
    };
    // Passes on the scope from the server's challenge; with none, the member is left out and the
    // provider decides.
    if (config.scope)
        request["scope"] = *config.scope;
    auto reply = connector_post(client, *config.registration_endpoint,
                                {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                                to_json_text(request, JsonKeyOrder::sorted));
    if (!reply)
        return unexpected(provider_send_failure(reply.error(), REGISTRATION_UNREACHABLE));
    if (!success(reply->status))
        return unexpected(std::string(REGISTRATION_REFUSED));
    auto text = TRY(read_provider_reply(*reply));
    auto value = parse_json_text(text);
    if (!value)
        return unexpected(std::string(REGISTRATION_INVALID));
    const auto* object = value->if_object();
    const auto* id = object ? object->if_contains("client_id") : nullptr;
    // An id that is empty of use to later requests, by type or by failing the credential text
    // check, counts as no id at all.
    if (!id || !id->is_string() || !valid_credential_text(id->get_string(), REMOTE_CLIENT_ID_LIMIT))
        return unexpected(std::string(NO_CLIENT_ID));
    RegisteredClient registered{std::string(id->get_string()), std::nullopt};
    // The object cannot be null here, because the id was found in it. A provider may issue a
    // secret although none was asked for; a valid one is kept for the exchange, while an unusable
    // one is ignored and the registration still succeeds.
    if (const auto* secret = object->if_contains("client_secret");
        secret && secret->is_string() && valid_credential_text(secret->get_string(), CLIENT_SECRET_LIMIT))
        registered.client_secret = std::string(secret->get_string());
    return registered;
}

OAuthCallbackRules plugin_callback_rules()
{
    OAuthCallbackRules rules;
    rules.accepted_page = "<!doctype html><title>Plugin connected</title><p>The plugin is connected to Quillmarrow. "
                          "You can close this tab.</p>";
    rules.rejected_page = "<!doctype html><title>Plugin connection failed</title><p>The authorization could not be "
                          "verified. Return to Quillmarrow and try again.</p>";
    rules.timed_out = "Plugin authorization timed out. Try connecting again.";
    rules.unreadable = "The plugin OAuth callback could not be read.";
    rules.not_finished = "Quillmarrow could not finish the plugin OAuth callback.";
    rules.rejected = "The plugin OAuth callback was rejected.";
    rules.address_invalid = "The plugin callback address is invalid.";
    // The lambda captures nothing, so the rules can be copied and kept after this function
    // returns.
    rules.code_acceptable = [](std::string_view code) { return valid_credential_text(code, CODE_LIMIT); };
    return rules;
}

Result<OAuthCallback, std::string> await_plugin_oauth_callback(const OAuthLoopback& loopback,
                                                               std::string_view expected_state)
{
    return await_oauth_callback(loopback, expected_state, plugin_callback_rules());
}

Result<TokenResponse, std::string> exchange_plugin_oauth_code(const ConnectorHttpClient& client,
                                                              const OAuthClientConfig& config,
                                                              std::string_view client_id,
                                                              const std::optional<std::string>& client_secret,
                                                              std::string_view code, std::string_view verifier,
                                                              std::string_view redirect_uri)
{
    // The verifier must belong to the challenge sent with the sign-in request, and the redirect
    // address must repeat that request's, or the provider refuses the code.
    FormPairs pairs{{"client_id", std::string(client_id)},       {"code", std::string(code)},
                    {"code_verifier", std::string(verifier)},    {"grant_type", "authorization_code"},
                    {"redirect_uri", std::string(redirect_uri)}, {"resource", config.resource}};
    // Sent only when there is a secret; a public client leaves the pair out altogether.
    if (client_secret)
        pairs.emplace_back("client_secret", *client_secret);
    auto token = request_tokens(client, config.token_endpoint, pairs, TokenMembers::four);
    if (token)
        return std::move(*token);
    switch (token.error()) {
    case TokenRequestFailure::not_sent: return unexpected(std::string(EXCHANGE_UNREACHABLE));
    case TokenRequestFailure::refused: return unexpected(std::string(CODE_REFUSED));
    case TokenRequestFailure::too_large: return unexpected(std::string(TOO_LARGE));
    case TokenRequestFailure::not_utf8: return unexpected(std::string(INVALID_REPLY));
    // Leaves the switch for the return below, which words this failure.
    case TokenRequestFailure::not_a_token: break;
    }
    return unexpected(std::string(TOKEN_REPLY_INVALID));
}

std::uint64_t now_unix_seconds()
{
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which is reported as 0 because the cast
    // would turn it into a huge number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Comparing with the maximum minus b tests for overflow without causing it. With a five below
    // the maximum, adding 5 gives exactly the maximum, and adding 10 stays there instead of
    // wrapping round to 4.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace qm
