/*
 * Posts a form to a token endpoint and reads the JSON answer. request_tokens checks transport,
 * then status, then UTF-8, and stops at the first failure with its own reason; a body that passes
 * goes to parse_token_response, which takes it whole or not at all.
 */
#include "oauth/token_response.h"

#include "common/json/duplicate_keys.h"
#include "common/json/json_text.h"
#include "common/text.h"

#include <boost/json/object.hpp>

namespace qm {

std::optional<TokenResponse> parse_token_response(std::string_view body, TokenMembers members)
{
    // Repeats are looked for in the raw text, since a parsed object holds one value per name and
    // no longer shows them.
    if (json_text_has_duplicate_keys(body))
        return std::nullopt;
    auto value = parse_json_text(body);
    if (!value || !value->is_object())
        return std::nullopt;
    const auto& object = value->get_object();
    TokenResponse response;
    const auto* access_token = object.if_contains("access_token");
    if (!access_token || !access_token->is_string())
        return std::nullopt;
    response.access_token = std::string(access_token->get_string());
    // Boost.JSON may hold a non-negative number as int64 or uint64, so both are taken. 3600
    // passes, while -1, 3600.5 or "3600" fails the whole response.
    if (const auto* expires_in = object.if_contains("expires_in"); expires_in && !expires_in->is_null()) {
        if (expires_in->is_uint64())
            response.expires_in = expires_in->get_uint64();
        else if (expires_in->is_int64() && expires_in->get_int64() >= 0)
            response.expires_in = static_cast<std::uint64_t>(expires_in->get_int64());
        else
            return std::nullopt;
    }
    if (!optional_string_member(object, "refresh_token", response.refresh_token))
        return std::nullopt;
    if (members == TokenMembers::four && !optional_string_member(object, "scope", response.scope))
        return std::nullopt;
    return response;
}

Result<TokenResponse, TokenRequestFailure> request_tokens(const ConnectorHttpClient& client, std::string url,
                                                          const FormPairs& pairs, TokenMembers members)
{
    auto response = connector_post_form(client, std::move(url), {{"Accept", "application/json"}}, pairs);
    if (!response)
        return unexpected(response.error() == HttpFailure::too_large ? TokenRequestFailure::too_large
                                                                     : TokenRequestFailure::not_sent);
    // An error status ends here, so its body is not parsed.
    if (response->status < 200 || response->status > 299)
        return unexpected(TokenRequestFailure::refused);
    if (!is_valid_utf8(response->body))
        return unexpected(TokenRequestFailure::not_utf8);
    auto token = parse_token_response(response->body, members);
    if (!token)
        return unexpected(TokenRequestFailure::not_a_token);
    return std::move(*token);
}

}  // namespace qm
