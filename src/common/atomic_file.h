#pragma once
// Writing a file so that readers see either the old content or the new,
// never a half-written file.

#include "common/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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

struct AtomicWriteOptions {
    // The new file's mode, exactly; none: 0666 less the umask, as any new
    // file gets.
    std::optional<mode_t> mode;
    // A regular file already at the name passes its mode on to the new one.
    bool keep_existing_mode = false;
    // How often the final rename is tried before the write fails.
    int rename_attempts = 1;
};

// The same, for the file `name` (one path component) in the open folder
// `folder_fd`: every step works in that folder, so a link swapped in for
// one of its parents changes nothing.
Result<void, std::error_code> write_file_atomically_at(int folder_fd, std::string_view name, std::string_view bytes,
                                                       const AtomicWriteOptions& options = {});

// The name of the file that a write of a temporary's name `file_name` was
// for, when `file_name` is such a temporary (`.<name>.tmp-<16 hex digits>`):
// one that a write cut short (a kill before its rename) left behind.
std::optional<std::string> atomic_write_target(std::string_view file_name);

}  // namespace qm
