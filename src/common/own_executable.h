#pragma once
// The program file this process runs, by the path it was started from.

#include <filesystem>
#include <optional>

namespace qm {

// The path this process was started from, while the program there can be
// trusted: the file that was started, or after a package upgrade the new
// version (owned by the user or root in a folder no other account can write
// into), which children (tool servers, helpers) can run, and the folder the
// installed modules sit in. A file another account may have put at the path
// is never answered: children run as the user. The kernel names a replaced
// file "PATH (deleted)", which nothing can run, so the path is recorded at
// the first call: the entry calls it before anything else, before an upgrade
// can replace the file. A file moved elsewhere is followed; none when no
// such file is left.
std::optional<std::filesystem::path> own_executable();

// Why children that need the program file get no tool server, to follow
// a caller's own words ("…: REASON.").
inline constexpr const char* OWN_EXECUTABLE_UNAVAILABLE =
    "the application's program file is gone, or what is at its path now may not be the application's "
    "(restart the application to use its tools)";

}  // namespace qm
