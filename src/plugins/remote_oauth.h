#pragma once
// Signing a remote plugin (an MCP endpoint over HTTPS) in with OAuth run by
// the application: discovery of the endpoint's authorization server through
// protected-resource metadata (RFC 9728) and authorization-server metadata
// (RFC 8414, then OpenID Connect Discovery), dynamic client registration
// (RFC 7591), the loopback redirect and the code exchange.
//
// Whoever serves the metadata cannot send codes and refresh tokens to a
// server of its choosing: the protected resource must belong to the
// endpoint (same origin, a path that contains the endpoint's) and the
// authorization server's `issuer` must be the server its document was
// fetched for.
//
// Every operation is blocking and answers with its result or a message for
// the user.

#include "common/result.h"
#include "oauth/connector_http.h"
#include "oauth/loopback_callback.h"
#include "oauth/token_response.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Where a registration says the product lives (`client_uri`).
inline constexpr std::string_view PRODUCT_WEB_SITE = "https://quillmarrow.dev";

struct OAuthClientConfig {
    // Normalised URL texts (parse_public_https_url).
    std::string authorization_endpoint;
    std::string token_endpoint;
    // As advertised; sent as `resource` in authorization and token requests.
    std::string resource;
    std::optional<std::string> registration_endpoint;
    std::optional<std::string> revocation_endpoint;
    // The `scope` of the endpoint's challenge.
    std::optional<std::string> scope;
};

struct RegisteredClient {
    std::string client_id;
    std::optional<std::string> client_secret;
};

// The connector client with a 60-second request time-out.
ConnectorHttpClient build_plugin_http_client();

// The message of a request that brought no reply: "The MCP provider
// response was too large." for a body (or declared length) over 8 MiB, else
// `not_sent`.
std::string provider_send_failure(HttpFailure failure, std::string_view not_sent);

// A reply's body as text, or "The MCP provider returned an invalid
// response." when it is not UTF-8.
Result<std::string, std::string> read_provider_reply(const HttpResponse& reply);

// The parameter `name` of a `www-authenticate` header value: pieces split at
// every comma, a leading "Bearer " dropped, names compared ignoring ASCII
// case, quotes stripped. None when absent (or the value holds bytes other
// than tab and visible ASCII).
std::optional<std::string> www_authenticate_param(std::string_view header, std::string_view name);

// GET of a metadata document (its URL must pass parse_public_https_url):
// any JSON value, or a message.
Result<boost::json::value, std::string> fetch_oauth_metadata(const ConnectorHttpClient& client, std::string_view url);

// The member as a normalised public HTTPS URL, or "The MCP provider
// advertised an invalid {member}.".
Result<std::string, std::string> required_metadata_endpoint(const boost::json::value& document,
                                                            std::string_view member);
std::optional<std::string> optional_metadata_endpoint(const boost::json::value& document, std::string_view member);

// `endpoint` has passed parse_public_https_url.
Result<OAuthClientConfig, std::string> discover_remote_oauth(const ConnectorHttpClient& client,
                                                             std::string_view endpoint);

Result<RegisteredClient, std::string> register_oauth_client(const ConnectorHttpClient& client,
                                                            const OAuthClientConfig& config,
                                                            std::string_view redirect_uri);

// The loopback wait with the plugin pages and messages.
OAuthCallbackRules plugin_callback_rules();
Result<OAuthCallback, std::string> await_plugin_oauth_callback(const OAuthLoopback& loopback,
                                                               std::string_view expected_state);

Result<TokenResponse, std::string> exchange_plugin_oauth_code(const ConnectorHttpClient& client,
                                                              const OAuthClientConfig& config,
                                                              std::string_view client_id,
                                                              const std::optional<std::string>& client_secret,
                                                              std::string_view code, std::string_view verifier,
                                                              std::string_view redirect_uri);

// Whole seconds since the Unix epoch (0 before it).
std::uint64_t now_unix_seconds();
// a + b, held at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace qm
