/*
 * Keeps the executable of a pending restart in one guarded, process-wide slot that
 * set_pending_relaunch fills and take_pending_relaunch empties, while relaunch runs whatever path
 * it is given and never reads the slot.
 */
#include "platform/desktop/relaunch.h"

#include "common/guarded.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::desktop {

namespace {

Guarded<std::optional<std::filesystem::path>>& pending_relaunch()
{
    static Guarded<std::optional<std::filesystem::path>> pending;
    return pending;
}

}  // namespace

void set_pending_relaunch(const std::filesystem::path& executable) { *pending_relaunch().lock() = executable; }

std::optional<std::filesystem::path> take_pending_relaunch()
{
    // The lock covers both the read and the clearing, so two callers cannot take the same path.
    auto pending = pending_relaunch().lock();
    return std::exchange(*pending, std::nullopt);
}

PlatformError relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // Two spare places: the closing null that execv requires, and the program name when the caller
    // gave no arguments, which makes the list {program, null}.
    argv.reserve(arguments.size() + 2);
    std::string program = executable.string();
    if (arguments.empty())
        argv.push_back(program.data());
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Marked rather than closed, so that a failed exec leaves this process
    // whole.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    return PlatformError{std::string("starting the new executable: ") + std::strerror(errno)};
}

}  // namespace qm::desktop
