#pragma once
// Writing a file so that readers see either the old content or the new,
// never a half-written file.

#include "common/result.h"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace qm {

// Writes `bytes` to a new temporary file beside `path` (same folder, random
// name, created exclusively with exactly `mode`, never through a symbolic
// link), flushes it to disk and renames it over `path`. On failure the target
// is left as it was and the temporary file is removed. A symbolic link at
// `path` is replaced, not followed.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    mode_t mode);

}  // namespace qm
