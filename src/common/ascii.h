#pragma once
// ASCII-only case handling for protocol texts (schemes, keys, names that
// outside programs print), where other letters must stay as they are.

#include <string>
#include <string_view>

namespace qm {

// A to Z turned into a to z; any other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A to Z turned into a to z; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Equal when A to Z are taken as a to z.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, A to Z taken as a to z.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace qm
