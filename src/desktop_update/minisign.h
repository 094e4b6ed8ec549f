#pragma once
// Minisign signatures (Ed25519), as the update service signs its downloads.
//
// Both signature forms are accepted: "Ed" signs the message itself, "ED" its
// BLAKE2b-512 digest. A signature counts only when its key identifier is
// the public key's, its signature verifies, and its global signature (over
// the signature and the trusted comment) verifies too.

#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct MinisignError {
    std::string detail;
};

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The text of a public-key file ("untrusted comment: …" and the key line),
// or the key line alone.
Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text);

// `signature` is the text of a signature file: untrusted comment, signature
// line, trusted comment, global signature line.
Result<void, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                            std::string_view message);

}  // namespace qm
