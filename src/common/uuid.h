#pragma once
// UUIDs as they arrive on command lines and in the environment, and the
// random version-4 ids the application makes for itself.

#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The version field (the high nibble of byte 6).
    int version() const { return bytes[6] >> 4; }
    // True for the RFC 4122 variant (bits 10 in the top of byte 8).
    bool is_standard_variant() const { return (bytes[8] & 0xC0) == 0x80; }

    // 8-4-4-4-12 lower-case hexadecimal, the form the application writes.
    std::string hyphenated() const;
    // 32 lower-case hexadecimal digits without separators.
    std::string simple() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Accepts the four standard textual forms: 32 hexadecimal digits; the
// hyphenated 8-4-4-4-12 form; that form in braces; that form after
// "urn:uuid:". Hexadecimal digits may be of either case. Anything else,
// including surrounding white space, gives nothing.
std::optional<Uuid> parse_uuid(std::string_view text);

// Whether the text is one of those four forms (the text itself is then used
// as received, never rewritten).
bool is_uuid_text(std::string_view text);

// A fresh random version-4 UUID of the standard variant, from the system's
// cryptographic random source; an error text when that source fails.
Result<Uuid, std::string> new_uuid_v4();

// `count` bytes from the system's cryptographic random source as lower-case
// hexadecimal; none when that source fails.
std::optional<std::string> random_hex(std::size_t count);

}  // namespace qm
