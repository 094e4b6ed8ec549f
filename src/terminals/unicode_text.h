#pragma once
// The few Unicode facts the terminals need: stepping through UTF-8, the
// White_Space and Alphabetic properties, and cutting text on character
// boundaries.

#include "common/text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

void append_utf8(std::string& out, char32_t code_point);

// The text holds a Unicode white-space character.
bool contains_white_space(std::string_view text);
bool is_alphabetic(char32_t code_point);
std::string_view trim_white_space(std::string_view text);

// `pos` moved forward to the next character boundary of valid UTF-8.
std::size_t next_char_boundary(std::string_view text, std::size_t pos);
// The last `budget` bytes of `text`, the cut moved forward to a boundary.
std::string_view tail_on_boundary(std::string_view text, std::size_t budget);

// Decodes a byte stream as UTF-8 across reads: a character split between two
// chunks is appended once, whole; every invalid sequence becomes U+FFFD.
class Utf8ChunkDecoder {
public:
    void decode(std::string_view chunk, std::string& out);
    // The end of the stream: an incomplete tail becomes U+FFFD.
    void flush(std::string& out);

private:
    std::string pending_;
};

}  // namespace qm
