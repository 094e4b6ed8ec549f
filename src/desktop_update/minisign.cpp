/*
 * Reads minisign public keys and checks signature files against them with OpenSSL, keeping no
 * state between calls. A check first splits and decodes the text, then compares key identifiers,
 * verifies the message signature, and last verifies the global signature that binds the trusted
 * comment. The first step that fails ends the check with a MinisignError saying which one it was.
 */
#include "desktop_update/minisign.h"

#include "common/base64.h"
#include "common/text_pieces.h"
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

namespace qm {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
// Unlike the prefix above, this one includes the space, because what follows it is signed and must
// be cut exactly.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Sizes after base64 decoding: two algorithm letters, the key identifier, then the signature (74
// bytes) or the key (42 bytes).
constexpr std::size_t SIGNATURE_LINE_BYTES = 2 + 8 + 64;
constexpr std::size_t KEY_LINE_BYTES = 2 + 8 + 32;

unexpected<MinisignError> failure(std::string detail) { return unexpected(MinisignError{std::move(detail)}); }

// False means either a mismatch or a failure inside OpenSSL; callers treat both as not verified.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view signature, std::string_view message)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                                                         key.data(), key.size()),
                                                             &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must be null and the message is passed
    // whole in one call.
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view message)
{
    std::string digest(64, '\0');
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace

Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text)
{
    auto lines = lines_of(text);
    std::string_view key_line;
    if (lines.size() == 1)
        key_line = lines[0];
    else if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED_PREFIX))
        key_line = lines[1];
    else
        return failure("the public key is not a minisign public key");
    auto decoded = base64::decode(key_line);
    // The key line says "Ed" for both signature forms; "ED" occurs only in signatures. The size
    // check makes the fixed offsets below valid.
    if (!decoded || decoded->size() != KEY_LINE_BYTES || decoded->substr(0, 2) != "Ed")
        return failure("the public key line is malformed");
    MinisignPublicKey key;
    std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
    std::copy_n(decoded->begin() + 10, 32, key.key.begin());
    return key;
}

Result<void, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                            std::string_view message)
{
    auto lines = lines_of(signature);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return failure("the signature is not a minisign signature");
    auto signature_line = base64::decode(lines[1]);
    auto global_signature = base64::decode(lines[3]);
    if (!signature_line || signature_line->size() != SIGNATURE_LINE_BYTES || !global_signature ||
        global_signature->size() != 64)
        return failure("the signature lines are malformed");
    std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
    std::string_view key_id = std::string_view(*signature_line).substr(2, 8);
    std::string_view raw_signature = std::string_view(*signature_line).substr(10, 64);
    // The identifier only tells a wrong key apart from a bad signature; the proof is the
    // verification below.
    if (key_id != std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size()))
        return failure("the signature was made with another key");

    bool verified;
    if (algorithm == "Ed") {
        verified = ed25519_verify(key.key, raw_signature, message);
    } else if (algorithm == "ED") {
        auto digest = blake2b_512(message);
        // A digest that could not be computed counts as not verified.
        verified = digest && ed25519_verify(key.key, raw_signature, *digest);
    } else {
        return failure("the signature algorithm is not supported");
    }
    if (!verified)
        return failure("the signature does not match the message");

    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix. For "trusted comment: v1" that is 66 bytes, ending in "v1".
    std::string trusted(raw_signature);
    trusted += lines[2].substr(TRUSTED_PREFIX.size());
    if (!ed25519_verify(key.key, *global_signature, trusted))
        return failure("the trusted comment's signature does not match");
    return {};
}

}  // namespace qm
