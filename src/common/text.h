#pragma once
// Small checks and clean-ups of text that comes from outside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// True when the text holds no character from U+0000 to U+001F nor from
// U+007F to U+009F. The C1 range is recognised in its UTF-8 form (C2 80 to
// C2 9F); other bytes are taken as they are.
bool has_no_control_characters(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The character at `pos` of UTF-8 text, moving `pos` past it. A byte that
// does not start a valid sequence is returned as itself and passed alone.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes white space (the Unicode White_Space characters) from both ends.
// Bytes that are not valid UTF-8 are never removed and stop the trimming.
std::string_view trim(std::string_view text);

// True when the text holds a character other than the ASCII letters, the
// digits, `_` and `-`; false for the empty text.
bool has_non_identifier_char(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (the longest
// valid prefix of a broken sequence becomes one replacement).
std::string utf8_lossy(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hex_lower(std::string_view bytes);
// The bytes of hexadecimal text (two digits per byte, either case); none
// for anything else.
std::optional<std::string> from_hex(std::string_view text);
// The value of one hexadecimal digit of either case; -1 for anything else.
int hex_digit_value(char c);

// The value of decimal text: one or more ASCII digits and nothing else (no
// sign, no space); none for anything else and for a value past 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// True when the text holds a NUL, a carriage return or a line feed: such
// text cannot be a single argument, name or environment value.
inline bool has_nul_or_line_break(std::string_view text)
{
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace qm
