#pragma once
// The lower-case hexadecimal SHA-256 of a text, as file revisions are written.

#include <openssl/sha.h>

#include <string>

namespace qm::testing {

inline std::string sha256_hex(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (auto byte : digest) {
        hex.push_back(HEX[byte >> 4]);
        hex.push_back(HEX[byte & 0xF]);
    }
    return hex;
}

}  // namespace qm::testing
