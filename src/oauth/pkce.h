#pragma once
// The random texts of one browser sign-in: the PKCE pair (RFC 7636, method
// S256) and the `state`. They live in memory for one flow only and are never
// stored or logged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// `count` bytes of the system's secure random source in URL-safe base64
// without padding (32 bytes give 43 characters, 48 give 64); none when the
// random source fails.
std::optional<std::string> random_url_token(std::size_t count);

// URL-safe base64 without padding of the SHA-256 digest of the verifier's
// bytes (43 characters).
std::string pkce_challenge(std::string_view verifier);

struct PkcePair {
    std::string verifier;   // 64 characters
    std::string challenge;  // 43 characters
    static constexpr std::string_view method = "S256";
};

// A fresh verifier of 48 random bytes and its challenge.
std::optional<PkcePair> new_pkce_pair();

// A fresh `state` of 32 random bytes (43 characters).
std::optional<std::string> new_oauth_state();

}  // namespace qm
