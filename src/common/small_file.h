#pragma once
// Reading a small regular file whole, as records, settings and git's own
// small files are read: never through a final symbolic link, never blocking
// on a FIFO or a device put where the file was expected.

#include "common/result.h"

#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm {

// The content of `path` (relative to the open folder `folder`, or to the
// working directory with AT_FDCWD) when it is a regular file of at most
// `limit` bytes. Errors: the open's own (no_such_file_or_directory, a final
// link gives too_many_symbolic_link_levels), invalid_argument for anything
// but a regular file, file_too_large past `limit` (also when the file grows
// while it is read), or the read's.
Result<std::string, std::error_code> read_small_file(int folder, const std::filesystem::path& path, std::size_t limit);

inline Result<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t limit)
{
    return read_small_file(AT_FDCWD, path, limit);
}

}  // namespace qm
