#pragma once
// ASCII-only case handling for protocol texts (schemes, keys, names that
// outside programs print), where other letters must stay as they are.

#include <string>
#include <string_view>

namespace qm {

// The text with A to Z turned into a to z; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Equal when A to Z are taken as a to z.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qm
