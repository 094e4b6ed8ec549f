/*
 * Makes the random texts of a sign-in: random bytes go through URL-safe base64, and the challenge
 * is the SHA-256 of the verifier in the same encoding.
 */
#include "oauth/pkce.h"

#include "common/base64.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace qm {

std::optional<std::string> random_url_token(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return std::nullopt;
    return base64::encode_url(bytes);
}

std::string pkce_challenge(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<PkcePair> new_pkce_pair()
{
    auto verifier = random_url_token(48);
    if (!verifier)
        return std::nullopt;
    // The hash is taken over the 64 encoded characters, not the 48 raw bytes, because the verifier
    // travels as that text.
    auto challenge = pkce_challenge(*verifier);
    return PkcePair{std::move(*verifier), std::move(challenge)};
}

std::optional<std::string> new_oauth_state() { return random_url_token(32); }

}  // namespace qm
