/*
 * Turns each three bytes into four 6-bit digits and back. Both encoders share one routine that
 * differs by alphabet and padding. Decoding has a single strict core for the standard alphabet;
 * the URL-safe decoder translates its text and restores the padding before calling it.
 */
#include "common/base64.h"

#include <cstdint>

namespace qm::base64 {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through the unsigned byte keeps values from 0x80 up from being sign-extended into the
    // neighbouring digits.
    auto byte = [&](std::size_t k) { return std::uint32_t(std::uint8_t(bytes[k])); };
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and so becomes "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    std::size_t rest = bytes.size() - i;
    // One byte needs two digits, the second filled up with four zero bits: "M" gives "TQ" and then
    // "==".
    if (rest == 1) {
        std::uint32_t n = byte(i) << 16;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63]};
        if (pad)
            out += "==";
    } else if (rest == 2) {
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63]};
        if (pad)
            out += '=';
    }
    return out;
}

int value_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, STANDARD, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, URL_SAFE, false); }

std::optional<std::string> decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Counts at most two signs at the end; a third is refused below because it stands before the
    // allowed positions.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int v = 0;
            if (c == '=') {
                // With one sign only k = 3 may hold it, with two k = 2 and 3, and only in the last
                // group.
                if (!last || k < 4 - padding)
                    return std::nullopt;
            } else if ((v = value_of(c)) < 0) {
                return std::nullopt;
            }
            // A padding sign shifts in six zero bits, so the byte positions are the same in every
            // group.
            n = n << 6 | std::uint32_t(v);
        }
        // "TR==" gives n = 0x4D1000; its low 16 bits are not zero, so the check below refuses it,
        // while "TQ==" passes.
        out += char(n >> 16);
        if (!last || padding < 2)
            out += char((n >> 8) & 0xFF);
        if (!last || padding < 1)
            out += char(n & 0xFF);
        // Bits below the last encoded byte must be zero, so each byte string
        // has exactly one text.
        if (last && ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)))
            return std::nullopt;
    }
    return out;
}

std::optional<std::string> decode_url(std::string_view text)
{
    // A single leftover digit holds six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 2);
    for (char c : text) {
        // Without this the standard alphabet would pass straight through to `decode` and be
        // accepted.
        if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Lengths with remainder 2 or 3 get two signs or one; the outer modulo turns 4 into 0 for
    // whole groups.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return decode(standard);
}

}  // namespace qm::base64
