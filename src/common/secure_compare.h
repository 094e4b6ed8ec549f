#pragma once
// Comparing secrets (tokens) without leaking where they first differ.

#include <string_view>

namespace qm {

// True when both texts have the same length and bytes. The time taken
// depends only on the lengths, never on the position of a difference.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm
