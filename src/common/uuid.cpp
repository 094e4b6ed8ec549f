/*
 * Reads and writes UUIDs and draws random bytes from OpenSSL. Each accepted form is stripped down
 * to 32 digits, which a single decoder turns into 16 bytes; both written forms come from one
 * encoder in the same byte order, so a parsed value written out again differs at most in case and
 * punctuation.
 */
#include "common/uuid.h"

#include "common/text.h"

#include <openssl/rand.h>

namespace qm {
namespace {

std::optional<Uuid> parse_simple(std::string_view digits)
{
    if (digits.size() != 32)
        return std::nullopt;
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits make one byte, high nibble first; a negative value marks a character that is
        // not hexadecimal.
        int high = hex_digit_value(digits[2 * i]);
        int low = hex_digit_value(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return uuid;
}

std::optional<Uuid> parse_hyphenated(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool separator_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses a missing hyphen at these four places and a stray one anywhere else.
        if (separator_place != (text[i] == '-'))
            return std::nullopt;
        if (!separator_place)
            digits.push_back(text[i]);
    }
    return parse_simple(digits);
}

std::string to_hex(const Uuid& uuid, bool hyphens)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // The groups are 4, 2, 2, 2 and 6 bytes long.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10))
            out.push_back('-');
        out.push_back(digits[uuid.bytes[i] >> 4]);
        out.push_back(digits[uuid.bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string Uuid::hyphenated() const { return to_hex(*this, true); }

std::string Uuid::simple() const { return to_hex(*this, false); }

std::optional<Uuid> parse_uuid(std::string_view text)
{
    constexpr std::string_view urn_prefix = "urn:uuid:";
    // The forms differ in length, so the length alone picks one: 38 is 36 plus two braces, 45 is
    // 36 plus the nine-character prefix.
    switch (text.size()) {
    case 32: return parse_simple(text);
    case 36: return parse_hyphenated(text);
    case 38:
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        return parse_hyphenated(text.substr(1, 36));
    case 45:
        if (!text.starts_with(urn_prefix))
            return std::nullopt;
        return parse_hyphenated(text.substr(urn_prefix.size()));
    default: return std::nullopt;
    }
}

bool is_uuid_text(std::string_view text) { return parse_uuid(text).has_value(); }

Result<Uuid, std::string> new_uuid_v4()
{
    Uuid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
        return unexpected(std::string("The system's random source failed."));
    // The version and variant bits overwrite random ones: 0xB7 becomes 0x47 here, and 0xFF becomes
    // 0xBF below, leaving 122 random bits.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<std::string> random_hex(std::size_t count)
{
    std::string bytes(count, '\0');
    // A count of 0 skips the source and gives an empty string; otherwise the result has two digits
    // per byte.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace qm
