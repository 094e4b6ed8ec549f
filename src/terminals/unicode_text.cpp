#include "terminals/unicode_text.h"

#include "common/text.h"
#include "common/text_characters.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <optional>

namespace qm {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Utf8Check {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence at valid_up_to; none when the text ends
    // in the middle of a character (or is valid as a whole).
    std::optional<std::size_t> error_length;
};

Utf8Check check_utf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Plain ASCII is by far the common case: skip eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            __builtin_memcpy(&word, bytes + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            width = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else
            return {i, 1};
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= size)
                return {i, std::nullopt};
            unsigned char byte = bytes[i + k];
            bool ok = k == 1 ? (byte >= low && byte <= high) : is_utf8_continuation(static_cast<char>(byte));
            if (!ok)
                return {i, k};
        }
        i += width;
    }
    return {size, std::nullopt};
}

locale_t utf8_locale()
{
    static locale_t locale = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return made;
    }();
    return locale;
}

}  // namespace

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool contains_white_space(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size())
        if (is_white_space(next_code_point(text, pos)))
            return true;
    return false;
}

bool is_alphabetic(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The C library's Unicode tables; without a UTF-8 locale only ASCII
    // letters count.
    auto locale = utf8_locale();
    return locale != static_cast<locale_t>(0) && ::iswalpha_l(static_cast<wint_t>(c), locale) != 0;
}

std::string_view trim_white_space(std::string_view text)
{
    // The shared trim stops at bytes that are not valid UTF-8 instead of
    // decoding past the end of the text.
    return trim(text);
}

std::size_t next_char_boundary(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && is_utf8_continuation(text[pos]))
        ++pos;
    return pos;
}

std::string_view tail_on_boundary(std::string_view text, std::size_t budget)
{
    if (text.size() <= budget)
        return text;
    return text.substr(next_char_boundary(text, text.size() - budget));
}

namespace {

// Appends the decoded form of `data`; returns the incomplete character at
// its end, which `at_end` turns into one U+FFFD instead.
std::string_view decode_utf8(std::string_view data, std::string& out, bool at_end)
{
    while (!data.empty()) {
        auto check = check_utf8(data);
        out.append(data.substr(0, check.valid_up_to));
        data.remove_prefix(check.valid_up_to);
        if (data.empty())
            break;
        if (!check.error_length && !at_end)
            return data;
        out.append(REPLACEMENT);
        data.remove_prefix(check.error_length ? *check.error_length : data.size());
    }
    return {};
}

}  // namespace

void Utf8ChunkDecoder::decode(std::string_view chunk, std::string& out)
{
    if (pending_.empty()) {
        pending_ = decode_utf8(chunk, out, false);
        return;
    }
    pending_.append(chunk);
    pending_ = std::string(decode_utf8(pending_, out, false));
}

void Utf8ChunkDecoder::flush(std::string& out)
{
    decode_utf8(pending_, out, true);
    pending_.clear();
}

}  // namespace qm
