#pragma once
// Cuts of UTF-8 text that never split a character: by characters (Unicode
// scalar values), or by a byte budget, for texts shown, stored or sent with
// a limit on their length.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// True for the bytes 0x80 to 0xBF, which continue a UTF-8 sequence rather
// than start a character.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The number of characters, counting every byte that does not continue a
// sequence as the start of one.
std::size_t utf8_character_count(std::string_view text);

// The first `count` characters of UTF-8 text, never ending inside one. Each
// byte that does not start a valid sequence counts as one character, so a
// sequence cut short at the end comes byte by byte.
std::string first_characters(std::string_view text, std::size_t count);

// The text when it holds at most `max_bytes` bytes; otherwise its first
// `max_bytes` bytes less the start of the character that the cut would split.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The text when it holds at most `max_bytes` bytes; otherwise its last
// `max_bytes` bytes less the rest of the character that the cut would split.
std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes);

}  // namespace qm
