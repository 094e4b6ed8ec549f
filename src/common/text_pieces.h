#pragma once
// Splitting text at a separator, and comparing ASCII case-insensitively.

#include <string_view>
#include <vector>

namespace qm {

// The pieces between the separators, empty ones included ("a//b" gives
// "a", "", "b"; "" gives one empty piece).
std::vector<std::string_view> split_text(std::string_view text, char separator);

// The pieces between runs of Unicode white space, none of them empty.
std::vector<std::string_view> split_at_white_space(std::string_view text);

// Equal after lower-casing the ASCII letters of both.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qm
