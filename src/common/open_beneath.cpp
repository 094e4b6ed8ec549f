/*
 * Leaves the confinement to the kernel, which enforces it during the lookup itself.
 */
#include "common/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm {

UniqueFd open_beneath(int directory_fd, const std::filesystem::path& relative)
{
    // Zeroed because openat2 refuses a nonzero mode when no file is created.
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, directory_fd, relative.c_str(), &how, sizeof how)));
}

}  // namespace qm
