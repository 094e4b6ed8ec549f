/*
 * Folds only the 26 ASCII capitals, so comparisons work byte by byte and do not depend on the
 * locale.
 */
#include "common/ascii.h"

namespace qm {

// For 'A' the offset 0 is below 26, so 1 << 5 adds 32 and gives 'a'; '@' wraps to 255 and stays.
std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    // Without a branch, so that long texts (lines being searched) go fast.
    for (auto& c : lowered)
        c = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
    return lowered;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace qm
