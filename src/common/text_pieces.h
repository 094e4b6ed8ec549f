#pragma once
// Splitting text at a separator, into lines, or at white space.

#include <string_view>
#include <vector>

namespace qm {

// The pieces between the separators, empty ones included ("a//b" gives
// "a", "", "b"; "" gives one empty piece).
std::vector<std::string_view> split_text(std::string_view text, char separator);

// The lines of `text` split at "\n", each without a trailing "\r"; a final
// line break starts no further line, and "" gives no line.
std::vector<std::string_view> lines_of(std::string_view text);

// The pieces between runs of Unicode white space, none of them empty.
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace qm
