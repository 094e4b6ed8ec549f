#pragma once
// Opening a file for reading beneath a directory descriptor, with no
// symbolic link anywhere on the way: a path checked earlier cannot be
// turned elsewhere by a link swapped in afterwards.

#include "common/unique_fd.h"

#include <filesystem>

namespace qm {

// `relative` must be a relative path without ".." that leaves the
// directory. Opened read-only, close-on-exec, without blocking on a FIFO.
// On failure the descriptor is empty and errno tells why (ELOOP or EXDEV
// for a link or an escape).
UniqueFd open_beneath(int directory_fd, const std::filesystem::path& relative);

}  // namespace qm
