#pragma once
// Whether a path lies at or under another, compared component by component
// without touching the disk, so a sibling folder whose name merely begins
// with the base's last name is not under it.

#include <filesystem>

namespace qm {

// True when the components of `base` are the first components of `path`.
// Both should be canonical (or at least normal); ".." is not interpreted.
bool path_has_prefix(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace qm
