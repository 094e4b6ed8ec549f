#pragma once
// Starting the application again after an update: the running process asks
// the event loop to exit with RESTART_EXIT_CODE, and once the shut-down has
// run, the entry replaces the process with the new executable.

#include "platform/desktop/desktop_platform.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop {

// The exit code that marks an exit for a restart (the process's own status
// never carries it: the restart replaces the process instead of ending it).
inline constexpr int RESTART_EXIT_CODE = 2147483647;

// Remembers which executable the restart starts; a later call replaces it.
void set_pending_relaunch(const std::filesystem::path& executable);
// The remembered executable, cleared by the call.
std::optional<std::filesystem::path> take_pending_relaunch();

// Replaces this process with `executable`, `arguments` (argv[0] first) and
// the current environment. Descriptors other than the standard streams are
// closed on the way, so sockets and files do not leak into the new process.
// Returns only when the replacement failed.
PlatformError relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace qm::desktop
