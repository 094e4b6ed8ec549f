#pragma once
// Cuts of UTF-8 text by characters (Unicode scalar values) rather than bytes,
// for texts shown or stored with a limit on their length.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// The first `count` characters of UTF-8 text, never ending inside one. Each
// byte that does not start a valid sequence counts as one character, so a
// sequence cut short at the end comes byte by byte.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace qm
