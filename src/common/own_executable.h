#pragma once
// The program file this process runs, by the path it was started from.

#include <filesystem>
#include <optional>

namespace qm {

// The path this process was started from, while a runnable file is there:
// after a package upgrade that is the new version, which children (tool
// servers, helpers) can run, and the folder the installed modules sit in.
// The kernel names a replaced file "PATH (deleted)", which nothing can run,
// so the path is recorded at the first call: the entry calls it before
// anything else, before an upgrade can replace the file. A file moved
// elsewhere is followed; none when no runnable file is left.
std::optional<std::filesystem::path> own_executable();

}  // namespace qm
