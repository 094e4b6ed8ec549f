#pragma once
// The token endpoint of an OAuth 2.0 provider: the code exchange and the
// refresh grant are form POSTs (the caller gives the pairs in its own
// order), and the answer is read as a `TokenResponse`.

#include "common/result.h"
#include "oauth/connector_http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct TokenResponse {
    std::string access_token;
    // Seconds; none when absent or null.
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    // Read only by the forms that keep the granted scope.
    std::optional<std::string> scope;
};

enum class TokenMembers {
    // access_token, expires_in, refresh_token; `scope` is not looked at.
    three,
    // The same and `scope`.
    four,
};

// A JSON object with a text `access_token`; `expires_in` a non-negative
// integer, the other optional members texts (null counts as absent); other
// members ignored. None for anything else, a member given twice included.
std::optional<TokenResponse> parse_token_response(std::string_view body, TokenMembers members);

enum class TokenRequestFailure {
    not_sent,     // no answer (connection, TLS, time-out, refused address)
    refused,      // a status outside 200 to 299 (a redirect included)
    too_large,    // the body, or its declared length, is over the client's cap
    not_utf8,     // the body is not UTF-8
    not_a_token,  // the body is not a TokenResponse
};

// POSTs the form (with `Accept: application/json`) and reads the answer.
Result<TokenResponse, TokenRequestFailure> request_tokens(const ConnectorHttpClient& client, std::string url,
                                                          const FormPairs& pairs, TokenMembers members);

}  // namespace qm
