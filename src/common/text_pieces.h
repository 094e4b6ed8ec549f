#pragma once
// Splitting text at a separator or at white space.

#include <string_view>
#include <vector>

namespace qm {

// The pieces between the separators, empty ones included ("a//b" gives
// "a", "", "b"; "" gives one empty piece).
std::vector<std::string_view> split_text(std::string_view text, char separator);

// The pieces between runs of Unicode white space, none of them empty.
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace qm
