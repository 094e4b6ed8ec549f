/*
 * Walks both paths in step until the base runs out or a component differs.
 */
#include "common/path_prefix.h"

namespace qm {

bool path_has_prefix(const std::filesystem::path& base, const std::filesystem::path& path)
{
    auto p = path.begin();
    for (const auto& part : base) {
        if (p == path.end() || *p != part)
            return false;
        ++p;
    }
    return true;
}

}  // namespace qm
