/*
 * Checks, trims and converts byte strings, reading UTF-8 one character at a time and keeping no
 * state between calls. A strict decoder serves next_code_point, is_valid_utf8 and trim, which
 * differ in what they do when it refuses a sequence: pass one byte, report failure or stop.
 * utf8_lossy does its own range checks, because it must know how many bytes of a broken sequence
 * were valid, which the decoder does not tell.
 */
#include "common/text.h"

#include "common/text_characters.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qm {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one strict UTF-8 character at the start of `text`.
std::optional<Decoded> decode_one(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && is_utf8_continuation(text[i]); };
    // The first byte is read without a length check, so the text must not be empty.
    std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return Decoded{lead, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
    // none of them is accepted as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(i))
            return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
        // 0x20AC.
        value = value << 6 | (byte(i) & 0x3F);
    }
    // The minimum refuses overlong forms: E0 9F BF has the right shape but gives 0x7FF, below the
    // 0x800 that needs three bytes.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return Decoded{value, length};
}

// Length of the white-space character that ends `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text)
{
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size();
    // A character has at most four bytes, so the search goes back no further than that.
    while (start > 0 && text.size() - start < 4) {
        --start;
        if (!is_utf8_continuation(text[start]))
            break;
    }
    auto decoded = decode_one(text.substr(start));
    // The character must end exactly where the text ends. For 20 80 the decoder finds a one-byte
    // space at the start, but the stray 80 follows it, so nothing is removed.
    if (decoded && start + decoded->length == text.size() && is_white_space(decoded->code_point))
        return decoded->length;
    return 0;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos)
{
    // The position must lie inside the text. It moves by at least one byte on either path, so a
    // loop over the text ends even on invalid bytes.
    if (auto decoded = decode_one(text.substr(pos))) {
        pos += decoded->length;
        return decoded->code_point;
    }
    return static_cast<std::uint8_t>(text[pos++]);
}

std::string hex_lower(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<std::uint8_t>(c);
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto high = hex_digit_value(text[i]);
        auto low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 gives
        // exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_no_control_characters(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return false;
        // C2 80 to C2 9F encode U+0080 to U+009F. The second byte decides, so C2 A0, the no-break
        // space, passes.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<std::uint8_t>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return false;
        }
    }
    return true;
}

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_one(text);
        if (!decoded)
            return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_one(text);
        if (!decoded || !is_white_space(decoded->code_point))
            break;
        text.remove_prefix(decoded->length);
    }
    // The end is trimmed after the start, so text made up of white space alone is already empty
    // here.
    while (!text.empty()) {
        std::size_t length = trailing_white_space_length(text);
        if (length == 0)
            break;
        text.remove_suffix(length);
    }
    return text;
}

bool has_non_identifier_char(std::string_view text)
{
    for (char c : text) {
        bool identifier = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!identifier)
            return true;
    }
    return false;
}

std::string utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    // ASCII (every command name, most texts) is taken as it is.
    auto ascii_end = std::find_if(bytes.begin(), bytes.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    std::string out;
    if (ascii_end == bytes.end())
        return out.assign(bytes.data(), bytes.size());
    // Only a first estimate: one invalid byte becomes three, so the result can outgrow it.
    out.reserve(bytes.size());
    std::size_t i = static_cast<std::size_t>(ascii_end - bytes.begin());
    out.assign(bytes.data(), i);
    const auto n = bytes.size();
    while (i < n) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The range for the second byte. Some leads narrow it: E0 and F0 to shut out overlong
        // forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence becomes one U+FFFD.
        std::size_t valid = 1;
        // Counts the bytes that fit the sequence so far. For E2 82 41 it stops at 2, so E2 82
        // becomes one replacement and 41 is read afresh as a letter.
        while (valid < length && i + valid < n) {
            auto byte = static_cast<unsigned char>(bytes[i + valid]);
            auto lo = valid == 1 ? low : static_cast<unsigned char>(0x80);
            auto hi = valid == 1 ? high : static_cast<unsigned char>(0xBF);
            if (byte < lo || byte > hi)
                break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes.substr(i, length));
        else
            out.append(REPLACEMENT);
        // At least the lead byte is passed, so the loop always moves on.
        i += valid;
    }
    return out;
}

}  // namespace qm
